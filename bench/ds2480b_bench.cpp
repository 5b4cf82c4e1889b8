// The DS2480B beside the passive adapter, through quillmar-bus on a real
// pseudo-terminal at a USB bridge's latency of 0, 1, 4 and 16 ms: a search
// of five DS1820s and one reading of one of them. Reported per operation:
// wall time (for the reading also the part beyond its 500 ms conversion
// wait) and the write-then-wait round trips (write() calls of the port),
// for the search also per pass. The goals: a pass in at most 2 round trips,
// a DS1820 reading in at most 4.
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
using quillmar::bench::wall_seconds;

const char kFiveDs1820s[] =
    "device 10 5A 3C 21 07 00 00\ntemperature 25.0\n"
    "device 10 C8 2F 96 02 08 00\ntemperature 21.5\n"
    "device 10 01 02 03 04 05 06\ntemperature -10.25\n"
    "device 10 A0 B0 C0 D0 E0 F0\ntemperature 85.0\n"
    "device 10 77 66 55 44 33 22\ntemperature 0.5\n";

std::string folder_of_this_program() {
  char path[4096];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) return ".";
  const std::string exe(path, static_cast<size_t>(length));
  return exe.substr(0, exe.rfind('/'));
}

// quillmar-bus serving the five sensors, through a DS2480B or not.
class ServedBus {
 public:
  ServedBus(bool ds2480b, int latency_ms) {
    char bus_template[] = "/tmp/quillmar-bench-XXXXXX";
    const int fd = mkstemp(bus_template);
    bus_file_ = bus_template;
    const std::string text = std::string(kFiveDs1820s) + (ds2480b ? "adapter ds2480b\n" : "");
    if (fd < 0 || write(fd, text.data(), text.size()) < 0) return;
    close(fd);
    const char* override_path = std::getenv("QUILLMAR_BUS_SERVER");
    const std::string program = override_path ? override_path : folder_of_this_program() + "/../quillmar-bus";
    server_ = std::make_unique<quillmar::test::ServerProcess>(program, bus_file_, "", "", std::to_string(latency_ms));
  }
  ~ServedBus() {
    server_.reset();
    unlink(bus_file_.c_str());
  }
  std::string terminal() const { return server_ ? server_->terminal() : ""; }

 private:
  std::string bus_file_;
  std::unique_ptr<quillmar::test::ServerProcess> server_;
};

// COM1 on the served terminal, set up; its statistics, or null.
const quillmar::pc::HostSerialStats* set_up_port(const ServedBus& bus, bool ds2480b, benchmark::State& state) {
  if (bus.terminal().empty()) {
    state.SkipWithError("quillmar-bus did not start");
    return nullptr;
  }
  const std::string values[4] = {(ds2480b ? "ds2480b:" : "") + bus.terminal(), "", "", ""};
  quillmar::pc::install_machine(quillmar::pc::make_host_serial_machine(values));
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
  double wall = 0;
  uint64_t trips = 0;
  for (auto _ : state) {
    const uint64_t sent = stats.bursts;
    const double start = wall_seconds();
    {
      MutedOutput muted;
      operation();
    }
    const double used = wall_seconds() - start;
    state.SetIterationTime(used);
    wall += used;
    trips += stats.bursts - sent;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["wall_ms"] = 1e3 * wall / n;
  if (waited_ms > 0) state.counters["beyond_conversion_ms"] = 1e3 * wall / n - waited_ms;
  state.counters["round_trips"] = static_cast<double>(trips) / n;
}

// Arguments: 1 for the DS2480B (0: passive), the bridge's latency in ms.
void BM_SearchFiveDs1820s(benchmark::State& state) {
  const bool ds2480b = state.range(0) != 0;
  ServedBus bus(ds2480b, static_cast<int>(state.range(1)));
  const quillmar::pc::HostSerialStats* stats = set_up_port(bus, ds2480b, state);
  if (stats == nullptr) return;
  quillmar::_roms list = {nullptr, 0};
  int16_t found = 0;
  measure(state, *stats, [&] { found = quillmar::SearchROM(1, 5, &list); });
  state.counters["devices"] = found;
  // One pass per device and a closing reset of its own.
  if (found > 0) state.counters["round_trips_per_pass"] = (state.counters["round_trips"] - 1) / found;
  std::free(list.roms);
  quillmar::pc::reset_machine();
}
BENCHMARK(BM_SearchFiveDs1820s)
    ->ArgNames({"ds2480b", "latency_ms"})
    ->ArgsProduct({{0, 1}, {0, 1, 4, 16}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);

void BM_OneDs1820Reading(benchmark::State& state) {
  const bool ds2480b = state.range(0) != 0;
  ServedBus bus(ds2480b, static_cast<int>(state.range(1)));
  const quillmar::pc::HostSerialStats* stats = set_up_port(bus, ds2480b, state);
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
BENCHMARK(BM_OneDs1820Reading)
    ->ArgNames({"ds2480b", "latency_ms"})
    ->ArgsProduct({{0, 1}, {0, 1, 4, 16}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace
