// The program on buses and disks that fail: an adapter that comes loose and
// back, devices that leave and join, noise on the echo, a device stuck low,
// a shorted line, a log file nobody can write, a full disk, and a kill in
// the middle of writing quillmar.cfg. Each run must end with the messages
// and the status that the program gives for that failure, every reading it
// prints must be the sensor's true value, and quillmar.cfg must afterwards
// be the old file or the complete new one. Under the sanitizer build every
// run is also checked for reads and writes outside a buffer and for leaks:
// such a report goes to standard error and fails the comparison.
//
// Every bus starts at 2024-03-05 14:07:00 in the time zone UTC0.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bus_runs.h"
#include "e2e_support.h"

namespace {

using quillmar::test::Files;
using quillmar::test::Invocation;

using quillmar::test::kBanner;
using quillmar::test::lines_of;
const std::string& kStart = quillmar::test::kBusStart;

// Two thermometers at fixed temperatures, and the file that lists them.
const std::string kSensorA = "device 10 5A 3C 21 07 00 00\ntemperature 21.1875\n";
const std::string kSensorB = "device 10 C8 2F 96 02 08 00\ntemperature -4.75\n";
const char kConfigAB[] =
    "TTY 1\n"
    "SENSORS 2\n"
    "ROM 0 16 90 60 33 7 0 0 58 \n"
    "ROM 1 16 200 47 150 2 8 0 131 \n";
const char kConfigA[] = "TTY 1\nSENSORS 1\nROM 0 16 90 60 33 7 0 0 58 \n";
const std::string kSensorC = "device 10 07 A1 B2 03 08 00\ntemperature 61.25\n";
const char kConfigABC[] =
    "TTY 1\n"
    "SENSORS 3\n"
    "ROM 0 16 90 60 33 7 0 0 58 \n"
    "ROM 1 16 200 47 150 2 8 0 131 \n"
    "ROM 2 16 7 161 178 3 8 0 132 \n";
// What -i stores for sensor A alone.
const char kWrittenA[] = "TTY 1\nFAIL_TIME 5\nREAD_TIME 500\nSENSORS 1\nROM 0 16 90 60 33 7 0 0 58 \n";

const char kReadingA[] = "Sensor 0 C: 21.19 F: 70.14\n";
const char kReadingB[] = "Sensor 1 C: -4.75 F: 23.45\n";

// The messages of one reading whose adapter is gone from its first reset on.
const char kNoAdapterReading[] =
    "Error initalizing OneWire device\nError issuing Read Temperature command\n"
    "Error initalizing OneWire device\nError issuing Read Scratchpad command\nError reading Scratchpad\n";
// One reading of a sensor that is not on the bus: nine bytes of 1 bits.
const char kNobodyThere[] =
    "CRC Error (63) with Scratchpad:FF FF FF FF FF FF FF FF FF  -- Skipping it\nError reading Scratchpad\n";

using quillmar::test::overrun;
using quillmar::test::repeat;
using FaultCase = quillmar::test::BusRunCase;

class FaultTest : public testing::TestWithParam<FaultCase> {};

TEST_P(FaultTest, EndsWithItsMessagesAndKeepsTheFile) { quillmar::test::expect_bus_run(GetParam()); }

const std::vector<FaultCase> kFaults = {
    // Unplugged from 10 s to 25 s of a run with a sample every 10 s: the
    // sample at 10 s fails for sensor 0, whose column stays empty; sensor 1
    // is selected once the adapter is back and gives its last conversion's
    // value, then every later sample is whole again.
    {.name = "AdapterUnpluggedAndPluggedBack",
     .args = {"-a", "-n5", "-d10", "-o2"},
     .bus = kStart + kSensorA + kSensorB + "unplugged time 10..25\n",
     .config = kConfigAB,
     .out = "0\t21.19\t-4.75\n"
     "10" + std::string(kNoAdapterReading) +
         "\tError initalizing OneWire device\nError issuing Read Temperature command\n\t-4.75\n"
         "27\t21.19\t-4.75\n37\t21.19\t-4.75\n47\t21.19\t-4.75\n",
     .err = overrun(17)},
    // A parasite-powered sensor restarts while the adapter is gone: its
    // first reading after the return shows the power-on value, and is
    // converted once more before it counts.
    {.name = "ParasiteSensorRestartedByAnUnplugGivesItsTemperature",
     .args = {"-a", "-n5", "-d10", "-o2"},
     .bus = kStart + kSensorA + "power parasite\nunplugged time 10..25\n",
     .config = kConfigA,
     .out = "0\t21.19\n10" + std::string(kNoAdapterReading) +
            "\t\n21Error initalizing OneWire device\nError issuing Read Temperature command\n\t21.19\n31\t21.19\n"
            "41\t21.19\n",
     .err = overrun(11)},
    {.name = "AdapterNeverThere",
     .args = {"-a", "-n2"},
     .bus = kStart + kSensorA + "unplugged resets 0..\n",
     .config = kConfigA,
     .out = repeat(kNoAdapterReading, 2)},
    // The second device leaves before the pass that would find it; the
    // pass finds the first one again, which is listed and stored once.
    {.name = "DeviceLeavesDuringTheSearch",
     .args = {"-s1", "-i", "-a"},
     .bus = kStart + kSensorA + kSensorB + "absent resets 2..\n",
     .out = "ROM #0 : 105A3C210700003A\n" + std::string(kReadingA),
     .config_after = kWrittenA},
    // Joining after the first pass is too late for this search.
    {.name = "DeviceJoinsDuringTheSearch",
     .args = {"-s1", "-i", "-a"},
     .bus = kStart + kSensorA + kSensorB + "absent resets 0..1\n",
     .out = "ROM #0 : 105A3C210700003A\n" + std::string(kReadingA),
     .config_after = kWrittenA},
    // Gone after its conversion (resets 3 and 4 of the first reading), back
    // for the second, which converts afresh.
    {.name = "DeviceLeavesDuringAReading",
     .args = {"-t0", "-n2"},
     .bus = kStart + kSensorA + "absent resets 3..4\n",
     .config = kConfigA,
     .out = std::string(kNobodyThere) + kReadingA},
    {.name = "DeviceLeavesBetweenSamples",
     .args = {"-a", "-n3", "-o2"},
     .bus = kStart + kSensorA + "absent resets 5..8\n",
     .config = kConfigA,
     .out = "0\t21.19\n0" + std::string(kNobodyThere) + "\t\n1\t21.19\n"},
    // A sensor that is gone keeps its column, empty, in the log and on the
    // console: the columns after it stay those of their sensors.
    {.name = "FailedReadingKeepsItsColumnInTheLog",
     .args = {"-a", "-n2", "-d2", "-o2", "-l", "day.log"},
     .bus = kStart + kSensorA + kSensorB + "absent resets 0..\n" + kSensorC,
     .config = kConfigABC,
     .out = repeat(kNobodyThere, 2),
     .logs = {{"day.log", "0\t21.19\t\t61.25\n2\t21.19\t\t61.25\n"}}},
    {.name = "FailedReadingsKeepTheirColumnsOnTheConsole",
     .args = {"-a", "-o3"},
     .bus = kStart + kSensorA + "absent resets 0..\n" + kSensorB + kSensorC + "absent resets 0..\n",
     .config = kConfigABC,
     .out = "0" + std::string(kNobodyThere) + "\t\t23.45" + kNobodyThere + "\t\n"},
    // Every read slot reads 0: each search pass gives a code of 1 bits
    // that fails its CRC, and the search gives up; nothing is stored.
    {.name = "DeviceHoldsEveryReadSlotLowDuringTheSearch",
     .args = {"-s1", "-i", "-a"},
     .bus = kStart + kSensorA + "holds-slots-low\n" + kSensorB,
     .config = kConfigAB,
     .out = "CRC Error (C9) with ROM #FF FF FF FF FF FF FF FF  -- Skipping it\n"
     "CRC Error (45) with ROM #FF FF FF FF FF FF FF 7F  -- Skipping it\n"
     "CRC Error (8F) with ROM #FF FF FF FF FF FF FF BF  -- Skipping it\n"
     "CRC Error (03) with ROM #FF FF FF FF FF FF FF 3F  -- Skipping it\n"
     "CRC Error (EA) with ROM #FF FF FF FF FF FF FF DF  -- Skipping it\n"
     "CRC Error (66) with ROM #FF FF FF FF FF FF FF 5F  -- Skipping it\n"
     "CRC Error (AC) with ROM #FF FF FF FF FF FF FF 9F  -- Skipping it\n"
     "CRC Error (20) with ROM #FF FF FF FF FF FF FF 1F  -- Skipping it\n"
     "CRC Error (54) with ROM #FF FF FF FF FF FF FF EF  -- Skipping it\n"
     "CRC Error (D8) with ROM #FF FF FF FF FF FF FF 6F  -- Skipping it\n"
     "CRC Error (12) with ROM #FF FF FF FF FF FF FF AF  -- Skipping it\n"
     "CRC Error (9E) with ROM #FF FF FF FF FF FF FF 2F  -- Skipping it\n"
     "CRC Error (77) with ROM #FF FF FF FF FF FF FF CF  -- Skipping it\n"
     "CRC Error (FB) with ROM #FF FF FF FF FF FF FF 4F  -- Skipping it\n"
     "CRC Error (31) with ROM #FF FF FF FF FF FF FF 8F  -- Skipping it\n"
     "CRC Error (BD) with ROM #FF FF FF FF FF FF FF 0F  -- Skipping it\n"
     "Too many CRC Errors, giving up the search\n"
     "Error Searching for ROMs\n"},
    // Nine zero bytes pass the CRC check but hold no temperature, for the
    // stuck device and for the sound one beside it alike.
    {.name = "DeviceHoldsEveryReadSlotLowDuringReadings",
     .args = {"-a"},
     .bus = kStart + kSensorA + "holds-slots-low\n" + kSensorB,
     .config = kConfigAB,
     .out = repeat("Count Per C is 0 in Scratchpad -- Skipping it\nError reading Scratchpad\n", 2)},
    // A line held low answers the reset with a break and then echoes
    // nothing: the search finds nobody.
    {.name = "ShortedBusSearch",
     .args = {"-s1", "-i", "-a"},
     .bus = kStart + kSensorA + "short resets 0..\n",
     .config = kConfigA,
     .out = "Error Searching for ROMs\n"},
    {.name = "ShortedBusReadings",
     .args = {"-a", "-n2"},
     .bus = kStart + kSensorA + "short resets 0..\n",
     .config = kConfigA,
     .out = "Error issuing Match ROM command\nError issuing Read Temperature command\n"
     "Error initalizing OneWire device\nError issuing Read Scratchpad command\nError reading Scratchpad\n" +
         std::string(kNoAdapterReading)},
    // A reading goes on with its command after a selection whose reset
    // failed; the command goes out as slots, not at the reset's speed,
    // where its 0 bits would be resets that end the short early and whose
    // presence pulses the next frames would cut into.
    {.name = "ShortedForAWhile",
     .args = {"-a", "-n4"},
     .bus = kStart + kSensorA + "short resets 5..8\n",
     .config = kConfigA,
     .out = std::string(kReadingA) +
         "Error issuing Match ROM command\nError issuing Read Temperature command\n"
         "Error initalizing OneWire device\nError issuing Read Scratchpad command\nError reading Scratchpad\n" +
         kNoAdapterReading + kReadingA},
};

INSTANTIATE_TEST_SUITE_P(Bus, FaultTest, testing::ValuesIn(kFaults),
                         [](const testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

// --- Noise on the echo -------------------------------------------------------

// Three sensors at fixed temperatures and a serial number chip, with noise
// on every echo bit. Whatever the noise does, every line is a true reading
// or one of the messages of a failed one, and a discovery stores true
// codes only.
const std::string kNoisyDevices = kSensorA + kSensorB + kSensorC + "device 01 F3 84 0D 11 00 00\n";

bool is_failure_message(const std::string& line) {
  static const char* const kMessages[] = {
      "Error initalizing OneWire device", "Error issuing Match ROM command",
      "Error issuing Read Temperature command", "Error issuing Read Scratchpad command",
      "Error reading Scratchpad", "Error Searching for ROMs",
      "Too many CRC Errors, giving up the search", "Count Per C is 0 in Scratchpad -- Skipping it"};
  for (const char* message : kMessages)
    if (line == message) return true;
  // The CRC lines carry what was received, which noise makes anything.
  const std::string suffix = "  -- Skipping it";
  const bool skipped = line.size() > suffix.size() && line.compare(line.size() - suffix.size(), suffix.size(), suffix) == 0;
  return skipped && (line.rfind("CRC Error (", 0) == 0);
}

TEST(Noise, ReadingsAreTrueOrReportedAsFailed) {
  const std::set<std::string> kTrue = {"Sensor 0 C: 21.19 F: 70.14", "Sensor 1 C: -4.75 F: 23.45",
                                       "Sensor 2 C: 61.25 F: 142.25"};
  struct Rate {
    const char* rate;
    int at_least_true;  // of the 60 readings
  };
  for (const Rate& r : {Rate{"0.0001", 55}, Rate{"0.001", 48}, Rate{"0.003", 38}, Rate{"0.01", 20}}) {
    for (const char* seed : {"1", "2", "3"}) {
      SCOPED_TRACE(std::string("rate ") + r.rate + " seed " + seed);
      Invocation call;
      call.args = {"-a", "-n20"};
      call.env = {{"QUILLMAR_COM1", "sim:test.bus"}, {"TZ", "UTC0"}};
      const std::string bus = kStart + kNoisyDevices + "noise " + r.rate + " seed " + seed + "\n";
      const quillmar::test::Run run = quillmar::test::run(call, {{"test.bus", bus}, {"quillmar.cfg", kConfigABC}});
      EXPECT_FALSE(run.timed_out);
      EXPECT_EQ(run.status, 0);
      EXPECT_EQ(run.err, "");
      ASSERT_EQ(run.out.compare(0, sizeof kBanner - 1, kBanner), 0);
      int true_readings = 0;
      for (const std::string& line : lines_of(run.out.substr(sizeof kBanner - 1))) {
        if (kTrue.count(line)) {
          ++true_readings;
        } else {
          EXPECT_TRUE(is_failure_message(line)) << "neither a true reading nor a failure: " << line;
        }
      }
      EXPECT_GE(true_readings, r.at_least_true);
      EXPECT_EQ(run.file("quillmar.cfg"), std::string(kConfigABC));
    }
  }
}

TEST(Noise, DiscoveryStoresTrueCodesOnly) {
  const std::set<std::string> kCodes = {"105A3C210700003A", "10C82F9602080083", "1007A1B203080084"};
  const std::set<std::string> kRomLines = {"ROM 0 16 90 60 33 7 0 0 58 ", "ROM 1 16 200 47 150 2 8 0 131 ",
                                           "ROM 2 16 7 161 178 3 8 0 132 ", "ROM 0 16 200 47 150 2 8 0 131 ",
                                           "ROM 0 16 7 161 178 3 8 0 132 ", "ROM 1 16 7 161 178 3 8 0 132 ",
                                           "ROM 1 16 90 60 33 7 0 0 58 ",  "ROM 2 16 90 60 33 7 0 0 58 ",
                                           "ROM 2 16 200 47 150 2 8 0 131 "};
  int complete = 0;
  for (const char* rate : {"0.0001", "0.001", "0.01"}) {
    for (const char* seed : {"1", "2", "3", "4", "5"}) {
      SCOPED_TRACE(std::string("rate ") + rate + " seed " + seed);
      Invocation call;
      call.args = {"-s1", "-i"};
      call.env = {{"QUILLMAR_COM1", "sim:test.bus"}, {"TZ", "UTC0"}};
      const std::string bus = kStart + kNoisyDevices + "noise " + rate + " seed " + seed + "\n";
      const quillmar::test::Run run = quillmar::test::run(call, {{"test.bus", bus}, {"quillmar.cfg", kConfigA}});
      EXPECT_FALSE(run.timed_out);
      EXPECT_EQ(run.status, 0);
      EXPECT_EQ(run.err, "");
      std::set<std::string> listed;
      for (const std::string& line : lines_of(run.out.substr(sizeof kBanner - 1))) {
        if (line.rfind("ROM #", 0) == 0) {
          const std::string code = line.substr(line.find(" : ") + 3);
          EXPECT_TRUE(kCodes.count(code)) << "not a device on the bus: " << line;
          EXPECT_TRUE(listed.insert(code).second) << "listed twice: " << line;
        } else {
          EXPECT_TRUE(is_failure_message(line)) << line;
        }
      }
      const std::string config = *run.file("quillmar.cfg");
      if (listed.empty()) {
        EXPECT_EQ(config, kConfigA) << "nothing found, nothing stored";
        continue;
      }
      // The codes just listed, and only they, are stored.
      const std::vector<std::string> stored = lines_of(config);
      ASSERT_EQ(stored.size(), 4 + listed.size()) << config;
      EXPECT_EQ(stored[3], "SENSORS " + std::to_string(listed.size()));
      for (size_t i = 4; i < stored.size(); ++i) EXPECT_TRUE(kRomLines.count(stored[i])) << stored[i];
      if (listed.size() == 3) ++complete;
    }
  }
  EXPECT_GE(complete, 8) << "low noise should not stop most searches";
}

// --- The log file ------------------------------------------------------------

struct LogCase {
  const char* name;
  std::string path;
  const char* cause;
};

TEST(LogFile, FolderThatCannotBeWrittenIsReportedForEveryText) {
  // /proc takes no new files, not even from root.
  std::vector<LogCase> cases = {{"ProcFolder", "/proc/quillmar-day.log", "No such file or directory"}};
  if (geteuid() != 0) cases.push_back({"ReadOnlyFolder", "locked/day.log", "Permission denied"});
  for (const LogCase& c : cases) {
    SCOPED_TRACE(c.name);
    quillmar::test::Folder folder({{"test.bus", kStart + kSensorA}, {"quillmar.cfg", kConfigA}});
    const std::string locked = folder.path() + "/locked";
    ASSERT_EQ(mkdir(locked.c_str(), 0555), 0);
    Invocation call;
    call.args = {"-t0", "-v", "-n2", "-o2", "-l", c.path};
    call.env = {{"QUILLMAR_COM1", "sim:test.bus"}, {"TZ", "UTC0"}};
    const quillmar::test::Outcome run = folder.run(call);
    SCOPED_TRACE(run.describe());
    // Per sample: the elapsed seconds, the reading, seven verbose lines and
    // the line end, each reported on its own.
    EXPECT_EQ(run.out, kBanner + repeat("Error opening logfile: " + c.path + "\n", 2 * 10));
    // The cause, which the console's line never gives, once.
    EXPECT_EQ(run.err, "quillmar: the log file " + c.path + " cannot be opened: " + c.cause +
                           "; its texts are lost until it can\n");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(folder.read("quillmar.cfg"), std::string(kConfigA));
    chmod(locked.c_str(), 0755);
  }
}

// --- A full disk and a kill ---------------------------------------------------

// Runs the program with files limited to `blocks` of 512 bytes. With
// `survive` the program gets an error from the write that would pass the
// limit, as on a full disk; without it the kernel kills the program at that
// write, in the middle of what it was writing.
quillmar::test::Outcome run_limited(const quillmar::test::Folder& folder, int blocks, bool survive,
                                  const std::vector<std::string>& args) {
  Invocation call;
  call.program = "/bin/sh";
  call.args = {"-c",
               std::string(survive ? "trap '' XFSZ; " : "") + "ulimit -f " + std::to_string(blocks) +
                   " && exec \"$0\" \"$@\"",
               QUILLMAR_BINARY};
  call.args.insert(call.args.end(), args.begin(), args.end());
  call.env = {{"QUILLMAR_COM1", "sim:test.bus"}, {"TZ", "UTC0"}};
  return folder.run(call);
}

// Forty thermometers, A and B among them: the file that -i writes for them
// is about 1.4 kB, written in several pieces.
std::string forty_sensors() {
  std::string bus = kStart + kSensorA + kSensorB;
  for (int i = 0; i < 38; ++i) {
    char line[80];
    snprintf(line, sizeof line, "device 10 %02X 00 00 00 00 01\n", i);
    bus += line;
  }
  return bus;
}

size_t count_of(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// A configuration file that does not fit: the old file stays whole, nothing
// is left beside it, standard error says that the list was not stored, and
// the run goes on with the sensors just found.
// What a full disk gives here: the file-size limit stands for it.
const char kNotStoredFileTooLarge[] =
    "quillmar: the sensor list was not stored in quillmar.cfg: writing it failed (File too large)\n";

TEST(FullDisk, ConfigurationFileKeepsTheOldOneAndTheRunGoesOn) {
  const std::string old_file = std::string(kConfigAB) + repeat("FAIL_TIME 5\n", 60);
  {
    SCOPED_TRACE("no room at all");
    quillmar::test::Folder folder({{"test.bus", kStart + kSensorA + kSensorB}, {"quillmar.cfg", old_file}});
    const quillmar::test::Outcome run = run_limited(folder, 0, true, {"-s1", "-i", "-a"});
    SCOPED_TRACE(run.describe());
    EXPECT_EQ(run.out, std::string(kBanner) + "ROM #0 : 105A3C210700003A\nROM #1 : 10C82F9602080083\n" + kReadingA +
                           kReadingB);
    EXPECT_EQ(run.err, kNotStoredFileTooLarge);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(folder.read("quillmar.cfg"), old_file);
    EXPECT_EQ(folder.names(), (std::vector<std::string>{"quillmar.cfg", "test.bus"})) << "a piece was left behind";
  }
  {
    SCOPED_TRACE("room for a third of the new file");
    quillmar::test::Folder folder({{"test.bus", forty_sensors()}, {"quillmar.cfg", old_file}});
    const quillmar::test::Outcome run = run_limited(folder, 1, true, {"-s1", "-i", "-a"});
    SCOPED_TRACE(run.describe());
    EXPECT_EQ(count_of(run.out, "ROM #"), 40u);
    EXPECT_EQ(count_of(run.out, " C: 25.00 F: 77.00\n"), 38u);
    EXPECT_EQ(count_of(run.out, " C: 21.19 F: 70.14\n") + count_of(run.out, " C: -4.75 F: 23.45\n"), 2u);
    EXPECT_EQ(count_of(run.out, "Error"), 0u);
    EXPECT_EQ(run.err, kNotStoredFileTooLarge);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(folder.read("quillmar.cfg"), old_file);
    EXPECT_EQ(folder.names(), (std::vector<std::string>{"quillmar.cfg", "test.bus"})) << "a piece was left behind";
  }
}

// A search that fails after two devices with no room for the file: the old
// list stays, so nothing claims that the file holds the two.
TEST(FullDisk, FailedSearchWhoseListCannotBeStoredSaysOnlyThat) {
  quillmar::test::Folder folder(
      {{"test.bus", kStart + "unplugged resets 3..\n" + kSensorA + kSensorB}, {"quillmar.cfg", kConfigAB}});
  const quillmar::test::Outcome run = run_limited(folder, 0, true, {"-s1", "-i"});
  SCOPED_TRACE(run.describe());
  EXPECT_EQ(run.out, std::string(kBanner) + "Error initalizing OneWire device\nError Searching for ROMs\n" +
                         "ROM #0 : 105A3C210700003A\nROM #1 : 10C82F9602080083\n");
  EXPECT_EQ(run.err, kNotStoredFileTooLarge);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(folder.read("quillmar.cfg"), std::string(kConfigAB));
}

TEST(FullDisk, LogFileReportsEveryRowItCannotTakeAndKeepsWholeRows) {
  const std::string old_log = std::string(1000, '#') + "\n";  // 1001 of the 1024 bytes
  quillmar::test::Folder folder({{"test.bus", kStart + kSensorA + kSensorB}, {"quillmar.cfg", kConfigAB},
                               {"day.log", old_log}});
  const quillmar::test::Outcome run = run_limited(folder, 2, true, {"-a", "-n3", "-d5", "-o2", "-l", "day.log"});
  SCOPED_TRACE(run.describe());
  // Sample 0 fits (14 bytes). Of the rows of samples 5 and 10 only 9 bytes
  // would: neither is in the file, not a piece of it and no line end alone.
  EXPECT_EQ(run.out, kBanner + repeat("Error writing logfile: day.log\n", 2));
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(folder.read("day.log"), old_log + "0\t21.19\t-4.75\n");
  EXPECT_EQ(folder.read("quillmar.cfg"), std::string(kConfigAB));
}

// Two runs that log to one file at the same time: every row in it is one
// run's whole row.
TEST(LogFile, TwoRunsLoggingToOneFileDoNotMixTheirRows) {
  constexpr int kSamples = 300;
  quillmar::test::Folder shared;
  const std::string log = shared.path() + "/day.log";
  struct LoggingRun {
    std::string bus;
    std::string config;
  };
  const std::vector<LoggingRun> runs = {{kSensorA, kConfigA},
                                        {kSensorB, "TTY 1\nSENSORS 1\nROM 0 16 200 47 150 2 8 0 131 \n"}};
  std::vector<std::unique_ptr<quillmar::test::Folder>> folders;
  std::vector<std::thread> threads;
  std::vector<quillmar::test::Outcome> outcomes(runs.size());
  for (size_t i = 0; i < runs.size(); ++i) {
    folders.push_back(std::make_unique<quillmar::test::Folder>(
        Files{{"test.bus", kStart + runs[i].bus}, {"quillmar.cfg", runs[i].config}}));
    threads.emplace_back([&, i] {
      Invocation call;
      call.args = {"-t0", "-o2", "-n" + std::to_string(kSamples), "-l", log};
      call.env = {{"QUILLMAR_COM1", "sim:test.bus"}, {"TZ", "UTC0"}};
      outcomes[i] = folders[i]->run(call);
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (const quillmar::test::Outcome& run : outcomes) EXPECT_EQ(run.out, kBanner) << run.describe();

  std::map<std::string, int> rows_of;  // by the reading of its run
  int rows = 0;
  for (const std::string& line : lines_of(*shared.read("day.log"))) {
    ++rows;
    const size_t tab = line.find('\t');
    ASSERT_NE(tab, std::string::npos) << line;
    ASSERT_GT(tab, 0u) << line;
    ASSERT_EQ(line.find_first_not_of("0123456789"), tab) << line;
    ++rows_of[line.substr(tab)];
  }
  EXPECT_EQ(rows, 2 * kSamples);
  EXPECT_EQ(rows_of["\t21.19"], kSamples);
  EXPECT_EQ(rows_of["\t-4.75"], kSamples);
}

TEST(Killed, WhileWritingTheConfigurationFileLeavesTheOldOneWhole) {
  for (int blocks : {0, 1, 2}) {
    SCOPED_TRACE(blocks);
    quillmar::test::Folder folder({{"test.bus", forty_sensors()}, {"quillmar.cfg", kConfigAB}});
    const quillmar::test::Outcome run = run_limited(folder, blocks, false, {"-s1", "-i", "-a"});
    SCOPED_TRACE(run.describe());
    EXPECT_EQ(run.signal, SIGXFSZ) << "killed at the write that passes the limit";
    EXPECT_EQ(folder.read("quillmar.cfg"), std::string(kConfigAB));
    // The piece of the new file that was under way is all that is left
    // beside it, and it is not what the next run reads.
    std::vector<std::string> names = folder.names();
    EXPECT_EQ(names.size(), 3u);
    for (const std::string& name : names) {
      if (name == "quillmar.cfg" || name == "test.bus") continue;
      EXPECT_EQ(name.rfind("quillmar.cfg.writing-", 0), 0u) << name;
      EXPECT_LE(folder.read(name)->size(), 512u * blocks);
    }

    Invocation next;
    next.args = {"-a"};
    next.env = {{"QUILLMAR_COM1", "sim:test.bus"}, {"TZ", "UTC0"}};
    const quillmar::test::Outcome after = folder.run(next);
    EXPECT_EQ(after.out, std::string(kBanner) + kReadingA + kReadingB);
    EXPECT_EQ(after.status, 0);

    // The next -i takes the piece for what it is, left by a writer that is
    // gone, and removes it.
    next.args = {"-s1", "-i"};
    const quillmar::test::Outcome stored = folder.run(next);
    EXPECT_EQ(stored.err, "");
    EXPECT_EQ(count_of(stored.out, "ROM #"), 40u);
    EXPECT_EQ(folder.names(), (std::vector<std::string>{"quillmar.cfg", "test.bus"}));
  }
}

}  // namespace
