// The DS2480B kind of bus master on the emulated PC: set-up, the reset
// answers, recovery from a lost byte and from a chip left in data mode,
// and what it says when the adapter behind the port is no DS2480B.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "ds1820.h"
#include "bus_masters/ds2480b/ds2480b_link.h"
#include "pc/emulated/emulated_pc.h"
#include "pc/pc.h"
#include "pc/uart_registers.h"
#include "support/rom_codes.h"

namespace quillmar {
namespace {

const test::Rom kSensor = test::sensor_rom(0x10, 0x5A);

class Ds2480bMasterTest : public ::testing::Test {
 protected:
  void SetUp() override { machine = &pc::install_emulated_pc(); }
  void TearDown() override { pc::reset_machine(); }

  pc::Bus& through_ds2480b(const std::string& text) {
    return machine->attach_bus_through_ds2480b(1, pc::bus_from_text(text));
  }

  // One reading of the listed sensor as the DS1820 path makes it: the
  // scratchpad read's result, with what standard output said.
  int16_t read_sensor(uint8_t* scratch, std::string* out) {
    uint8_t roms[8];
    std::copy(kSensor.begin(), kSensor.end(), roms);
    _roms list = {roms, 1};
    testing::internal::CaptureStdout();
    MatchROM(1, 5, &list, 0);
    ReadTemperature(1, 5, 500);
    MatchROM(1, 5, &list, 0);
    const int16_t result = ReadScratchpad(1, 5, scratch);
    *out = testing::internal::GetCapturedStdout();
    return result;
  }

  pc::EmulatedPc* machine = nullptr;
};

std::string sensor_at(double celsius) {
  return test::device_line(kSensor) + "temperature " + std::to_string(celsius) + "\n";
}

TEST_F(Ds2480bMasterTest, SetsTheChipUpAndReadsThroughIt) {
  through_ds2480b(sensor_at(21.5));
  ASSERT_EQ(quillmar::Setup(1), 1);
  EXPECT_TRUE(machine->line_driver(1)->calibrated());
  uint8_t scratch[9] = {};
  std::string out;
  EXPECT_EQ(read_sensor(scratch, &out), 0) << out;
  EXPECT_EQ(scratch[0], 0x2B);  // 21.5 C in half degrees
  EXPECT_TRUE(machine->bus(1)->warnings().empty()) << machine->bus(1)->warnings().summary("COM1");
}

TEST_F(Ds2480bMasterTest, APassiveAdapterIsNoDs2480bAndThePortFailsToSetUp) {
  machine->attach_bus(1, pc::bus_from_text(sensor_at(21.5)));
  machine->tell_bus_master(1, pc::BusMaster::kDs2480b);
  machine->name_port_device(1, "/dev/ttyUSB7");
  testing::internal::CaptureStderr();
  EXPECT_EQ(quillmar::Setup(1), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "quillmar: COM1: no DS2480B answered on /dev/ttyUSB7\n");
}

TEST_F(Ds2480bMasterTest, ResetAnswersToldApart) {
  struct Case {
    uint8_t answer;
    bool worked;
    bool devices;
  };
  const Case cases[] = {
      {0xCD, true, true},    // presence
      {0xED, true, true},    // presence, 12 V available
      {0xCE, true, true},    // alarming presence
      {0xCF, true, false},   // nobody: no failure, as on a passive adapter
      {0xCC, false, false},  // shorted
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(ds2480b::ResetWorked(2, c.answer), c.worked) << int(c.answer);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(ds2480b::ResetFoundDevices(c.answer), c.devices) << int(c.answer);
  }
}

TEST_F(Ds2480bMasterTest, AShortFailsTheResetAndIsSaidOnceUntilItIsGone) {
  through_ds2480b(sensor_at(21.5) + "short resets 1..2\n");
  ASSERT_EQ(quillmar::Setup(1), 1);
  uint8_t scratch[9] = {};
  std::string out;
  testing::internal::CaptureStderr();
  EXPECT_EQ(read_sensor(scratch, &out), -1);
  EXPECT_EQ(out,
            "Error initalizing OneWire device\nError issuing Read Temperature command\n"
            "Error initalizing OneWire device\nError issuing Read Scratchpad command\n");
  EXPECT_EQ(read_sensor(scratch, &out), 0) << out;
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "quillmar: COM1: the 1-Wire bus is shorted: the DS2480B answers its reset with 0xCC\n");
}

TEST_F(Ds2480bMasterTest, LostBytesAreResentAfterAResynchronisation) {
  // About one frame in a thousand is lost on the serial line.
  through_ds2480b(sensor_at(21.5) + "noise 0.0001 seed 3\n");
  ASSERT_EQ(quillmar::Setup(1), 1);
  for (int reading = 0; reading < 100; ++reading) {
    uint8_t scratch[9] = {};
    std::string out;
    ASSERT_EQ(read_sensor(scratch, &out), 0) << "reading " << reading << ": " << out;
    ASSERT_EQ(scratch[0], 0x2B);
  }
  EXPECT_GT(machine->line_driver(1)->lost_bytes(), 0u);
}

TEST_F(Ds2480bMasterTest, AChipLeftInDataModeIsBroughtBack) {
  through_ds2480b(sensor_at(-4.75));
  ASSERT_EQ(quillmar::Setup(1), 1);
  // Another program's transaction cut short after its switch to data mode.
  pc::outportb(0x3F8 + pc::kThr, 0xE1);
  pc::delay(5);
  ASSERT_TRUE(machine->line_driver(1)->in_data_mode());
  uint8_t scratch[9] = {};
  std::string out;
  EXPECT_EQ(read_sensor(scratch, &out), 0) << out;
  EXPECT_EQ(scratch[0], 0xF7);
  EXPECT_FALSE(machine->line_driver(1)->in_data_mode());
}

// A reading makes four resets: Match ROM and Convert T, the reset after
// the conversion, Match ROM and Read Scratchpad with the reset after it.
TEST_F(Ds2480bMasterTest, AnAdapterPulledMidRunFailsEachOperationInItsOwnWords) {
  through_ds2480b(sensor_at(21.5) + "unplugged resets 5..\n");
  ASSERT_EQ(quillmar::Setup(1), 1);
  uint8_t scratch[9] = {};
  std::string out;
  EXPECT_EQ(read_sensor(scratch, &out), 0) << out;
  EXPECT_EQ(read_sensor(scratch, &out), -1);
  EXPECT_EQ(out, "Error initalizing OneWire device\nError issuing Read Temperature command\n"
                 "Error initalizing OneWire device\nError issuing Read Scratchpad command\n");
}

TEST_F(Ds2480bMasterTest, ReadPowerAllTellsParasitesFromALineHeldLow) {
  struct Case {
    const char* lines;
    int16_t answer;
  };
  const Case cases[] = {
      {"", 1},
      {"power parasite\n", 0},
      {"holds-slots-low\n", kPowerAnswerLineLow},
  };
  for (const Case& c : cases) {
    through_ds2480b(sensor_at(21.5) + c.lines);
    ASSERT_EQ(quillmar::Setup(1), 1);
    EXPECT_EQ(ReadPowerAll(1, 5), c.answer) << c.lines;
  }
}

TEST_F(Ds2480bMasterTest, ConvertAndCopyRunUnderTheStrongPullupForTheirWait) {
  struct Case {
    const char* what;
    int16_t (*operation)(int16_t, int16_t, int16_t);
    int16_t wait_ms;
  };
  const Case cases[] = {{"Convert T", ReadTemperature, 750}, {"Copy Scratchpad", WriteEE, 10}};
  for (const Case& c : cases) {
    pc::Bus& bus = through_ds2480b(sensor_at(21.5) + "power parasite\n");
    ASSERT_EQ(quillmar::Setup(1), 1);
    uint8_t roms[8];
    std::copy(kSensor.begin(), kSensor.end(), roms);
    _roms list = {roms, 1};
    MatchROM(1, 5, &list, 0);
    EXPECT_EQ(c.operation(1, 5, c.wait_ms), 0) << c.what;
    pc::Nanos on = -1, off = -1;
    for (const pc::TraceEvent& e : bus.trace().events()) {
      if (e.kind == pc::TraceKind::kStrongPullup) on = e.time;
      if (e.kind == pc::TraceKind::kStrongPullupEnd) off = e.time;
    }
    ASSERT_GE(on, 0) << c.what;
    EXPECT_GE(off - on, c.wait_ms * pc::kMillisecond) << c.what;
    // Armed on the command's last bit: the device took the whole byte first.
    std::vector<uint8_t> received;
    for (const pc::TraceEvent& e : bus.trace().events())
      if (e.kind == pc::TraceKind::kDeviceReceived && e.time <= off) received.push_back(e.value);
    ASSERT_FALSE(received.empty());
    EXPECT_EQ(received.back(), c.operation == WriteEE ? 0x48 : 0x44) << c.what;
  }
}

}  // namespace
}  // namespace quillmar
