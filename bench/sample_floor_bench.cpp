// One sample of -a with CONVERT_ALL 1 of N sensors (1, 5, 20) on each kind
// of bus master, against the floor the line allows.
//  - Passive adapter and DS2480B: the simulated bus served on a real
//    pseudo-terminal in this process, at a USB bridge's latency of 0, 4
//    and 16 ms, N DS1820s on their own supply. Per sample: the round trips
//    (writes that find every earlier answer handed back, as the bridge
//    counts them), the program's write() calls, the frames (bytes) on the
//    line, the wall time, and the
//    floor: the conversion's wait, the frames at the line's rate, and the
//    latency once per round trip that cannot be saved (2N+5 on a passive
//    adapter, the speed changing only once the echoes of the resets are
//    back; 3 on a DS2480B: Read Power Supply, Convert T, the reads).
//  - Kernel w1 master: the simulated tree of quillmar-bus --w1 (FUSE), N
//    DS18B20s at 12 bits: the file operations per sample against N+1 (the
//    trigger, a w1_slave each), the wall time against one conversion.
// On a passive adapter a sensor's Match ROM and Read Scratchpad (152
// frames) go out as one write(), the host device taking more frames at
// once than the 16C950's FIFO holds, so the round trips stay 2N+5 at
// every latency. The counts are held by tests (whole_bus_reads_test on the
// emulated UARTs, round_trips_e2e on a pseudo-terminal at 0, 4 and 16 ms,
// w1_file_operations_test); the times are what this reports.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "bus_masters/kernel_w1/w1_sysfs.h"
#include "ds1820.h"
#include "pc/host/host_serial_machine.h"
#include "pc/machine.h"
#include "pc/simulated_bus/bus_file.h"
#include "pc/simulated_bus/ds2480b_chip.h"
#include "pty_server.h"
#include "quillmar.h"
#include "support/rom_codes.h"
#include "support/w1_tree_process.h"

namespace {

using quillmar::bench::MutedOutput;
using quillmar::bench::wall_seconds;

namespace pc = quillmar::pc;
namespace bus_server = quillmar::bus_server;

// The bus's frames in, echoes (or a DS2480B's answers) out.
class Responder : public bus_server::FrameResponder {
 public:
  Responder(pc::Bus& bus, bool ds2480b) : bus_(bus), chip_(bus), ds2480b_(ds2480b) {}
  bool answer(uint8_t byte, uint32_t baud, bus_server::BusNanos start, uint8_t* echo) override {
    const pc::Echo result = bus_.transmit_frame(byte, pc::BitTime::from_baud(baud), start);
    *echo = result.byte;
    return result.arrived;
  }
  void replies(uint8_t byte, uint32_t baud, bus_server::BusNanos start, bus_server::BusNanos frame_end,
               std::vector<Reply>& out) override {
    if (!ds2480b_) {
      FrameResponder::replies(byte, baud, start, frame_end, out);
      return;
    }
    chip_replies_.clear();
    chip_.receive_frame(byte, pc::BitTime::from_baud(baud), start, chip_replies_);
    for (const pc::Ds2480bChip::Reply& reply : chip_replies_) out.push_back({reply.ready, reply.byte});
  }

 private:
  pc::Bus& bus_;
  pc::Ds2480bChip chip_;
  std::vector<pc::Ds2480bChip::Reply> chip_replies_;
  bool ds2480b_;
};

std::vector<quillmar::test::Rom> roms_of(uint8_t family, int count) {
  std::vector<quillmar::test::Rom> roms;
  for (int i = 0; i < count; ++i) roms.push_back(quillmar::test::sensor_rom(family, static_cast<uint8_t>(0x20 + i)));
  return roms;
}

std::string bus_text(const std::vector<quillmar::test::Rom>& roms) {
  std::string text;
  for (size_t i = 0; i < roms.size(); ++i)
    text += quillmar::test::device_line(roms[i]) + "temperature " + std::to_string(10 + i) + ".5\n";
  return text;
}

struct List {
  std::vector<uint8_t> codes;
  quillmar::_roms roms{nullptr, 0};
  explicit List(const std::vector<quillmar::test::Rom>& from) {
    for (const auto& rom : from) codes.insert(codes.end(), rom.begin(), rom.end());
    roms = {codes.data(), static_cast<int16_t>(from.size())};
  }
};

// A reset frame at 115200/11 baud, a slot at 115200, a DS2480B byte at
// 9600: ten bits each.
constexpr double kResetFrameMs = 10 * 11 * 1000.0 / 115200;
constexpr double kSlotFrameMs = 10 * 1000.0 / 115200;
constexpr double kChipByteMs = 10 * 1000.0 / 9600;

// Arguments: 0 passive, 1 DS2480B; sensors; latency in ms.
void BM_SerialSample(benchmark::State& state) {
  const bool ds2480b = state.range(0) != 0;
  const int count = static_cast<int>(state.range(1));
  const int latency_ms = static_cast<int>(state.range(2));
  const std::vector<quillmar::test::Rom> roms = roms_of(0x10, count);
  pc::BusFile loaded;
  std::string error;
  if (!pc::parse_bus_text(bus_text(roms), "bench", loaded, error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  Responder responder(*loaded.bus, ds2480b);
  bus_server::PtyServer server;
  if (!server.open(&error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  server.set_latency(static_cast<bus_server::BusNanos>(latency_ms) * 1000000);
  volatile std::sig_atomic_t stop = 0;
  std::thread serving([&] { server.serve(responder, stop); });

  const std::string values[4] = {(ds2480b ? "ds2480b:" : "") + server.terminal_path(), "", "", ""};
  pc::install_machine(pc::make_host_serial_machine(values));
  quillmar::reset_settings();
  quillmar::settings.convert_all = 1;
  List list(roms);
  bool ready = quillmar::Setup(1) == 1;
  auto* machine = dynamic_cast<pc::HostSerialMachine*>(pc::installed_machine());
  ready = ready && machine != nullptr && machine->port(1) != nullptr;
  if (ready) {
    MutedOutput muted(true);
    quillmar::read_all(1, &list.roms, 0);  // the first sample learns the sensors
  }
  double wall = 0;
  uint64_t trips = 0, bytes = 0, writes = 0;
  for (auto _ : state) {
    if (!ready) break;
    const uint64_t trips_before = server.round_trips();
    const uint64_t bytes_before = machine->port(1)->stats().bytes_sent;
    const uint64_t writes_before = machine->port(1)->stats().bursts;
    const double start = wall_seconds();
    {
      MutedOutput muted(true);
      quillmar::read_all(1, &list.roms, 0);
    }
    const double used = wall_seconds() - start;
    state.SetIterationTime(used);
    wall += used;
    trips += server.round_trips() - trips_before;
    bytes += machine->port(1)->stats().bytes_sent - bytes_before;
    writes += machine->port(1)->stats().bursts - writes_before;
  }
  pc::reset_machine();
  stop = 1;
  serving.join();
  if (!ready) {
    state.SkipWithError("COM1 cannot be set up on the served terminal");
    return;
  }
  const double n = static_cast<double>(state.iterations());
  const double frames = static_cast<double>(bytes) / n;
  // Resets among the frames: two for Read Power Supply and the conversion
  // each, two a sensor; the rest are slots.
  const double resets = 4 + 2.0 * count;
  const double line_ms = ds2480b ? frames * kChipByteMs : resets * kResetFrameMs + (frames - resets) * kSlotFrameMs;
  const double fewest_trips = ds2480b ? 3 : 2.0 * count + 5;
  const double floor_ms = quillmar::read_time + line_ms + fewest_trips * latency_ms;
  state.counters["round_trips"] = static_cast<double>(trips) / n;
  state.counters["floor_round_trips"] = fewest_trips;
  state.counters["frames"] = frames;
  state.counters["writes"] = static_cast<double>(writes) / n;
  state.counters["sample_ms"] = 1e3 * wall / n;
  state.counters["floor_ms"] = floor_ms;
  state.counters["ratio_to_floor"] = 1e3 * wall / n / floor_ms;
}
BENCHMARK(BM_SerialSample)
    ->ArgNames({"ds2480b", "sensors", "latency_ms"})
    ->ArgsProduct({{0, 1}, {1, 5, 20}, {0, 4, 16}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);

std::string folder_of_this_program() {
  char path[4096];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) return ".";
  const std::string exe(path, static_cast<size_t>(length));
  return exe.substr(0, exe.rfind('/'));
}

// Arguments: sensors. The tree in real time: a conversion takes 750 ms.
void BM_KernelW1Sample(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const std::vector<quillmar::test::Rom> roms = roms_of(0x28, count);
  quillmar::test::W1TreeProcess tree(folder_of_this_program() + "/../quillmar-bus", bus_text(roms), "1");
  if (tree.master().empty()) {
    state.SkipWithError(("the w1 tree cannot be mounted: " + tree.error()).c_str());
    return;
  }
  const std::string values[4] = {"w1:" + tree.master(), "", "", ""};
  pc::install_machine(pc::make_host_serial_machine(values));
  quillmar::reset_settings();
  quillmar::settings.families[0] = quillmar::kDs18b20Family;
  quillmar::settings.family_count = 1;
  quillmar::settings.convert_all = 1;
  List list(roms);
  if (quillmar::Setup(1) != 1) {
    state.SkipWithError("the tree's master cannot be set up");
    return;
  }
  {
    MutedOutput muted(true);
    quillmar::read_all(1, &list.roms, 0);
  }
  double wall = 0;
  uint64_t operations = 0;
  for (auto _ : state) {
    const uint64_t before = quillmar::w1::file_operations();
    const double start = wall_seconds();
    {
      MutedOutput muted(true);
      quillmar::read_all(1, &list.roms, 0);
    }
    const double used = wall_seconds() - start;
    state.SetIterationTime(used);
    wall += used;
    operations += quillmar::w1::file_operations() - before;
  }
  pc::reset_machine();
  const double n = static_cast<double>(state.iterations());
  state.counters["file_operations"] = static_cast<double>(operations) / n;
  state.counters["floor_file_operations"] = count + 1;
  state.counters["sample_ms"] = 1e3 * wall / n;
  state.counters["floor_ms"] = 750;
  state.counters["ratio_to_floor"] = 1e3 * wall / n / 750;
}
BENCHMARK(BM_KernelW1Sample)
    ->ArgNames({"sensors"})
    ->Arg(1)
    ->Arg(5)
    ->Arg(20)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);

}  // namespace
