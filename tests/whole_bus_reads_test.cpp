// A sample of -a with CONVERT_ALL 1 reads the whole bus after its one
// conversion in as few round trips as the line allows: on a passive
// adapter with a FIFO, the two resets between two sensors in one write
// and each sensor's Match ROM and Read Scratchpad in one burst, so 2N+5
// round trips for N sensors. Counted on the emulated PC's UART from its
// register accesses: a frame written while every frame before it has been
// echoed and read begins a round trip.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pc/emulated/emulated_pc.h"
#include "pc/uart_registers.h"
#include "support/expected_texts.h"
#include "support/in_process_run.h"
#include "support/rom_codes.h"
#include "test_folder.h"

namespace {

namespace pc = quillmar::pc;
using quillmar::test::device_line;
using quillmar::test::Rom;
using quillmar::test::sensor_lines;
using quillmar::test::sensor_rom;

constexpr uint16_t kCom1 = 0x3F8;

int round_trips(const std::vector<pc::PortAccess>& log) {
  bool dlab = false;
  int in_flight = 0;
  int trips = 0;
  for (const pc::PortAccess& access : log) {
    if (access.port == kCom1 + pc::kLcr && access.write) dlab = (access.value & pc::kLcrDlab) != 0;
    if (access.port != kCom1 + pc::kThr || dlab) continue;
    if (access.write) {
      if (in_flight == 0) ++trips;
      ++in_flight;
    } else if (in_flight > 0) {
      --in_flight;
    }
  }
  return trips;
}

struct Bus {
  std::string text;
  std::vector<Rom> roms;
};

Bus ds1820s(int count, const std::string& lines = "") {
  Bus bus;
  for (int i = 0; i < count; ++i) {
    bus.roms.push_back(sensor_rom(0x10, static_cast<uint8_t>(0x20 + i)));
    bus.text += device_line(bus.roms.back()) + "temperature " + std::to_string(10 + i) + ".5\n" + lines;
  }
  return bus;
}

struct Sample {
  quillmar::test::InProcessRun run;
  int round_trips;
};

// One -a with CONVERT_ALL 1 of `bus` on COM1 behind `chip`.
Sample sample_of(const Bus& bus, pc::UartChip chip, const std::string& extra = "", bool ds2480b = false) {
  quillmar::test::TestFolder folder;
  quillmar::test::TestFolder::write("quillmar.cfg", "TTY 1\nCONVERT_ALL 1\n" + sensor_lines(bus.roms));
  pc::EmulatedPc& machine = pc::install_emulated_pc();
  if (ds2480b) {
    machine.attach_bus_through_ds2480b(1, pc::bus_from_text(bus.text + extra), chip);
  } else {
    machine.attach_bus(1, pc::bus_from_text(bus.text + extra), chip);
  }
  machine.record_port_accesses(true);
  Sample sample{quillmar::test::run_in_process({"-a"}), 0};
  sample.round_trips = round_trips(machine.port_accesses());
  pc::reset_machine();
  return sample;
}

// The sample's readings of `count` sensors: 10.5 degrees and one more each.
std::string readings(int count) { return quillmar::test::console_readings(10.5, count); }

struct CountCase {
  const char* name;
  pc::UartChip chip;
  int sensors;
};

void PrintTo(const CountCase& c, std::ostream* os) { *os << c.name; }

class WholeBusRoundTrips : public testing::TestWithParam<CountCase> {};

TEST_P(WholeBusRoundTrips, AtMostTwoPerSensorAndFive) {
  const CountCase& c = GetParam();
  const Sample sample = sample_of(ds1820s(c.sensors), c.chip);
  EXPECT_EQ(sample.run.status, 0);
  EXPECT_NE(sample.run.out.find(readings(c.sensors)), std::string::npos) << sample.run.out;
  EXPECT_EQ(sample.run.err, "");
  EXPECT_LE(sample.round_trips, 2 * c.sensors + 5);
}

INSTANTIATE_TEST_SUITE_P(Fifos, WholeBusRoundTrips,
                         testing::Values(CountCase{"FiveOn16550A", pc::UartChip::k16550A, 5},
                                         CountCase{"TwentyOn16550A", pc::UartChip::k16550A, 20},
                                         CountCase{"FiveOn16C950", pc::UartChip::k16950, 5},
                                         CountCase{"TwentyOn16C950", pc::UartChip::k16950, 20}),
                         [](const testing::TestParamInfo<CountCase>& info) { return std::string(info.param.name); });

// Without a FIFO every slot is its own round trip, as before: the whole
// bus's reads are the frames one sensor at a time would send.
TEST(WholeBusReads, OnAn8250TheSameFramesAsOneSensorAtATime) {
  const Bus bus = ds1820s(3);
  const Sample batched = sample_of(bus, pc::UartChip::k8250);
  EXPECT_NE(batched.run.out.find(readings(3)), std::string::npos) << batched.run.out;
  // 2 resets and 152 slots a sensor, after the 4 resets of Read Power
  // Supply and the conversion, with their 17 and 16 slots.
  EXPECT_EQ(batched.round_trips, 4 + 17 + 16 + 3 * (2 + 152));
}

// A scratchpad that fails its CRC in the whole bus's reads is read again
// on its own after them: one that fails only the first time is a reading,
// one that always fails says so once, with the others read right.
TEST(WholeBusReads, ACrcFailureIsReadAgainAloneAfterTheBatch) {
  Bus bus = ds1820s(3);
  // The second sensor's first read after the conversion fails its CRC: its
  // scratchpad reads come with the resets 5 to 6 of the sample.
  Bus once = bus;
  once.text = device_line(bus.roms[0]) + "temperature 10.5\n" + device_line(bus.roms[1]) +
              "temperature 11.5\nbad-crc resets 1..7\n" + device_line(bus.roms[2]) + "temperature 12.5\n";
  const Sample retried = sample_of(once, pc::UartChip::k16550A);
  EXPECT_EQ(retried.run.out.find("CRC Error"), std::string::npos) << retried.run.out;
  EXPECT_NE(retried.run.out.find(readings(3)), std::string::npos) << retried.run.out;
  // The read alone: a reset, Match ROM with Read Scratchpad, a reset.
  EXPECT_EQ(retried.round_trips, sample_of(bus, pc::UartChip::k16550A).round_trips + 3);

  Bus always = bus;
  always.text = device_line(bus.roms[0]) + "temperature 10.5\n" + device_line(bus.roms[1]) +
                "temperature 11.5\nbad-crc\n" + device_line(bus.roms[2]) + "temperature 12.5\n";
  const Sample failed = sample_of(always, pc::UartChip::k16550A);
  const std::string out = failed.run.out;
  EXPECT_NE(out.find("Sensor 0 C: 10.50"), std::string::npos) << out;
  EXPECT_NE(out.find("Sensor 2 C: 12.50"), std::string::npos) << out;
  const size_t crc = out.find("CRC Error");
  ASSERT_NE(crc, std::string::npos) << out;
  EXPECT_EQ(out.find("CRC Error", crc + 1), std::string::npos) << out;
  EXPECT_NE(out.find("Error reading Scratchpad\n"), std::string::npos) << out;
}

// An adapter that goes away during the reads: the sensors read before it
// (and before the sensor ahead of it) stand, the rest are read one at a
// time with their own messages, and standard error says once why.
TEST(WholeBusReads, AnExchangeThatFailsFallsBackToOneSensorAtATime) {
  const Bus bus = ds1820s(4);
  // Resets 1 to 4 are those of Read Power Supply and the conversion; each
  // sensor's two follow, sensor 3's from reset 11.
  const Sample sample = sample_of(bus, pc::UartChip::k16550A, "unplugged resets 11..\n");
  const std::string& out = sample.run.out;
  EXPECT_NE(out.find("Sensor 0 C: 10.50"), std::string::npos) << out;
  EXPECT_NE(out.find("Sensor 1 C: 11.50"), std::string::npos) << out;
  EXPECT_EQ(out.find("Sensor 2 C"), std::string::npos) << out;
  EXPECT_NE(out.find("Error initalizing OneWire device\n"), std::string::npos) << out;
  EXPECT_NE(sample.run.err.find("quillmar: COM1: the reads of the whole bus in one exchange failed at sensor 3"),
            std::string::npos)
      << sample.run.err;
}

// On a DS2480B the whole bus's reads are one exchange; when its answers
// do not all come back (the adapter away for a moment), the sensors are
// read one at a time and standard error says so once.
TEST(WholeBusReads, ADs2480bExchangeThatComesBackShortFallsBackOnce) {
  const Bus bus = ds1820s(4);
  const Sample sound = sample_of(bus, pc::UartChip::k8250, "", true);
  EXPECT_NE(sound.run.out.find(readings(4)), std::string::npos) << sound.run.out;
  EXPECT_EQ(sound.run.err, "");
  // The reads begin 0.56 s after the start, past the conversion's wait.
  const Sample cut = sample_of(bus, pc::UartChip::k8250, "unplugged time 0.56..0.57\n", true);
  EXPECT_NE(cut.run.out.find(readings(4)), std::string::npos) << cut.run.out;
  EXPECT_EQ(cut.run.err,
            "quillmar: COM1: the reads of the whole bus in one exchange failed at sensor 0; the sensors from there "
            "on are read each in an exchange of its own\n");
}

}  // namespace
