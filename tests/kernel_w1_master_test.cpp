// The simulated kernel w1 master: the files it serves, made of traffic on
// the simulated bus, as the kernel's w1 core and w1_therm make them.
#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "pc/simulated_bus/bus_file.h"
#include "pc/simulated_bus/kernel_w1/kernel_w1_master.h"

namespace {

namespace pc = quillmar::pc;

// A bus file's master, after its first search.
struct Served {
  // Parses the bus text and builds the master on the bus it describes. The parser's message is
  // printed if the text is refused.
  explicit Served(const std::string& text) {
    std::string error;
    EXPECT_TRUE(pc::parse_bus_text(text, "test.bus", file, error)) << error;
    master = std::make_unique<pc::KernelW1Master>(*file.bus, file.w1);
  }
  // Gives only the data and drops the error code, so a failed read looks like an empty file here.
  // A test that needs the errno calls read_slave_file itself.
  std::string read(const std::string& slave, const std::string& name) {
    return master->read_slave_file(slave, name).data;
  }
  // Declared before the master, so it is destroyed after it: the master is built from the bus this
  // object holds.
  pc::BusFile file;
  std::unique_ptr<pc::KernelW1Master> master;
};

// A device line gives the family byte and six serial bytes without their CRC; the lines after it
// describe that device. Slave names write the serial in reverse: 5A 3C 21 07 00 00 becomes
// 10-000007213c5a. The 01 device has no temperature, so it stands for a slave that is no
// thermometer.
constexpr const char* kThreeDevices =
    "device 10 5A 3C 21 07 00 00\n"
    "temperature 21.1875\n"
    "device 28 A2 D9 84 00 00 02\n"
    "resolution 10\n"
    "temperature -10.5\n"
    "device 01 F3 84 0D 11 00 00\n";

TEST(KernelW1Master, ListsTheSlavesInTheOrderItsSearchFindsThem) {
  Served served(kThreeDevices);
  // The kernel's search takes the 0 branch first: family 01 has a 1 at
  // bit 0, where 10 and 28 have 0, and 28 a 1 at bit 3, where 10 has 0.
  EXPECT_EQ(served.master->read_master_file("w1_master_slaves").data,
            "10-000007213c5a\n28-02000084d9a2\n01-0000110d84f3\n");
  EXPECT_EQ(served.master->read_master_file("w1_master_slave_count").data, "3\n");
  EXPECT_EQ(served.master->read_master_file("w1_master_name").data, "w1_bus_master1\n");
}

TEST(KernelW1Master, AnEmptyBusSaysNotFound) {
  Served served("");
  EXPECT_EQ(served.master->read_master_file("w1_master_slaves").data, "not found.\n");
  // w1_therm makes the bulk file only once a thermometer is attached.
  for (const auto& file : served.master->master_files()) EXPECT_STRNE(file.name, "therm_bulk_read");
}

TEST(KernelW1Master, SlaveFilesHaveTheKernelsFormats) {
  Served served(kThreeDevices);
  struct Case {
    const char* slave;
    const char* file;
    // A std::string rather than a C string, because the id file is binary and holds zero bytes.
    // Its expected value is built with an explicit length of 8, or it would end at the first zero.
    std::string text;
  } cases[] = {
      {"10-000007213c5a", "w1_slave", "2a 00 4b 46 ff ff 09 10 ea : crc=ea YES\n2a 00 4b 46 ff ff 09 10 ea t=21187\n"},
      {"10-000007213c5a", "temperature", "21187\n"},
      // -10.5 at 10 bits: 0xFF58; the kernel's integer division truncates.
      {"28-02000084d9a2", "w1_slave", "58 ff 4b 46 3f ff 08 10 22 : crc=22 YES\n58 ff 4b 46 3f ff 08 10 22 t=-10500\n"},
      {"28-02000084d9a2", "resolution", "10\n"},
      {"28-02000084d9a2", "conv_time", "190\n"},
      {"10-000007213c5a", "conv_time", "750\n"},
      {"28-02000084d9a2", "ext_power", "1\n"},
      {"28-02000084d9a2", "alarms", "70 75\n"},
      {"28-02000084d9a2", "name", "28-02000084d9a2\n"},
      {"28-02000084d9a2", "id", std::string("\x28\xA2\xD9\x84\x00\x00\x02\xEA", 8)},
  };
  for (const Case& c : cases) EXPECT_EQ(served.read(c.slave, c.file), c.text) << c.slave << "/" << c.file;
}

// Time here is the master's own clock, which the read itself moves on, so the test can demand
// exact bounds without sleeping. The 10-bit device must take from 190 ms to below 220 ms.
TEST(KernelW1Master, ReadingW1SlaveConvertsAndWaitsTheResolutionsTime) {
  Served served(kThreeDevices);
  struct Case {
    const char* slave;
    pc::Nanos at_least;
  } cases[] = {{"10-000007213c5a", 750 * pc::kMillisecond}, {"28-02000084d9a2", 190 * pc::kMillisecond}};
  for (const Case& c : cases) {
    const pc::Nanos before = served.master->now();
    served.read(c.slave, "w1_slave");
    const pc::Nanos took = served.master->now() - before;
    EXPECT_GE(took, c.at_least) << c.slave;
    // Two selects and nineteen bytes on the bus besides.
    EXPECT_LT(took, c.at_least + 30 * pc::kMillisecond) << c.slave;
  }
}

// Writing resolution sets the scratchpad and the conversion's wait; the
// EEPROM takes it with eeprom_cmd's save, and a restore brings back what
// the EEPROM holds.
TEST(KernelW1Master, ResolutionIsWrittenAndSavedByItsOwnFiles) {
  Served served(kThreeDevices);
  const std::string sensor = "28-02000084d9a2";
  EXPECT_EQ(served.master->write_slave_file(sensor, "resolution", "8\n").error, EINVAL);
  EXPECT_EQ(served.master->write_slave_file(sensor, "resolution", "x\n").error, EINVAL);
  EXPECT_EQ(served.master->write_slave_file("10-000007213c5a", "resolution", "9\n").error, EINVAL);
  EXPECT_EQ(served.master->write_slave_file(sensor, "resolution", "9\n").error, 0);
  EXPECT_EQ(served.read(sensor, "resolution"), "9\n");
  EXPECT_EQ(served.read(sensor, "conv_time"), "95\n");
  EXPECT_EQ(served.read(sensor, "alarms"), "70 75\n") << "the alarms stay";
  EXPECT_EQ(served.master->write_slave_file(sensor, "eeprom_cmd", "restore\n").error, 0);
  EXPECT_EQ(served.read(sensor, "resolution"), "10\n") << "not saved: the EEPROM still holds 10 bits";
  EXPECT_EQ(served.read(sensor, "conv_time"), "190\n");
  EXPECT_EQ(served.master->write_slave_file(sensor, "resolution", "11\n").error, 0);
  EXPECT_EQ(served.master->write_slave_file(sensor, "eeprom_cmd", "save\n").error, 0);
  EXPECT_EQ(served.master->write_slave_file(sensor, "eeprom_cmd", "restore\n").error, 0);
  EXPECT_EQ(served.read(sensor, "resolution"), "11\n");
}

// conv_time 1 measures one polled conversion of each clone family and
// keeps a fifth more (its polls read a byte of slots at a time); a
// parasite-powered sensor cannot be measured.
TEST(KernelW1Master, ConvTimeMeasuresEachFamilysConversion) {
  struct Case {
    const char* lines;
    int error;
    const char* conv_time;
  } cases[] = {
      {"profile A1\n", 0, "721\n"},
      {"profile A1\nresolution 9\n", 0, "91\n"},
      {"profile E\n", 0, "27\n"},
      {"profile H\n", 0, "335\n"},
      {"profile A1\npower parasite\n", EIO, "750\n"},
  };
  for (const Case& c : cases) {
    Served served(std::string("device 28 A2 D9 84 00 00 02\n") + c.lines);
    EXPECT_EQ(served.master->write_slave_file("28-02000084d9a2", "conv_time", "1\n").error, c.error) << c.lines;
    EXPECT_EQ(served.read("28-02000084d9a2", "conv_time"), c.conv_time) << c.lines;
  }
}

TEST(KernelW1Master, AFailingCrcGivesAnEmptyReadOrNoAsTheKernelSays) {
  struct Case {
    const char* w1_line;
    std::string text;
  } cases[] = {
      {"", ""},
      {"w1 failed-read crc-no\n",
       // The retained line holds the last scratchpad that passed: none yet.
       // t= is that of the bytes just read.
       "2a 00 4b 46 ff ff 09 10 15 : crc=ea NO\n00 00 00 00 00 00 00 00 00 t=21187\n"},
  };
  for (const Case& c : cases) {
    Served served(std::string(c.w1_line) + "device 10 5A 3C 21 07 00 00\ntemperature 21.1875\nbad-crc\n");
    EXPECT_EQ(served.read("10-000007213c5a", "w1_slave"), c.text) << c.w1_line;
  }
}

TEST(KernelW1Master, ADeviceThatLeftReadsEmptyUntilTheSearchesDetachIt) {
  // Present at the first search (one reset), gone from the second reset on.
  Served served(
      "w1 search-interval 1\nw1 slave-ttl 2\n"
      "device 10 5A 3C 21 07 00 00\nabsent resets 2..\n");
  // Its scratchpad reads all 1s, whose CRC fails five times.
  EXPECT_EQ(served.read("10-000007213c5a", "w1_slave"), "");
  // With a search every second and a ttl of 2, one missed search must not drop the slave: it is
  // still listed 1.5 s after the read and gone by 2.5 s.
  served.master->catch_up(served.master->now() + 1500 * pc::kMillisecond);
  EXPECT_TRUE(served.master->has_slave("10-000007213c5a"));
  served.master->catch_up(served.master->now() + 1000 * pc::kMillisecond);
  EXPECT_FALSE(served.master->has_slave("10-000007213c5a"));
  // Once detached, the slave's file is gone and reading it is an error, unlike the empty read
  // above while the slave was still attached.
  EXPECT_EQ(served.master->read_slave_file("10-000007213c5a", "w1_slave").error, ENOENT);
  EXPECT_EQ(served.master->read_master_file("w1_master_slaves").data, "not found.\n");
}

TEST(KernelW1Master, ABulkTriggerConvertsOnceAndTheReadsThenOnlyReadTheScratchpads) {
  Served served(kThreeDevices);
  EXPECT_EQ(served.master->read_master_file("therm_bulk_read").data, "0\n");
  // Without its line end the kernel takes the text and does nothing.
  const pc::Nanos before_ignored = served.master->now();
  EXPECT_EQ(served.master->write_master_file("therm_bulk_read", "trigger").error, 0);
  // The unmoved clock shows that no conversion was run, although the write reported success.
  EXPECT_EQ(served.master->now(), before_ignored);
  const pc::Nanos before = served.master->now();
  EXPECT_EQ(served.master->write_master_file("therm_bulk_read", "trigger\n").error, 0);
  // The write itself lasts as long as the slower thermometer needs: 750 ms for the 10 family,
  // against 190 ms for the 28 at 10 bits.
  EXPECT_GE(served.master->now() - before, 750 * pc::kMillisecond);
  EXPECT_EQ(served.master->read_master_file("therm_bulk_read").data, "1\n");
  const pc::Nanos reads = served.master->now();
  EXPECT_EQ(served.read("10-000007213c5a", "temperature"), "21187\n");
  EXPECT_EQ(served.read("28-02000084d9a2", "temperature"), "-10500\n");
  // Two reads that converted again would take at least 750 + 190 = 940 ms; the bound is 60 ms.
  EXPECT_LT(served.master->now() - reads, 2 * 30 * pc::kMillisecond);
  // Reading both thermometers uses up the bulk result, so the file goes from 1 back to 0.
  EXPECT_EQ(served.master->read_master_file("therm_bulk_read").data, "0\n");
}

TEST(KernelW1Master, TheBulkFileCanBeMissingOrRefused) {
  Served missing(std::string("w1 bulk-read missing\n") + kThreeDevices);
  // Thermometers are attached here, so the file's absence comes from the w1 line and not from an
  // empty bus.
  for (const auto& file : missing.master->master_files()) EXPECT_STRNE(file.name, "therm_bulk_read");
  Served refused(std::string("w1 bulk-read refused\n") + kThreeDevices);
  EXPECT_TRUE(refused.master->refuses_writing("therm_bulk_read"));
  EXPECT_EQ(refused.master->write_master_file("therm_bulk_read", "trigger\n").error, EACCES);
}

TEST(KernelW1Master, ParasitePowerAndAStallShowInTheirFiles) {
  Served served("w1 stall 2000\ndevice 28 A2 D9 84 00 00 02\npower parasite\n");
  EXPECT_EQ(served.read("28-02000084d9a2", "ext_power"), "0\n");
  const pc::Nanos before = served.master->now();
  served.read("28-02000084d9a2", "w1_slave");
  // The device has no resolution line and converts for 750 ms; the stall adds 2000 ms.
  EXPECT_GE(served.master->now() - before, 2750 * pc::kMillisecond);
}

TEST(KernelW1Master, RemovingASlaveDetachesItAndAddingComputesItsCrc) {
  Served served(kThreeDevices);
  EXPECT_EQ(served.master->write_master_file("w1_master_remove", "10-000007213c5a\n").error, 0);
  EXPECT_FALSE(served.master->has_slave("10-000007213c5a"));
  // The slave is already detached, so a second removal finds nothing to remove.
  EXPECT_EQ(served.master->write_master_file("w1_master_remove", "10-000007213c5a\n").error, EINVAL);
  EXPECT_EQ(served.master->write_master_file("w1_master_add", "10-000007213c5a\n").error, 0);
  // The name written carries no CRC; the eighth byte, 3A, is computed from the other seven. The id
  // holds the bytes in bus order, the reverse of the name's serial.
  EXPECT_EQ(served.read("10-000007213c5a", "id"), std::string("\x10\x5A\x3C\x21\x07\x00\x00\x3A", 8));
  // A serial must be written with all its twelve digits; this one has seven and is not padded with
  // zeros.
  EXPECT_EQ(served.master->write_master_file("w1_master_add", "10-7213c5a\n").error, EINVAL);
}

TEST(KernelW1Master, BusFileW1LinesAreChecked) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"w1 bulk-read gone\n", "test.bus:1: 'gone' is neither 'missing' nor 'refused'"},
      {"w1 failed-read never\n", "test.bus:1: 'never' is neither 'empty' nor 'crc-no'"},
      {"w1 search-interval 0\n", "test.bus:1: search interval must lie from 0.001 to 86400 s"},
      {"w1 slave-ttl 0\n", "test.bus:1: slave-ttl must lie from 1 to 1000 searches"},
      {"w1 stall -1\n", "test.bus:1: stall must lie from 0 to 600000 ms"},
      {"w1 kernel 4.19\n", "test.bus:1: '4.19' is neither 'current' nor 'older'"},
      {"w1 slow 5\n", "test.bus:1: 'w1 slow' comes before any 'device'"},
      {"device 10 5A 3C 21 07 00 00\nw1 slow -1\n", "test.bus:2: slow must lie from 0 to 600000 ms"},
      {"w1\n", "test.bus:1: expected 'w1 bulk-read|failed-read|kernel|search-interval|slave-ttl|slow|stall ...'"},
  };
  for (const Case& c : cases) {
    pc::BusFile file;
    std::string error;
    EXPECT_FALSE(pc::parse_bus_text(c.text, "test.bus", file, error)) << c.text;
    EXPECT_EQ(error, c.error);
  }
}


// --- The kernel's ABI, one case a behaviour ------------------------------------

constexpr pc::Nanos kMs = pc::kMillisecond;
constexpr pc::Nanos kForever = INT64_MAX;

// One access to a file: a read (no `written`) or a write, and what it must
// give and how long it must keep the reader.
struct FileStep {
  std::string slave = {};  // empty: a file of the master's folder
  std::string file;
  std::optional<std::string> written = std::nullopt;
  int error = 0;
  // The bytes read, or the pattern they match when `pattern` is set.
  std::optional<std::string> reply = std::nullopt;
  bool pattern = false;
  pc::Nanos at_least = 0, below = kForever;
  // The read arrives this long after the last step without this began,
  // while that step may still keep its own reader.
  std::optional<pc::Nanos> arrives_after_previous = std::nullopt;
};

struct AbiCase {
  const char* name;
  std::string bus;
  std::vector<FileStep> steps;
};

void PrintTo(const AbiCase& c, std::ostream* os) { *os << c.name; }

class KernelAbi : public testing::TestWithParam<AbiCase> {};

TEST_P(KernelAbi, FilesAnswerAsTheKernelsDo) {
  Served served(GetParam().bus);
  pc::Nanos previous_start = served.master->now();
  int number = 0;
  for (const FileStep& step : GetParam().steps) {
    SCOPED_TRACE("step " + std::to_string(++number) + ": " + step.slave + "/" + step.file +
                 (step.written ? " <- " + testing::PrintToString(*step.written) : ""));
    const pc::Nanos start = served.master->now();
    const pc::Nanos at = step.arrives_after_previous ? previous_start + *step.arrives_after_previous
                                                     : pc::KernelW1Master::kNow;
    pc::FileReply reply;
    if (step.written) {
      reply = step.slave.empty() ? served.master->write_master_file(step.file, *step.written)
                                 : served.master->write_slave_file(step.slave, step.file, *step.written);
    } else {
      reply = step.slave.empty() ? served.master->read_master_file(step.file, at)
                                 : served.master->read_slave_file(step.slave, step.file, at, 8);
    }
    const pc::Nanos took = served.master->now() - start;
    EXPECT_EQ(reply.error, step.error);
    if (step.reply && step.pattern) {
      EXPECT_TRUE(std::regex_match(reply.data, std::regex(*step.reply))) << testing::PrintToString(reply.data);
    } else if (step.reply) {
      EXPECT_EQ(reply.data, *step.reply);
    }
    EXPECT_GE(took, step.at_least);
    EXPECT_LT(took, step.below);
    if (!step.arrives_after_previous) previous_start = start;
  }
}

const std::string kSensor = "28-02000084d9a2";
const std::string kSensorLine = "device 28 A2 D9 84 00 00 02\ntemperature -10.5\n";
const std::string kDs1820 = "10-000007213c5a";
const std::string kDs1820Line = "device 10 5A 3C 21 07 00 00\ntemperature 21.1875\n";

FileStep read(const std::string& slave, const std::string& file, std::optional<std::string> reply = std::nullopt) {
  return {.slave = slave, .file = file, .reply = std::move(reply)};
}
FileStep write(const std::string& slave, const std::string& file, const std::string& data, int error = 0) {
  return {.slave = slave, .file = file, .written = data, .error = error};
}
FileStep took(FileStep step, pc::Nanos at_least, pc::Nanos below) {
  step.at_least = at_least;
  step.below = below;
  return step;
}
FileStep during_previous(FileStep step) {
  step.arrives_after_previous = 100 * kMs;
  step.below = kMs;  // answered at once: no bus
  return step;
}

// What sets a thermometer's folder apart from the kernel's, by kernel.
std::string files_of(const pc::KernelW1Master& master, const std::string& slave) {
  std::string names;
  for (const auto& file : master.slave_files(slave)) names += std::string(file.name) + " ";
  return names;
}

const std::vector<AbiCase> kAbiCases = {
    {"BulkReadIsMinusOneWhileTheBulkConversionRuns",
     kDs1820Line + kSensorLine,
     {write("", "therm_bulk_read", "trigger\n"), during_previous(read("", "therm_bulk_read", "-1\n")),
      read("", "therm_bulk_read", "1\n")}},
    {"ReadingsAreEmptyAtOnceWhileTheBulkConversionRuns",
     kDs1820Line + kSensorLine,
     {write("", "therm_bulk_read", "trigger\n"), during_previous(read(kDs1820, "temperature", "")),
      during_previous(read(kSensor, "w1_slave", "")), took(read(kDs1820, "temperature", "21187\n"), 0, 30 * kMs),
      read("", "therm_bulk_read", "1\n"), took(read(kSensor, "temperature", "-10500\n"), 0, 30 * kMs),
      read("", "therm_bulk_read", "0\n")}},
    // The strong pull-up inside the write of Convert T, then w1_therm's own
    // sleep: two conversion times.
    {"AParasiteSensorTakesTwoConversionTimes",
     kSensorLine + "power parasite\n",
     {read(kSensor, "ext_power", "0\n"), took(read(kSensor, "temperature", "-10500\n"), 1500 * kMs, 1530 * kMs)}},
    {"AnExternallyPoweredSensorTakesOne",
     kSensorLine,
     {read(kSensor, "ext_power", "1\n"), took(read(kSensor, "temperature", "-10500\n"), 750 * kMs, 780 * kMs)}},
    // kstrtoint: digits and at most one line end.
    {"ResolutionTakesANumberWithOrWithoutALineEnd",
     kSensorLine,
     {write(kSensor, "resolution", "10"), read(kSensor, "resolution", "10\n"), write(kSensor, "resolution", "11\n"),
      read(kSensor, "resolution", "11\n"), write(kSensor, "resolution", "10 ", EINVAL),
      write(kSensor, "resolution", " 9", EINVAL), write(kSensor, "resolution", "9\n\n", EINVAL),
      read(kSensor, "resolution", "11\n")}},
    // 9 to 12 set the resolution, 0 copies the scratchpad to the EEPROM;
    // anything else is taken and ignored.
    {"W1SlaveTakesAResolutionOrZeroToSave",
     kSensorLine,
     {write(kSensor, "w1_slave", "9\n"), read(kSensor, "resolution", "9\n"), read(kSensor, "conv_time", "95\n"),
      write(kSensor, "w1_slave", "0\n"), write(kSensor, "resolution", "11\n"), write(kSensor, "eeprom_cmd", "restore\n"),
      read(kSensor, "resolution", "9\n"), write(kSensor, "w1_slave", "13\n"), write(kSensor, "w1_slave", "ten\n"),
      read(kSensor, "resolution", "9\n")}},
    // TL and TH in either order, held to -55..125; the resolution stays.
    {"AlarmsTakeTwoNumbers",
     kSensorLine + "resolution 10\n" + kDs1820Line,
     {write(kSensor, "alarms", "80 -10\n"), read(kSensor, "alarms", "-10 80\n"), write(kSensor, "alarms", "-60 200"),
      read(kSensor, "alarms", "-55 125\n"), write(kSensor, "alarms", "5\n", EINVAL),
      write(kSensor, "alarms", "a b\n", EINVAL), read(kSensor, "alarms", "-55 125\n"),
      read(kSensor, "resolution", "10\n"), write(kDs1820, "alarms", "20 30\n"), read(kDs1820, "alarms", "20 30\n")}},
    {"ConvTimeRefusesWhatIsNoTime",
     kSensorLine,
     {write(kSensor, "conv_time", "abc\n", EINVAL), write(kSensor, "conv_time", "-5\n", EINVAL),
      write(kSensor, "conv_time", "1000\n"), read(kSensor, "conv_time", "1000\n"),
      took(read(kSensor, "temperature", "-10500\n"), 1000 * kMs, 1030 * kMs), write(kSensor, "conv_time", "0\n"),
      read(kSensor, "conv_time", "750\n"), write(kSensor, "conv_time", "1\n"),
      {.slave = kSensor, .file = "conv_time", .reply = "[1-9][0-9]*\n", .pattern = true}}},
    // A parasite sensor's conversion cannot be polled to be measured.
    {"ConvTimeIsNotMeasuredOnAParasiteSensor",
     kSensorLine + "power parasite\n",
     {write(kSensor, "conv_time", "1\n", EIO), read(kSensor, "conv_time", "750\n")}},
    {"FeaturesRefuseUnknownBits",
     kSensorLine,
     {write(kSensor, "features", "4\n", EINVAL), write(kSensor, "features", "on\n", EINVAL),
      write(kSensor, "features", "-1\n", EINVAL), read(kSensor, "features", "0\n"), write(kSensor, "features", "3\n"),
      read(kSensor, "features", "3\n"), took(read(kSensor, "temperature", "-10500\n"), 750 * kMs, 800 * kMs)}},
    {"FeaturesDropPollingForAParasiteSensor",
     kSensorLine + "power parasite\n",
     {write(kSensor, "features", "3\n"), read(kSensor, "features", "1\n")}},
    // A power-on value, with features bit 0, is a failed conversion.
    {"FeaturesBitZeroRefusesThePowerOnValue",
     "device 28 A2 D9 84 00 00 02\ntemperature 85\nclone fixed-byte6\n",
     {read(kSensor, "temperature", "85000\n"), write(kSensor, "features", "1\n"), read(kSensor, "temperature", "")}},
    {"FailedResolutionAndAlarmsReadsPrintTheirFailure",
     kSensorLine + "bad-crc\n",
     {read(kSensor, "resolution", "-5\n"), read(kSensor, "alarms", "0 0\n")}},
    // A device no family driver takes: the core's raw file, read after a
    // reset and Match ROM; a serial number chip answers nothing to that.
    {"OtherFamiliesGetTheRawFile",
     "device 01 F3 84 0D 11 00 00\n",
     {read("01-0000110d84f3", "rw", std::string(8, '\xFF')), write("01-0000110d84f3", "rw", "\x33"),
      {.slave = "01-0000110d84f3", .file = "w1_slave", .error = ENOENT}}},
    // The DS28EA00s' places on their chain, in the order they are wired;
    // the chain commands leave their readings alone.
    {"W1SeqIsThePlaceOnTheChain",
     "device 42 D1 5B 0E 00 00 00\ntemperature 20\n" + kSensorLine +
         "device 42 07 5C 0E 00 00 00\ndevice 42 A0 5B 0E 00 00 00\n",
     {read("42-0000000e5bd1", "w1_seq", "0\n"), read("42-0000000e5ba0", "w1_seq", "2\n"),
      read("42-0000000e5c07", "w1_seq", "1\n"), read("42-0000000e5bd1", "temperature", "20000\n"),
      {.slave = kSensor, .file = "w1_seq", .error = ENOENT}}},
    {"TheMasterShowsItsPointer",
     kSensorLine,
     {{.file = "w1_master_pointer", .reply = "0x[0-9a-f]{16}\n", .pattern = true}}},
    // A sensor slow to answer is read, late.
    {"ASlowSensorIsReadLate",
     kSensorLine + "w1 slow 1500\n",
     {took(read(kSensor, "temperature", "-10500\n"), 2250 * kMs, 2280 * kMs)}},
    // Before 5.8: w1_slave alone, ten tries of convert, wait and read,
    // and the last try's bytes with NO when the CRC never held.
    {"OlderKernelReadsWithOneConversionAtFixedTime",
     "w1 kernel older\n" + kSensorLine + "resolution 9\n",
     {took(read(kSensor, "w1_slave",
                "58 ff 4b 46 1f ff 08 10 52 : crc=52 YES\n58 ff 4b 46 1f ff 08 10 52 t=-10500\n"),
           750 * kMs, 790 * kMs),
      {.slave = kSensor, .file = "temperature", .error = ENOENT},
      {.file = "therm_bulk_read", .error = ENOENT}}},
    {"OlderKernelTriesTenTimesAndSaysNo",
     "w1 kernel older\n" + kDs1820Line + "bad-crc\n",
     {took(read(kDs1820, "w1_slave", "2a 00 4b 46 ff ff 09 10 15 : crc=ea NO\n00 00 00 00 00 00 00 00 00 t=21187\n"),
           10 * 750 * kMs, 10 * 790 * kMs)}},
    {"OlderKernelNoLineKeepsTheLastGoodBytes",
     "w1 kernel older\n" + kDs1820Line + "bad-crc resets 5..\n",
     {read(kDs1820, "w1_slave", "2a 00 4b 46 ff ff 09 10 ea : crc=ea YES\n2a 00 4b 46 ff ff 09 10 ea t=21187\n"),
      read(kDs1820, "w1_slave", "2a 00 4b 46 ff ff 09 10 15 : crc=ea NO\n2a 00 4b 46 ff ff 09 10 ea t=21187\n")}},
    {"OlderKernelParasiteSensorTakesOneConversion",
     "w1 kernel older\n" + kSensorLine + "power parasite\n",
     {took(read(kSensor, "w1_slave"), 750 * kMs, 790 * kMs)}},
};

INSTANTIATE_TEST_SUITE_P(Kernel, KernelAbi, testing::ValuesIn(kAbiCases),
                         [](const testing::TestParamInfo<AbiCase>& info) { return info.param.name; });

TEST(KernelW1Master, OlderKernelsHaveW1SlaveAloneAndNoBulkFile) {
  Served older("w1 kernel older\n" + kSensorLine + "device 42 D1 5B 0E 00 00 00\ndevice 01 F3 84 0D 11 00 00\n");
  EXPECT_EQ(files_of(*older.master, kSensor), "name id w1_slave ");
  EXPECT_EQ(files_of(*older.master, "42-0000000e5bd1"), "name id w1_slave w1_seq ");
  EXPECT_EQ(files_of(*older.master, "01-0000110d84f3"), "name id rw ");
  for (const auto& file : older.master->master_files()) EXPECT_STRNE(file.name, "therm_bulk_read");
  Served current(kSensorLine);
  EXPECT_EQ(files_of(*current.master, kSensor),
            "name id w1_slave temperature ext_power alarms conv_time features eeprom_cmd resolution ");
}

// The older w1_therm lets go of the bus while an externally powered slave
// converts, so that other readers go on; a parasite one's wait keeps it.
// The current one releases it only for the second wait of a parasite one.
TEST(KernelW1Master, WaitsReleaseTheBusWhereTheKernelReleasesIt) {
  struct Case {
    std::string bus;
    std::vector<pc::Nanos> released;  // the waits made with the bus free
  } cases[] = {
      {"w1 kernel older\n" + kSensorLine, {750 * kMs}},
      {"w1 kernel older\n" + kSensorLine + "power parasite\n", {}},
      {kSensorLine, {}},
      {kSensorLine + "power parasite\n", {750 * kMs}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bus);
    Served served(c.bus);
    std::vector<pc::Nanos> released;
    served.master->set_released_wait([&](pc::Nanos until) { released.push_back(until - served.master->now()); });
    served.read(kSensor, "w1_slave");
    EXPECT_EQ(released, c.released);
  }
}

}  // namespace
