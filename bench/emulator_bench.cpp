// Host time of the emulated PC: per simulated slot, per simulated second of
// bus time, and per reading of a DS1820 (the bus transactions of read_temp:
// Match ROM, Convert T, the 500 ms wait, Match ROM, Read Scratchpad).
//
// Goal: at least 1000 times faster than the real bus, so that an hour of
// sampling ten sensors every second (36,000 readings) takes under 4 s.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <string>

#include "ds1820.h"
#include "bus_masters/passive/onewire.h"
#include "pc/emulated/emulated_pc.h"
#include "pc/pc.h"

namespace {

namespace pc = quillmar::pc;

std::string ten_sensors() {
  std::string text;
  for (int i = 0; i < 10; ++i) {
    char line[96];
    std::snprintf(line, sizeof line, "device 10 %02X 3C 21 07 00 00\ntemperature %d.25\n", 0x50 + i, 15 + i);
    text += line;
  }
  return text;
}

pc::EmulatedPc& machine_with_ten_sensors() {
  pc::EmulatedPc& machine = pc::install_emulated_pc();
  pc::Bus& bus = machine.attach_bus(1, pc::bus_from_text(ten_sensors()));
  bus.trace().enable(false);  // as in a long run without QUILLMAR_SIM_TRACE
  quillmar::Setup(1);
  return machine;
}

// The ROM codes of the ten sensors, as the sensor list holds them.
std::array<uint8_t, 10 * 8> sensor_roms(pc::EmulatedPc& machine) {
  std::array<uint8_t, 10 * 8> roms;
  for (size_t i = 0; i < 10; ++i)
    for (size_t b = 0; b < 8; ++b) roms[8 * i + b] = machine.bus(1)->device(i).rom()[b];
  return roms;
}

double virtual_seconds(pc::EmulatedPc& machine) {
  return static_cast<double>(machine.virtual_clock().now()) / pc::kSecond;
}

void report(benchmark::State& state, pc::EmulatedPc& machine, double start, double per_iteration_unit) {
  const double simulated = virtual_seconds(machine) - start;
  state.counters["virtual_s"] = benchmark::Counter(simulated);
  // Host seconds per simulated second of bus time.
  state.counters["host_s_per_bus_s"] =
      benchmark::Counter(simulated, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  // Simulated seconds per host second: the speed-up over the real bus.
  state.counters["speedup"] = benchmark::Counter(simulated, benchmark::Counter::kIsRate);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * per_iteration_unit));
}

// One read slot after a reset with every device waiting for the next one.
void BM_ReadSlot(benchmark::State& state) {
  pc::EmulatedPc& machine = machine_with_ten_sensors();
  quillmar::TouchReset(1, 5);
  quillmar::TouchByte(1, 5, 0x00);  // no such ROM command: everybody waits for a reset
  const double start = virtual_seconds(machine);
  for (auto _ : state) benchmark::DoNotOptimize(quillmar::TouchBits(1, 5, 1, 0xFF));
  report(state, machine, start, 1);
  pc::reset_machine();
}
BENCHMARK(BM_ReadSlot);

// Read slots, byte after byte, after Read Scratchpad with all ten sensors
// selected (Skip ROM). Only the first nine bytes are answered; after them
// every sensor leaves the line alone until the next reset, so the figure is
// mostly that of slots nobody answers (BM_BusyBusSecond has answered ones).
void BM_ScratchpadByte(benchmark::State& state) {
  pc::EmulatedPc& machine = machine_with_ten_sensors();
  quillmar::TouchReset(1, 5);
  quillmar::TouchByte(1, 5, 0xCC);
  quillmar::TouchByte(1, 5, 0xBE);
  const double start = virtual_seconds(machine);
  for (auto _ : state) benchmark::DoNotOptimize(quillmar::TouchByte(1, 5, 0xFF));
  report(state, machine, start, 8);  // items: slots
  pc::reset_machine();
}
BENCHMARK(BM_ScratchpadByte);

void BM_Reset(benchmark::State& state) {
  pc::EmulatedPc& machine = machine_with_ten_sensors();
  const double start = virtual_seconds(machine);
  for (auto _ : state) benchmark::DoNotOptimize(quillmar::TouchReset(1, 5));
  report(state, machine, start, 1);
  pc::reset_machine();
}
BENCHMARK(BM_Reset);

// One reading of one sensor out of ten, as read_temp makes it. The items
// are readings; "hour_of_10_sensors_s" is the host time that 36,000 of them
// take: an hour of sampling ten sensors every second.
void BM_Reading(benchmark::State& state) {
  pc::EmulatedPc& machine = machine_with_ten_sensors();
  std::array<uint8_t, 10 * 8> roms = sensor_roms(machine);
  quillmar::_roms list{roms.data(), 10};
  uint8_t scratch[9];
  int16_t sensor = 0;
  const double start = virtual_seconds(machine);
  for (auto _ : state) {
    quillmar::MatchROM(1, 5, &list, sensor);
    quillmar::ReadTemperature(1, 5, 500);
    quillmar::MatchROM(1, 5, &list, sensor);
    benchmark::DoNotOptimize(quillmar::ReadScratchpad(1, 5, scratch));
    sensor = static_cast<int16_t>((sensor + 1) % 10);
  }
  report(state, machine, start, 1);
  state.counters["hour_of_10_sensors_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) / 36000.0,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  pc::reset_machine();
}
BENCHMARK(BM_Reading);

// Only the bus traffic of a reading, without the 500 ms conversion wait:
// the simulated second of busy bus time.
void BM_BusyBusSecond(benchmark::State& state) {
  pc::EmulatedPc& machine = machine_with_ten_sensors();
  std::array<uint8_t, 10 * 8> roms = sensor_roms(machine);
  quillmar::_roms list{roms.data(), 10};
  uint8_t scratch[9];
  const double start = virtual_seconds(machine);
  for (auto _ : state) {
    quillmar::MatchROM(1, 5, &list, 3);
    benchmark::DoNotOptimize(quillmar::ReadScratchpad(1, 5, scratch));
  }
  report(state, machine, start, 1);
  pc::reset_machine();
}
BENCHMARK(BM_BusyBusSecond);

}  // namespace
