// The DS1820 commands on the emulated PC: what each operation puts on the
// bus (the bytes each device took in, the resets), its messages and results,
// and one whole reading through read_temp with every output format.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "ds1820.h"
#include "bus_masters/passive/onewire.h"
#include "pc/emulated/emulated_pc.h"
#include "pc/pc.h"
#include "quillmar.h"
#include "test_folder.h"

namespace {

namespace pc = quillmar::pc;
using Bytes = std::vector<uint8_t>;

const Bytes kRomA = {0x10, 0x5A, 0x3C, 0x21, 0x07, 0x00, 0x00, 0x3A};
const Bytes kRomB = {0x10, 0xC8, 0x2F, 0x96, 0x02, 0x08, 0x00, 0x83};

// Two DS1820s: A at 21.1875 (2A 00 .. 09 10), B at -4.75 (F7 FF .. 08 10).
const char kTwoSensors[] =
    "device 10 5A 3C 21 07 00 00\n"
    "temperature 21.1875\n"
    "device 10 C8 2F 96 02 08 00\n"
    "temperature -4.75\n";

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

class Ds1820Test : public testing::Test {
 protected:
  void SetUp() override {
    machine_ = &pc::install_emulated_pc();
    quillmar::log_file[0] = '\0';
    quillmar::log_format = 1;
    quillmar::fail_time = 5;
    quillmar::read_time = 500;
  }
  void TearDown() override {
    quillmar::log_file[0] = '\0';
    quillmar::log_format = 1;
    pc::reset_machine();
  }

  // COM1 with this bus, set up as the run sets it up.
  pc::Bus& bus(const std::string& text) {
    pc::Bus& attached = machine_->attach_bus(1, pc::bus_from_text(text));
    EXPECT_EQ(quillmar::Setup(1), 1);
    return attached;
  }

  void list(std::initializer_list<Bytes> codes) {
    roms_.clear();
    for (const Bytes& code : codes) roms_.insert(roms_.end(), code.begin(), code.end());
    rom_list_ = {roms_.data(), static_cast<int16_t>(codes.size())};
  }

  double seconds() const { return static_cast<double>(machine_->virtual_clock().now()) / pc::kSecond; }

  pc::EmulatedPc* machine_ = nullptr;
  Bytes roms_;
  quillmar::_roms rom_list_ = {nullptr, 0};
};

std::string captured_stdout_of(const std::function<void()>& call) {
  testing::internal::CaptureStdout();
  call();
  return testing::internal::GetCapturedStdout();
}

TEST_F(Ds1820Test, MatchRomSelectsByTheCodeOfTheListEntry) {
  pc::Bus& b = bus(kTwoSensors);
  list({kRomA, kRomB});
  int16_t result = -2;
  EXPECT_EQ(captured_stdout_of([&] { result = quillmar::MatchROM(1, 5, &rom_list_, 1); }), "");
  EXPECT_EQ(result, 0);
  EXPECT_EQ(b.trace().reset_count(), 1u);  // and no reset after the code
  EXPECT_EQ(b.trace().received(1), concat({{0x55}, kRomB}));
  // A drops out at the first bit of B's code that differs from its own.
  EXPECT_EQ(b.trace().received(0), Bytes({0x55, 0x10}));
  EXPECT_TRUE(b.warnings().empty()) << machine_->warning_report();
}

TEST_F(Ds1820Test, MatchRomRefusesIndexesOutsideTheListWithoutBusTraffic) {
  pc::Bus& b = bus(kTwoSensors);
  list({kRomA, kRomB});
  quillmar::_roms empty = {nullptr, 0};
  struct Case {
    quillmar::_roms* list;
    int16_t rom;
    const char* message;
  } cases[] = {{&rom_list_, 2, "ROM #2 is not in the sensor list\n"},
               {&rom_list_, -1, "ROM #-1 is not in the sensor list\n"},
               {&empty, 0, "ROM #0 is not in the sensor list\n"}};
  for (const Case& c : cases) {
    int16_t result = 0;
    EXPECT_EQ(captured_stdout_of([&] { result = quillmar::MatchROM(1, 5, c.list, c.rom); }), c.message);
    EXPECT_EQ(result, -1);
  }
  EXPECT_TRUE(b.trace().events().empty());
}

// No ROM code for such a number: the reading fails before any bus work.
TEST_F(Ds1820Test, ReadTempRefusesSensorNumbersOutsideTheList) {
  pc::Bus& b = bus(kTwoSensors);
  list({kRomA, kRomB});
  quillmar::_roms empty = {nullptr, 0};
  struct Case {
    quillmar::_roms* list;
    int16_t sensor;
    const char* message;
  } cases[] = {
      {&rom_list_, 2, "Sensor 2 is not in the sensor list\n"},
      {&rom_list_, -1, "Sensor -1 is not in the sensor list\n"},
      {&rom_list_, 32767, "Sensor 32767 is not in the sensor list\n"},
      {&empty, 0, "Sensor 0 is not in the sensor list\n"},
  };
  for (const Case& c : cases) {
    int16_t result = 0;
    EXPECT_EQ(captured_stdout_of([&] { result = quillmar::read_temp(1, c.list, c.sensor, quillmar::OPT_VERBOSE); }),
              c.message);
    EXPECT_EQ(result, -1);
  }
  EXPECT_TRUE(b.trace().events().empty());
}

// Every sensor in turn; one that fails leaves the others their readings.
TEST_F(Ds1820Test, ReadAllGoesOnPastAFailingSensor) {
  bus(kTwoSensors);
  const Bytes absent = {0x10, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x7B};
  list({kRomA, absent, kRomB});
  int16_t result = -2;
  EXPECT_EQ(captured_stdout_of([&] { result = quillmar::read_all(1, &rom_list_, 0); }),
            "Sensor 0 C: 21.19 F: 70.14\n"
            "CRC Error (63) with Scratchpad:FF FF FF FF FF FF FF FF FF  -- Skipping it\n"
            "Error reading Scratchpad\n"
            "Sensor 2 C: -4.75 F: 23.45\n");
  EXPECT_EQ(result, 0);
}

TEST_F(Ds1820Test, ReadTemperatureConvertsWaitsAndResets) {
  pc::Bus& b = bus(kTwoSensors);
  list({kRomA});
  for (int16_t wait : {0, 500, 750}) {
    ASSERT_EQ(quillmar::MatchROM(1, 5, &rom_list_, 0), 0);
    const size_t resets = b.trace().reset_count();
    const double before = seconds();
    EXPECT_EQ(quillmar::ReadTemperature(1, 5, wait), 0);
    const double took = seconds() - before;
    // One byte (8 slots of 87 us), the wait, one reset of about 1 ms.
    EXPECT_GE(took, wait / 1000.0 + 0.0015) << wait;
    EXPECT_LE(took, wait / 1000.0 + 0.0030) << wait;
    EXPECT_EQ(b.trace().reset_count(), resets + 1);
    EXPECT_EQ(b.trace().received(0).back(), 0x44);
  }
  EXPECT_TRUE(b.warnings().empty()) << machine_->warning_report();
}

// What read_temp prints, to the console, for sensor A with each format.
const char kVerboseA[] =
    "  Temperature   : 0x2A\n"
    "  Sign          : 0x00\n"
    "  TH            : 0x4B\n"
    "  TL            : 0x46\n"
    "  Remain        : 0x09\n"
    "  Count Per C   : 0x10\n"
    "  CRC           : 0xEA\n";

struct FormatCase {
  int16_t format;
  int16_t opts;
  std::string out;
};

void PrintTo(const FormatCase& c, std::ostream* os) { *os << "format " << c.format << " opts " << c.opts; }

class ReadTempFormats : public Ds1820Test, public testing::WithParamInterface<FormatCase> {};

TEST_P(ReadTempFormats, OneReadingOnTheConsole) {
  const FormatCase& c = GetParam();
  pc::Bus& b = bus(kTwoSensors);
  list({kRomB, kRomA});
  quillmar::log_format = c.format;
  int16_t result = -2;
  EXPECT_EQ(captured_stdout_of([&] { result = quillmar::read_temp(1, &rom_list_, 1, c.opts); }), c.out);
  EXPECT_EQ(result, 0);
  // Match ROM and Convert T, a reset, Match ROM and Read Scratchpad, a reset,
  // and the reset that starts it all.
  EXPECT_EQ(b.trace().received(0), concat({{0x55}, kRomA, {0x44, 0x55}, kRomA, {0xBE}}));
  EXPECT_EQ(b.trace().sent(0), Bytes({0x2A, 0x00, 0x4B, 0x46, 0xFF, 0xFF, 0x09, 0x10, 0xEA}));
  EXPECT_EQ(b.trace().reset_count(), 4u);
  EXPECT_TRUE(b.warnings().empty()) << machine_->warning_report();
}

INSTANTIATE_TEST_SUITE_P(
    Console, ReadTempFormats,
    testing::Values(FormatCase{1, 0, "Sensor 1 C: 21.19 F: 70.14\n"},
                    FormatCase{2, 0, "\t21.19"},
                    FormatCase{3, 0, "\t70.14"},
                    FormatCase{0, 0, "Sensor 1 C: 21.19 F: 70.14\n"},
                    FormatCase{7, 0, "Sensor 1 C: 21.19 F: 70.14\n"},
                    FormatCase{1, quillmar::OPT_VERBOSE, std::string("Sensor 1 C: 21.19 F: 70.14\n") + kVerboseA},
                    // The first verbose line follows a fragment directly.
                    FormatCase{2, quillmar::OPT_VERBOSE, std::string("\t21.19") + kVerboseA},
                    FormatCase{3, quillmar::OPT_VERBOSE, std::string("\t70.14") + kVerboseA},
                    // Only the verbose bit counts.
                    FormatCase{1, 0x7B, "Sensor 1 C: 21.19 F: 70.14\n"}));

TEST_F(Ds1820Test, LogFileGetsEveryTextStampedInFormatOne) {
  quillmar::test::TestFolder folder;
  setenv("TZ", "UTC0", 1);
  bus(kTwoSensors);  // the machine started at 2024-03-05 14:07:00 UTC
  list({kRomA});
  strcpy(quillmar::log_file, "t.log");
  EXPECT_EQ(captured_stdout_of([&] { quillmar::read_temp(1, &rom_list_, 0, quillmar::OPT_VERBOSE); }), "");
  std::string expected = "Mar 05 14:07:00 Sensor 0 C: 21.19 F: 70.14\n";
  for (const char* line = kVerboseA; *line != '\0'; line = strchr(line, '\n') + 1) {
    expected += "Mar 05 14:07:00 " + std::string(line, strchr(line, '\n') + 1);
  }
  EXPECT_EQ(quillmar::test::TestFolder::read("t.log"), expected);

  quillmar::log_format = 3;
  quillmar::test::TestFolder::write("t.log", "");
  quillmar::read_temp(1, &rom_list_, 0, quillmar::OPT_VERBOSE);
  EXPECT_EQ(quillmar::test::TestFolder::read("t.log"), std::string("\t70.14") + kVerboseA);
  unsetenv("TZ");
}

// A log file that cannot be opened loses the text, but the reading still
// counts as done.
TEST_F(Ds1820Test, UnopenableLogFileStillCountsAsAReading) {
  bus(kTwoSensors);
  list({kRomA});
  strcpy(quillmar::log_file, "/no/such/folder/t.log");
  int16_t result = -2;
  EXPECT_EQ(captured_stdout_of([&] { result = quillmar::read_temp(1, &rom_list_, 0, 0); }),
            "Error opening logfile: /no/such/folder/t.log\n");
  EXPECT_EQ(result, 0);
}

// Scratchpads that do not give a temperature: each its own message, then the
// reading's, and no output text.
struct FailedReading {
  const char* name;
  const char* bus;
  const char* out;
};

void PrintTo(const FailedReading& c, std::ostream* os) { *os << c.name; }

class FailedReadings : public Ds1820Test, public testing::WithParamInterface<FailedReading> {};

TEST_P(FailedReadings, MessagesAndNoOutput) {
  const FailedReading& c = GetParam();
  bus(c.bus);
  list({kRomA});
  int16_t result = 0;
  EXPECT_EQ(captured_stdout_of([&] { result = quillmar::read_temp(1, &rom_list_, 0, quillmar::OPT_VERBOSE); }),
            c.out);
  EXPECT_EQ(result, -1);
}

INSTANTIATE_TEST_SUITE_P(
    Ds1820, FailedReadings,
    testing::Values(
        // Nobody drives the bus: the selection and the conversion go through,
        // the scratchpad reads nine FF.
        FailedReading{"DeviceGone", "",
                      "CRC Error (63) with Scratchpad:FF FF FF FF FF FF FF FF FF  -- Skipping it\n"
                      "Error reading Scratchpad\n"},
        FailedReading{"WrongCrc", "device 10 5A 3C 21 07 00 00\nscratchpad 32 00 4B 46 FF FF 0C 10 00\n",
                      "CRC Error (45) with Scratchpad:32 00 4B 46 FF FF 0C 10 00  -- Skipping it\n"
                      "Error reading Scratchpad\n"},
        // Nine zero bytes pass the CRC check; a count per degree of 0 would
        // divide by zero.
        FailedReading{"AllZeroScratchpad", "device 10 5A 3C 21 07 00 00\nscratchpad 00 00 00 00 00 00 00 00\n",
                      "Count Per C is 0 in Scratchpad -- Skipping it\n"
                      "Error reading Scratchpad\n"},
        // No adapter: every step reports its own failure, and the reading goes on
        // to the scratchpad, which decides.
        FailedReading{"NoAdapter", "unplugged resets 0..\ndevice 10 5A 3C 21 07 00 00\n",
                      "Error initalizing OneWire device\n"
                      "Error issuing Read Temperature command\n"
                      "Error initalizing OneWire device\n"
                      "Error issuing Read Scratchpad command\n"
                      "Error reading Scratchpad\n"}),
    [](const testing::TestParamInfo<FailedReading>& info) { return std::string(info.param.name); });

TEST_F(Ds1820Test, ConversionTimeIsHonoured) {
  struct Case {
    int16_t read_time;
    double seconds;  // of the reading, at least
    const char* out;
  } cases[] = {
      // A fresh sensor still holds its power-on value: it is converted once
      // more with 750 ms.
      {0, 0.750, "Sensor 0 C: 21.19 F: 70.14\n"},
      {100, 0.850, "Sensor 0 C: 21.19 F: 70.14\n"},
      {500, 0.500, "Sensor 0 C: 21.19 F: 70.14\n"},
      {1000, 1.000, "Sensor 0 C: 21.19 F: 70.14\n"},
  };
  for (const Case& c : cases) {
    machine_ = &pc::install_emulated_pc();
    bus(kTwoSensors);
    list({kRomA});
    quillmar::read_time = c.read_time;
    const double start = seconds();
    testing::internal::CaptureStderr();
    EXPECT_EQ(captured_stdout_of([&] { quillmar::read_temp(1, &rom_list_, 0, 0); }), c.out) << c.read_time;
    testing::internal::GetCapturedStderr();
    const double taken = seconds() - start;
    EXPECT_GE(taken, c.seconds) << c.read_time;
    EXPECT_LT(taken, c.seconds + 0.05) << c.read_time;
  }
}

// The slot at which COM1's adapter goes away, counted from the first slot
// after Setup: a fault window opened at that slot's falling edge.
class FailingMidway : public Ds1820Test {
 protected:
  // Virtual time of the n-th slot (from 0) of `operation` run on a sound bus.
  pc::Nanos slot_time(const std::function<void()>& operation, size_t n) {
    machine_ = &pc::install_emulated_pc();
    pc::Bus& sound = bus(kTwoSensors);
    operation();
    const auto slots = sound.trace().of_kind(pc::TraceKind::kSlot);
    EXPECT_GT(slots.size(), n);
    return slots[n].time;
  }
  pc::Bus& bus_unplugged_from(pc::Nanos t) {
    machine_ = &pc::install_emulated_pc();
    pc::Bus& b = machine_->attach_bus(1, pc::bus_from_text(kTwoSensors));
    b.faults().unplugged.add(pc::FaultWindow::time(t));
    EXPECT_EQ(quillmar::Setup(1), 1);
    return b;
  }
};

TEST_F(FailingMidway, MatchRomStopsAtTheByteThatFails) {
  list({kRomA, kRomB});
  // Slots: 8 of Match ROM, then 8 per ROM byte; byte 3 begins at slot 32.
  const pc::Nanos t = slot_time([&] { quillmar::MatchROM(1, 5, &rom_list_, 1); }, 32);
  pc::Bus& b = bus_unplugged_from(t);
  int16_t result = 0;
  EXPECT_EQ(captured_stdout_of([&] { result = quillmar::MatchROM(1, 5, &rom_list_, 1); }),
            "Error Writing byte 3 of ROM #1\n");
  EXPECT_EQ(result, -1);
  EXPECT_EQ(b.trace().received(1), concat({{0x55}, Bytes(kRomB.begin(), kRomB.begin() + 3)}));
  // Bytes 4 to 7 never go out: the slot that found no echo is the last.
  EXPECT_LE(b.trace().of_kind(pc::TraceKind::kSlot).size(), 33u);
}

TEST_F(FailingMidway, ScratchpadKeepsTheBytesReadBeforeTheFailure) {
  list({kRomA});
  auto read_scratchpad = [&](uint8_t* scratch) {
    quillmar::MatchROM(1, 5, &rom_list_, 0);
    quillmar::ReadScratchpad(1, 5, scratch);
  };
  uint8_t ignored[9];
  // Match ROM and its code are 72 slots, Read Scratchpad 8: byte 4 begins at
  // 72 + 8 + 32.
  const pc::Nanos t = slot_time([&] { read_scratchpad(ignored); }, 112);
  bus_unplugged_from(t);
  uint8_t scratch[9];
  memset(scratch, 0xA5, sizeof scratch);
  int16_t result = 0;
  EXPECT_EQ(captured_stdout_of([&] {
              quillmar::MatchROM(1, 5, &rom_list_, 0);
              result = quillmar::ReadScratchpad(1, 5, scratch);
            }),
            "Error reading byte 4 of scratchpad\n");
  EXPECT_EQ(result, -1);
  // Power-on contents: 85 C.
  EXPECT_EQ(Bytes(scratch, scratch + 9), Bytes({0xAA, 0x00, 0x4B, 0x46, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5}));
}

TEST_F(Ds1820Test, SkipRomReadRomAndTheLimits) {
  pc::Bus& b = bus("device 10 5A 3C 21 07 00 00\neeprom 75 70\n");
  int16_t result = -2;
  EXPECT_EQ(captured_stdout_of([&] { result = quillmar::ReadROM(1, 5); }), "ROM #105A3C210700003A\n");
  EXPECT_EQ(result, 0);
  EXPECT_EQ(b.trace().received(0), Bytes({0x33}));

  // TL is the first argument, TH goes first on the bus.
  ASSERT_EQ(quillmar::SkipROM(1, 5), 0);
  ASSERT_EQ(quillmar::WriteLimits(1, 5, 10, 30), 0);
  ASSERT_EQ(quillmar::SkipROM(1, 5), 0);
  uint8_t scratch[9];
  ASSERT_EQ(quillmar::ReadScratchpad(1, 5, scratch), 0);
  EXPECT_EQ(scratch[2], 30);
  EXPECT_EQ(scratch[3], 10);

  // Copied to the EEPROM, the limits survive a recall...
  ASSERT_EQ(quillmar::SkipROM(1, 5), 0);
  ASSERT_EQ(quillmar::WriteEE(1, 5, 20), 0);
  ASSERT_EQ(quillmar::SkipROM(1, 5), 0);
  ASSERT_EQ(quillmar::WriteLimits(1, 5, 1, 2), 0);
  ASSERT_EQ(quillmar::SkipROM(1, 5), 0);
  ASSERT_EQ(quillmar::ReadEE(1, 5), 0);
  ASSERT_EQ(quillmar::SkipROM(1, 5), 0);
  ASSERT_EQ(quillmar::ReadScratchpad(1, 5, scratch), 0);
  EXPECT_EQ(scratch[2], 30);
  EXPECT_EQ(scratch[3], 10);

  EXPECT_EQ(b.trace().received(0),
            Bytes({0x33, 0xCC, 0x4E, 30, 10, 0xCC, 0xBE, 0xCC, 0x48, 0xCC, 0x4E, 2, 1, 0xCC, 0xB8, 0xCC, 0xBE}));
  // Read ROM leaves the bus unreset; every function command ends with one.
  EXPECT_EQ(b.trace().reset_count(), 13u);
  EXPECT_TRUE(b.warnings().empty()) << machine_->warning_report();
}

// A 12-bit sensor's configuration, written and copied to its EEPROM: a
// parasite-powered one writes it from the line, which the copy leaves high
// until the EEPROM has it.
TEST_F(Ds1820Test, WriteConfigAndCopyScratchpadStoreTheResolution) {
  for (const char* power : {"external", "parasite"}) {
    machine_ = &pc::install_emulated_pc();
    pc::Bus& b = bus(std::string("device 28 5A 3C 21 07 00 00\npower ") + power + "\n");
    ASSERT_EQ(quillmar::SkipROM(1, 5), 0);
    ASSERT_EQ(quillmar::WriteConfig(1, 5, 30, 10, 0x3F), 0);
    ASSERT_EQ(quillmar::SkipROM(1, 5), 0);
    ASSERT_EQ(quillmar::CopyScratchpad(1, 5, std::string(power) == "parasite"), 0);
    ASSERT_EQ(quillmar::SkipROM(1, 5), 0);
    ASSERT_EQ(quillmar::WriteConfig(1, 5, 1, 2, 0x7F), 0);
    ASSERT_EQ(quillmar::SkipROM(1, 5), 0);
    ASSERT_EQ(quillmar::ReadEE(1, 5), 0);
    ASSERT_EQ(quillmar::SkipROM(1, 5), 0);
    uint8_t scratch[9];
    ASSERT_EQ(quillmar::ReadScratchpad(1, 5, scratch), 0);
    EXPECT_EQ(Bytes(scratch + 2, scratch + 5), Bytes({30, 10, 0x3F})) << power;
    EXPECT_EQ(b.trace().received(0),
              Bytes({0xCC, 0x4E, 30, 10, 0x3F, 0xCC, 0x48, 0xCC, 0x4E, 1, 2, 0x7F, 0xCC, 0xB8, 0xCC, 0xBE}));
    EXPECT_TRUE(b.warnings().empty()) << machine_->warning_report();
  }
}

TEST_F(Ds1820Test, ReadPowerSupplyGivesTheSlotAsTouchBitsReturnsIt) {
  struct Case {
    const char* bus;
    int16_t result;
  } cases[] = {{"device 10 5A 3C 21 07 00 00\npower external\n", 0x80},
               {"device 10 5A 3C 21 07 00 00\npower parasite\n", 0x00}};
  for (const Case& c : cases) {
    machine_ = &pc::install_emulated_pc();
    pc::Bus& b = bus(c.bus);
    ASSERT_EQ(quillmar::SkipROM(1, 5), 0);
    EXPECT_EQ(quillmar::ReadPWR(1, 5), c.result);
    EXPECT_EQ(b.trace().received(0), Bytes({0xCC, 0xB4}));
    EXPECT_EQ(b.trace().reset_count(), 2u);
  }
}

// With no adapter the first step of each operation fails with its message.
TEST_F(Ds1820Test, EachOperationNamesItsFirstStepWhenTheAdapterIsGone) {
  bus("unplugged resets 0..\ndevice 10 5A 3C 21 07 00 00\n");
  uint8_t scratch[9];
  struct Case {
    std::function<int16_t()> operation;
    const char* message;
  } cases[] = {
      {[] { return quillmar::SkipROM(1, 5); }, "Error initalizing OneWire device\n"},
      {[] { return quillmar::ReadROM(1, 5); }, "Error initalizing OneWire device\n"},
      {[] { return quillmar::ReadTemperature(1, 5, 500); }, "Error issuing Read Temperature command\n"},
      {[&] { return quillmar::ReadScratchpad(1, 5, scratch); }, "Error issuing Read Scratchpad command\n"},
      {[] { return quillmar::WriteLimits(1, 5, 10, 30); }, "Error writing to scratchpad\n"},
      {[] { return quillmar::WriteEE(1, 5, 10); }, "Error Writing TH/TL limits to EEPROM\n"},
      {[] { return quillmar::WriteConfig(1, 5, 75, 70, 0x7F); }, "Error writing to scratchpad\n"},
      {[] { return quillmar::CopyScratchpad(1, 5, false); }, "Error issuing Copy Scratchpad command\n"},
      {[] { return quillmar::ReadEE(1, 5); }, "Error reading TL/TH limits from EEPROM\n"},
      {[] { return quillmar::ReadPWR(1, 5); }, "Error reading power supply status\n"},
  };
  for (const Case& c : cases) {
    int16_t result = 0;
    EXPECT_EQ(captured_stdout_of([&] { result = c.operation(); }), c.message);
    EXPECT_EQ(result, -1) << c.message;
  }
}

}  // namespace
