// The link over a real pseudo-terminal, served in real time by
// quillmar-bus: one reading of one sensor and a search of five devices, at
// a USB bridge's latency of 0, 1 and 16 ms (quillmar-bus -u), through the
// port as an 8250 (one slot per round trip) and with its FIFO (batches);
// and one reading after the device went away, whose waits must sleep.
// Reported per operation: wall time, and for the reading the part beyond
// its conversion wait, processor time of this process (the server is
// another process), their ratio, and the write-then-wait round trips
// (write() calls, each waited for until its echoes came back), for the
// search also per pass.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "bench_support.h"
#include "ds1820.h"
#include "pc/host/host_serial_machine.h"
#include "pc/machine.h"
#include "quillmar.h"
#include "support/server_process.h"

namespace {

using quillmar::bench::MutedOutput;
using quillmar::bench::seconds_of;

const char kFiveSensors[] =
    "device 10 5A 3C 21 07 00 00\n"
    "temperature 25.0\n"
    "device 10 C8 2F 96 02 08 00\n"
    "temperature 21.5\n"
    "device 10 01 02 03 04 05 06\n"
    "temperature -10.25\n"
    "device 10 A0 B0 C0 D0 E0 F0\n"
    "temperature 85.0\n"
    "device 10 77 66 55 44 33 22\n"
    "temperature 0.5\n";

std::string folder_of_this_program() {
  char path[4096];
  ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) return ".";
  std::string exe(path, static_cast<size_t>(length));
  return exe.substr(0, exe.rfind('/'));
}

// quillmar-bus, next to the build's programs, serving a bus file.
class ServedBus {
 public:
  ServedBus(const char* text, int latency_ms) {
    char bus_template[] = "/tmp/quillmar-bench-XXXXXX";
    int fd = mkstemp(bus_template);
    bus_file_ = bus_template;
    if (fd < 0 || write(fd, text, strlen(text)) < 0) return;
    close(fd);
    const char* override_path = std::getenv("QUILLMAR_BUS_SERVER");
    std::string program =
        override_path ? override_path : folder_of_this_program() + "/../quillmar-bus";
    server_ = std::make_unique<quillmar::test::ServerProcess>(program, bus_file_, "", "", std::to_string(latency_ms));
  }
  ~ServedBus() {
    server_.reset();
    unlink(bus_file_.c_str());
  }
  const std::string& terminal() const { return server_ ? server_->terminal() : no_terminal_; }
  // As a USB bridge pulled: the server ends, which hangs the terminal up
  // under the port that has it open.
  void go_away() { server_.reset(); }

 private:
  std::string bus_file_;
  std::unique_ptr<quillmar::test::ServerProcess> server_;
  const std::string no_terminal_;
};

// Puts the host machine with COM1 on the served terminal behind the
// platform, sets the port up and returns its statistics.
const quillmar::pc::HostSerialStats* set_up_port(const ServedBus& bus, bool with_fifo, benchmark::State& state) {
  if (bus.terminal().empty()) {
    state.SkipWithError("quillmar-bus did not start");
    return nullptr;
  }
  const std::string values[4] = {bus.terminal(), "", "", ""};
  quillmar::pc::install_machine(quillmar::pc::make_host_serial_machine(values, with_fifo));
  if (quillmar::Setup(1) != 1) {
    state.SkipWithError("COM1 cannot be set up on the served terminal");
    return nullptr;
  }
  auto* machine = dynamic_cast<quillmar::pc::HostSerialMachine*>(quillmar::pc::installed_machine());
  if (machine == nullptr || machine->port(1) == nullptr) {
    state.SkipWithError("the machine is not the host");
    return nullptr;
  }
  return &machine->port(1)->stats();
}

template <typename Operation>
void measure(benchmark::State& state, const quillmar::pc::HostSerialStats& stats, Operation operation,
             double waited_ms = 0) {
  double wall = 0, cpu = 0;
  uint64_t trips = 0;
  for (auto _ : state) {
    uint64_t sent = stats.bursts;
    double wall_start = seconds_of(CLOCK_MONOTONIC);
    double cpu_start = seconds_of(CLOCK_PROCESS_CPUTIME_ID);
    {
      MutedOutput muted;
      operation();
    }
    double cpu_used = seconds_of(CLOCK_PROCESS_CPUTIME_ID) - cpu_start;
    double wall_used = seconds_of(CLOCK_MONOTONIC) - wall_start;
    state.SetIterationTime(wall_used);
    wall += wall_used;
    cpu += cpu_used;
    trips += stats.bursts - sent;
  }
  double n = static_cast<double>(state.iterations());
  state.counters["wall_ms"] = 1e3 * wall / n;
  if (waited_ms > 0) state.counters["beyond_conversion_ms"] = 1e3 * wall / n - waited_ms;
  state.counters["cpu_ms"] = 1e3 * cpu / n;
  state.counters["cpu_percent_of_wall"] = 100.0 * cpu / wall;
  state.counters["round_trips"] = static_cast<double>(trips) / n;
}

// Arguments: the bridge's latency in milliseconds, and 1 for the port with
// its FIFO (0: as an 8250).
void BM_SearchFiveDevices(benchmark::State& state) {
  ServedBus bus(kFiveSensors, static_cast<int>(state.range(0)));
  const quillmar::pc::HostSerialStats* stats = set_up_port(bus, state.range(1) != 0, state);
  if (stats == nullptr) return;
  quillmar::_roms list = {nullptr, 0};
  int16_t found = 0;
  measure(state, *stats, [&] { found = quillmar::SearchROM(1, 5, &list); });
  state.counters["devices"] = found;
  // A search makes one pass per device and one closing reset, a round trip
  // of its own.
  if (found > 0) state.counters["round_trips_per_pass"] = (state.counters["round_trips"] - 1) / found;
  std::free(list.roms);
  quillmar::pc::reset_machine();
}
BENCHMARK(BM_SearchFiveDevices)
    ->ArgNames({"latency_ms", "fifo"})
    ->ArgsProduct({{0, 1, 16}, {0, 1}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

void BM_OneReading(benchmark::State& state) {
  ServedBus bus(kFiveSensors, static_cast<int>(state.range(0)));
  const quillmar::pc::HostSerialStats* stats = set_up_port(bus, state.range(1) != 0, state);
  if (stats == nullptr) return;
  quillmar::_roms list = {nullptr, 0};
  if (quillmar::SearchROM(1, 5, &list) < 1) {
    state.SkipWithError("no sensor found");
    return;
  }
  int16_t result = 0;
  measure(state, *stats, [&] { result = quillmar::read_temp(1, &list, 0, 0); }, quillmar::read_time);
  if (result != 0) state.SkipWithError("the reading failed");
  std::free(list.roms);
  quillmar::pc::reset_machine();
}
BENCHMARK(BM_OneReading)
    ->ArgNames({"latency_ms", "fifo"})
    ->ArgsProduct({{0, 1, 16}, {0, 1}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// A reading after the device went away: every echo wait runs out, about
// 11 s, and a port that spun on the hung-up line would spend all of it on
// the processor. Argument: 1 for the port with its FIFO (0: as an 8250).
void BM_OneReadingWithTheDeviceGone(benchmark::State& state) {
  ServedBus bus(kFiveSensors, 0);
  const quillmar::pc::HostSerialStats* stats = set_up_port(bus, state.range(0) != 0, state);
  if (stats == nullptr) return;
  quillmar::_roms list = {nullptr, 0};
  if (quillmar::SearchROM(1, 5, &list) < 1) {
    state.SkipWithError("no sensor found");
    return;
  }
  bus.go_away();
  int16_t result = 0;
  measure(state, *stats, [&] { result = quillmar::read_temp(1, &list, 0, 0); });
  if (result == 0) state.SkipWithError("the reading succeeded without its device");
  std::free(list.roms);
  quillmar::pc::reset_machine();
}
BENCHMARK(BM_OneReadingWithTheDeviceGone)
    ->ArgNames({"fifo"})
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace
