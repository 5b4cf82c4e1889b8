// Whole runs of the program on the emulated PC, in process: -i over a bus
// of 20 DS1820s, -a -n 100 over 10 sensors, one reading of one sensor, one
// sample of -a with and without CONVERT_ALL 1, and -c over one sensor and
// over the ten of the example bus of clones. Each reports the host
// time (the benchmark's own figure) and the virtual bus time it simulated;
// the single reading also shows the least bus time that its frames and its
// conversion wait need.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <iterator>
#include <string>
#include <vector>

#include "ds1820.h"
#include "getopt.h"
#include "pc/emulated/emulated_pc.h"
#include "pc/pc.h"
#include "quillmar.h"
#include "support/main_call.h"

namespace {

namespace pc = quillmar::pc;

std::string bus_of(int sensors) {
  std::string text = "start 2024-03-05 14:07:00\n";
  for (int i = 0; i < sensors; ++i) {
    char line[96];
    snprintf(line, sizeof line, "device 10 %02X %02X 21 07 00 00\ntemperature %d.5\n", 0x31 * i & 0xFF, i, 10 + i);
    text += line;
  }
  return text;
}

// The program's current folder (quillmar.cfg lives there) and its standard
// output, sent to /dev/null while the runs go on.
class Surroundings {
 public:
  Surroundings() {
    char name[] = "/tmp/quillmar-bench-XXXXXX";
    if (mkdtemp(name) == nullptr) abort();
    folder_ = name;
    if (getcwd(previous_, sizeof previous_) == nullptr) abort();
    if (chdir(folder_.c_str()) != 0) abort();
    fflush(stdout);
    saved_stdout_ = dup(1);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    close(null);
  }
  ~Surroundings() {
    fflush(stdout);
    dup2(saved_stdout_, 1);
    close(saved_stdout_);
    unlink((folder_ + "/quillmar.cfg").c_str());
    if (chdir(previous_) != 0) abort();
    rmdir(folder_.c_str());
  }

 private:
  std::string folder_;
  char previous_[4096];
  int saved_stdout_ = -1;
};

// One run of the program on a machine just switched on, with this bus on
// COM1. Returns the virtual seconds it took.
double run_program(const std::string& bus, const std::vector<std::string>& args) {
  pc::EmulatedPc& machine = pc::install_emulated_pc();
  pc::Bus& attached = machine.attach_bus(1, pc::bus_from_text(bus));
  attached.trace().enable(false);
  quillmar::test::as_a_fresh_process();
  const int16_t status = quillmar::test::call_main(args);
  if (status != 0 || !attached.warnings().empty()) abort();
  const double seconds = static_cast<double>(machine.virtual_clock().now()) / pc::kSecond;
  pc::reset_machine();
  return seconds;
}

void report_bus_time(benchmark::State& state, double virtual_seconds) {
  state.counters["bus_s"] = benchmark::Counter(virtual_seconds, benchmark::Counter::kAvgIterations);
  state.counters["speedup"] = benchmark::Counter(virtual_seconds, benchmark::Counter::kIsRate);
}

void BM_InitTwentyDevices(benchmark::State& state) {
  Surroundings surroundings;
  const std::string bus = bus_of(20);
  double simulated = 0;
  for (auto _ : state) simulated += run_program(bus, {"-s1", "-i"});
  report_bus_time(state, simulated);
}
BENCHMARK(BM_InitTwentyDevices)->Unit(benchmark::kMillisecond);

// -c through the passive adapter over the example bus of a genuine chip
// and one of each family of clones: the genuine one alone (range 1) or all
// ten. The bus time is what a check costs on real hardware; most of it is
// the conversions it times.
void BM_CheckSensors(benchmark::State& state) {
  Surroundings surroundings;
  std::string bus = "start 2024-03-05 14:07:00\n";
  const char* const kChips[][2] = {
      {"28 3F 9A 21 0B 00 00", "A1"}, {"28 61 64 12 00 00 00", "A3"}, {"28 AA 3C 51 4E 17 24", "B1"},
      {"28 FF 7B 3C 61 16 03", "B2"}, {"28 FF 64 1E 0F 8C 5A", "C"},  {"28 5B 1A 79 97 07 03", "D2"},
      {"28 00 5D 8A 23 19 02", "E"},  {"28 9C 3A 45 0A 11 01", "F"},  {"28 E3 5F 8D 2C A1 77", "G"},
      {"28 4D 0B 92 E6 3F C5", "H"},
  };
  for (const auto& chip : kChips) bus += std::string("device ") + chip[0] + "\nprofile " + chip[1] + "\n";
  {
    FILE* config = fopen("quillmar.cfg", "w");
    fputs("TTY 1\nFAMILIES 40\n", config);
    fclose(config);
  }
  run_program(bus, {"-s1", "-i"});
  const std::vector<std::string> args =
      state.range(0) == 1 ? std::vector<std::string>{"-c", "-t0", "-n0"} : std::vector<std::string>{"-c"};
  double simulated = 0;
  for (auto _ : state) simulated += run_program(bus, args);
  report_bus_time(state, simulated);
}
BENCHMARK(BM_CheckSensors)->ArgName("sensors")->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);

void BM_HundredSamplesOfTenSensors(benchmark::State& state) {
  Surroundings surroundings;
  const std::string bus = bus_of(10);
  run_program(bus, {"-s1", "-i"});  // the list that -a reads
  double simulated = 0;
  for (auto _ : state) simulated += run_program(bus, {"-a", "-n", "100"});
  report_bus_time(state, simulated);
  state.SetItemsProcessed(state.iterations() * 1000);  // readings
}
BENCHMARK(BM_HundredSamplesOfTenSensors)->Unit(benchmark::kMillisecond);

// The bus time of one read_temp next to the least that its frames need:
// every slot is a frame of 10 bits at 115200 baud, every reset one of 10
// bits at 115200/11, and the conversion wait is read_time; but the link
// goes on as soon as the last echo of a reset or a run of slots is in, in
// the middle of that frame's stop bit, and after a reset the rest of it
// runs at the fast rate. The argument is the UART: 0 an 8250, 1 a 16550A,
// 2 a 16C950.
// Match ROM and 8 code bytes twice, Convert T, Read Scratchpad and 9
// bytes: 29 bytes of 8 slots; resets before each Match ROM, after the
// conversion and after the scratchpad; and the conversion's wait.
double least_reading_seconds(double conversion_seconds) {
  constexpr int kSlots = 29 * 8;
  constexpr int kResets = 4;
  constexpr int kRunsOfSlots = 4;  // Match ROM twice, Convert T, Read Scratchpad
  const double fast_bit = 1 / 115200.0;
  const double slow_bit = 11 / 115200.0;
  return kSlots * 10 * fast_bit - kRunsOfSlots * 0.5 * fast_bit + kResets * (9.5 * slow_bit + 0.5 * fast_bit) +
         conversion_seconds;
}

void BM_OneReading(benchmark::State& state) {
  Surroundings surroundings;
  pc::EmulatedPc& machine = pc::install_emulated_pc();
  const pc::UartChip chips[] = {pc::UartChip::k8250, pc::UartChip::k16550A, pc::UartChip::k16950};
  pc::Bus& bus = machine.attach_bus(1, pc::bus_from_text(bus_of(10)), chips[state.range(0)]);
  bus.trace().enable(false);
  quillmar::Setup(1);
  uint8_t rom[8] = {0x10, 0x31, 0x01, 0x21, 0x07, 0x00, 0x00, 0x00};
  rom[7] = 0;
  for (int i = 0; i < 7; ++i) rom[7] = quillmar::crc_table[rom[7] ^ rom[i]];
  quillmar::_roms list = {rom, 1};
  quillmar::read_time = 500;
  quillmar::log_format = 1;
  const pc::Nanos start = machine.virtual_clock().now();
  for (auto _ : state) benchmark::DoNotOptimize(quillmar::read_temp(1, &list, 0, 0));
  const double per_reading = static_cast<double>(machine.virtual_clock().now() - start) / pc::kSecond /
                             static_cast<double>(state.iterations());
  const double least = least_reading_seconds(0.5);
  state.counters["bus_ms"] = per_reading * 1000;
  state.counters["least_ms"] = least * 1000;
  state.counters["beyond_least_us"] = (per_reading - least) * 1e6;
  if (!bus.warnings().empty()) abort();
  pc::reset_machine();
}
BENCHMARK(BM_OneReading)->ArgName("uart")->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

// One reading of one sensor of each family (each its own serial number,
// since the program keeps what it learnt of a sensor), after a first
// reading has taught the program the sensor's power: its bus time next to the least
// that its frames and the data sheet's conversion time need. A polled
// conversion adds the poll slots and up to one poll interval.
struct FamilyReading {
  const char* name;
  const char* device;  // bus-file lines
  double conversion_ms;
};
const FamilyReading kFamilyReadings[] = {
    {"DS1820 (read_time)", "device 10 31 40 21 07 00 00\n", 500},
    {"DS18B20 12 bits", "device 28 31 41 21 07 00 00\n", 750},
    {"DS18B20 9 bits", "device 28 31 42 21 07 00 00\nresolution 9\n", 93.75},
    {"DS18B20 parasite 12 bits", "device 28 31 43 21 07 00 00\npower parasite\n", 750},
    {"DS18B20 clone unpollable", "device 28 31 44 21 07 00 00\nclone unpollable\n", 750},
    {"DS1822 12 bits", "device 22 31 45 21 07 00 00\n", 750},
    {"DS1825 12 bits", "device 3B 31 46 21 07 00 00\n", 750},
    {"DS28EA00 12 bits", "device 42 31 47 21 07 00 00\n", 750},
    {"MAX31850", "device 3B 31 48 21 07 00 00 MAX31850\n", 100},
};

void BM_OneReadingOfEachFamily(benchmark::State& state) {
  const FamilyReading& family = kFamilyReadings[state.range(0)];
  state.SetLabel(family.name);
  Surroundings surroundings;
  pc::EmulatedPc& machine = pc::install_emulated_pc();
  pc::Bus& bus = machine.attach_bus(1, pc::bus_from_text(std::string("start 2024-03-05 14:07:00\n") + family.device));
  bus.trace().enable(false);
  quillmar::Setup(1);
  uint8_t rom[8];
  for (int i = 0; i < 8; ++i) rom[i] = bus.device(0).rom()[i];
  quillmar::_roms list = {rom, 1};
  quillmar::read_time = 500;
  quillmar::log_format = 1;
  if (quillmar::read_temp(1, &list, 0, 0) != 0) abort();  // learns the power supply
  const pc::Nanos start = machine.virtual_clock().now();
  for (auto _ : state) benchmark::DoNotOptimize(quillmar::read_temp(1, &list, 0, 0));
  const double per_reading = static_cast<double>(machine.virtual_clock().now() - start) / pc::kSecond /
                             static_cast<double>(state.iterations());
  const double least = least_reading_seconds(family.conversion_ms / 1000);
  state.counters["bus_ms"] = per_reading * 1000;
  state.counters["least_ms"] = least * 1000;
  state.counters["over_least"] = per_reading / least;
  if (!bus.warnings().empty()) abort();
  pc::reset_machine();
}
BENCHMARK(BM_OneReadingOfEachFamily)->DenseRange(0, std::size(kFamilyReadings) - 1)->Unit(benchmark::kMicrosecond);

// One sample of -a over `sensors` externally powered DS1820s with
// CONVERT_ALL 1 (bus_ms), beside the same sample one sensor at a time
// (sequential_ms), against the goal of read_time and 30 ms a sensor. The
// second argument is the UART: 0 an 8250, 1 a 16550A.
void BM_OneSampleOfAll(benchmark::State& state) {
  const int sensors = static_cast<int>(state.range(0));
  Surroundings surroundings;
  pc::EmulatedPc& machine = pc::install_emulated_pc();
  const pc::UartChip chips[] = {pc::UartChip::k8250, pc::UartChip::k16550A};
  pc::Bus& bus = machine.attach_bus(1, pc::bus_from_text(bus_of(sensors)), chips[state.range(1)]);
  bus.trace().enable(false);
  quillmar::Setup(1);
  std::vector<uint8_t> roms;
  for (int i = 0; i < sensors; ++i) roms.insert(roms.end(), bus.device(i).rom().begin(), bus.device(i).rom().end());
  quillmar::_roms list = {roms.data(), static_cast<int16_t>(sensors)};
  quillmar::read_time = 500;
  quillmar::log_format = 1;
  const auto sample_seconds = [&machine, &list] {
    const pc::Nanos start = machine.virtual_clock().now();
    quillmar::read_all(1, &list, 0);
    return static_cast<double>(machine.virtual_clock().now() - start) / pc::kSecond;
  };
  quillmar::settings.convert_all = 0;
  const double sequential = sample_seconds();
  quillmar::settings.convert_all = 1;
  double together = 0;
  for (auto _ : state) together += sample_seconds();
  quillmar::settings.convert_all = 0;
  state.counters["bus_ms"] = together / static_cast<double>(state.iterations()) * 1000;
  state.counters["sequential_ms"] = sequential * 1000;
  state.counters["goal_ms"] = quillmar::read_time + 30.0 * sensors;
  if (!bus.warnings().empty()) abort();
  pc::reset_machine();
}
BENCHMARK(BM_OneSampleOfAll)
    ->ArgNames({"sensors", "uart"})
    ->ArgsProduct({{1, 5, 20}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

}  // namespace
