// The kernel's w1 masters end to end: the program reads a simulated kernel
// tree (quillmar-bus --w1, mounted through FUSE) as it would read
// /sys/bus/w1/devices/w1_bus_master1. A bus read through the tree gives the
// standard output that the same bus gives through the emulated serial
// adapter; what only the kernel can answer (a missing or refused bulk
// file, an empty read, crc NO, a folder that went) has its own words on
// standard error. Without FUSE these tests skip, and fail where
// QUILLMAR_REQUIRE_SERVERS says the machine has it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/expected_texts.h"
#include "support/network_servers.h"
#include "e2e_support.h"
#include "w1_tree.h"

namespace {

using quillmar::test::Files;
using quillmar::test::Folder;
using quillmar::test::Invocation;
using quillmar::test::whole_file;
using quillmar::test::kBanner;
using quillmar::test::Outcome;

Outcome run_in(const Folder& folder, const std::vector<std::string>& args, const std::string& port) {
  Invocation call;
  call.args = args;
  call.env = {{"QUILLMAR_COM1", port}, {"TZ", "UTC0"}};
  return folder.run(call);
}

// A log in format 1 has a time stamp per line, from the clock of the run.
std::string without_time_stamps(const std::string& log) {
  std::string lines;
  size_t at = 0;
  while (at < log.size()) {
    size_t end = log.find('\n', at);
    if (end == std::string::npos) end = log.size();
    std::string line = log.substr(at, end - at);
    if (line.size() > 16 && line[3] == ' ' && line[6] == ' ' && line[9] == ':') line = line.substr(16);
    lines += line + "\n";
    at = end + 1;
  }
  return lines;
}

// Standard error less the warnings that a sample overran its delay: the
// emulated PC's bus time is not the tree's.
std::string without_overruns(const std::string& err) {
  std::string kept;
  size_t at = 0;
  while (at < err.size()) {
    size_t end = err.find('\n', at);
    if (end == std::string::npos) end = err.size() - 1;
    const std::string line = err.substr(at, end + 1 - at);
    if (line.rfind("Warning: delay (-d) is less than", 0) != 0) kept += line;
    at = end + 1;
  }
  return kept;
}

const std::string kBusStart = "start 2024-03-05 14:07:00\n";
const std::string kDemoBus = whole_file(quillmar::test::source_path("examples/demo.bus"));
const std::string kPresentDayBus = whole_file(quillmar::test::source_path("examples/present-day/present-day.bus"));
const std::string kEveryFamily = "TTY 1\nFAMILIES 16 40 34 59 66\n";

// Runs one after the other in one folder, through the emulated serial
// adapter and through the tree of the same bus.
struct SameAsSerial {
  const char* name;
  std::string bus;
  Files files;  // before the first run
  std::vector<std::vector<std::string>> runs;
  std::vector<std::string> logs = {};  // files to compare afterwards
  bool same_err = true;                // standard error too (runs without timing lines)
};

void PrintTo(const SameAsSerial& c, std::ostream* os) { *os << c.name; }

class W1TreeSameAsSerial : public testing::TestWithParam<SameAsSerial> {};

TEST_P(W1TreeSameAsSerial, StandardOutputAndFilesMatch) {
  const SameAsSerial& c = GetParam();
  QUILLMAR_START_W1_TREE(tree, c.bus);
  Files serial_files = c.files;
  serial_files["test.bus"] = c.bus;
  Folder serial(serial_files);
  Files kernel_files = c.files;
  kernel_files["test.bus"] = c.bus;
  Folder kernel(kernel_files);
  for (const std::vector<std::string>& args : c.runs) {
    std::string words;
    for (const std::string& word : args) words += word + " ";
    SCOPED_TRACE(words);
    const Outcome through_serial = run_in(serial, args, "sim:test.bus");
    const Outcome through_kernel = run_in(kernel, args, "w1:" + tree.master());
    EXPECT_EQ(through_kernel.out, through_serial.out) << through_kernel.describe();
    EXPECT_EQ(through_kernel.status, through_serial.status);
    if (c.same_err) {
      EXPECT_EQ(without_overruns(through_kernel.err), without_overruns(through_serial.err));
    }
  }
  EXPECT_EQ(kernel.read("quillmar.cfg"), serial.read("quillmar.cfg"));
  for (const std::string& log : c.logs) {
    ASSERT_TRUE(kernel.read(log).has_value()) << log;
    EXPECT_EQ(without_time_stamps(*kernel.read(log)), without_time_stamps(serial.read(log).value_or(""))) << log;
  }
}

// Buses whose devices all have their own supply, for whole-bus conversions.
const std::string kExternalBus = kBusStart +
                                 "device 10 5A 3C 21 07 00 00\ntemperature 21.1875\n"
                                 "device 28 A2 D9 84 00 00 02\ntemperature 22.4375\n"
                                 "device 28 9C 05 71 0B 00 00\nresolution 9\ntemperature 60.6875\n"
                                 "device 22 4B 1C 3A 00 00 05\nresolution 11\ntemperature -19.875\n"
                                 "device 3B 12 88 40 1A 00 00 MAX31850\ntemperature 231.75\n"
                                 "device 01 F3 84 0D 11 00 00\n";

INSTANTIATE_TEST_SUITE_P(
    Buses, W1TreeSameAsSerial,
    testing::Values(
        // Without a FAMILIES line a kernel master keeps every family, a
        // passive adapter the DS1820 alone: the line makes them the same.
        SameAsSerial{"DemoBusEveryFormatAndVerbose",
                     kDemoBus,
                     {{"quillmar.cfg", "FAMILIES 16\n"}},
                     {{"-s1", "-i"}, {"-a", "-v"}, {"-a", "-o2", "-v"}, {"-a", "-o3"}, {"-t", "1"}, {"-t", "7"},
                      {"-a", "-n2", "-v"}}},
        SameAsSerial{"LogFilesInEachFormat",
                     kDemoBus,
                     {{"quillmar.cfg", "FAMILIES 16\n"}},
                     {{"-s1", "-i"}, {"-a", "-v", "-l", "day.log"}, {"-a", "-o2", "-l", "day.tsv"},
                      {"-a", "-o3", "-v", "-l", "day-f.tsv"}},
                     {"day.log", "day.tsv", "day-f.tsv"}},
        SameAsSerial{"EveryReadableFamily",
                     kPresentDayBus,
                     {{"quillmar.cfg", kEveryFamily}},
                     {{"-i"}, {"-a", "-v"}, {"-a", "-o2"}, {"-t", "4", "-o3"}}},
        SameAsSerial{"FamiliesPassedOverAreNamed", kPresentDayBus, {{"quillmar.cfg", "FAMILIES 16\n"}},
                     {{"-s1", "-i"}, {"-a"}}},
        SameAsSerial{"ConvertAllOnExternalSupply",
                     kExternalBus,
                     {{"quillmar.cfg", kEveryFamily + "CONVERT_ALL 1\n"}},
                     {{"-i"}, {"-a", "-v"}, {"-a", "-o2"}, {"-a", "-n2", "-v"}}},
        SameAsSerial{"ConvertAllBesideAParasiteDevice",
                     kPresentDayBus,
                     {{"quillmar.cfg", kEveryFamily + "CONVERT_ALL 1\n"}},
                     {{"-i"}, {"-a", "-v"}}},
        // RESOLUTION through the kernel's resolution file and EEPROM command:
        // the same lines on standard error, the same readings after them.
        SameAsSerial{"ResolutionOfEveryFamily",
                     kPresentDayBus,
                     {{"quillmar.cfg", kEveryFamily + "RESOLUTION 3B7E302C000000CF 9\nRESOLUTION 3B1288401A0000A2 9\n"
                                       "RESOLUTION 224B1C3A00000529 10\nRESOLUTION 42D15B0E000000BE 12\n"
                                       "RESOLUTION 2817B3400A00004B 9\nRESOLUTION 286164120D2F014C 9\n"}},
                     // One run that reads: the kernel's sensors keep their EEPROM from
                     // run to run, the emulated bus of each run starts from its file.
                     {{"-i"}, {"-a", "-o2", "-n2", "-d5"}}},
        SameAsSerial{"EmptyBus", kBusStart, {}, {{"-s1", "-i"}, {"-a"}}, {}, false}),
    [](const testing::TestParamInfo<SameAsSerial>& info) { return info.param.name; });

// The block a Raspberry Pi user types, in a folder without quillmar.cfg:
// -s1 -i, then -a. A kernel master keeps every family unless a FAMILIES
// line says otherwise, so the DS18B20s are listed, stored and read as a
// passive adapter does with every family named.
TEST(W1Defaults, EveryFamilyIsListedAndReadWithoutAHandWrittenLine) {
  QUILLMAR_START_W1_TREE(tree, kPresentDayBus);
  Folder serial(Files{{"quillmar.cfg", "FAMILIES 16 40 34 59 66\n"}, {"test.bus", kPresentDayBus}});
  Folder kernel(Files{});
  for (const std::vector<std::string>& args : {std::vector<std::string>{"-s1", "-i"}, {"-a"}}) {
    SCOPED_TRACE(args.back());
    const Outcome through_serial = run_in(serial, args, "sim:test.bus");
    const Outcome through_kernel = run_in(kernel, args, "w1:" + tree.master());
    EXPECT_EQ(through_kernel.out, through_serial.out) << through_kernel.describe();
    EXPECT_EQ(through_kernel.err.find("Note: the search passed over"), std::string::npos) << through_kernel.err;
  }
  EXPECT_EQ(kernel.read("quillmar.cfg"), serial.read("quillmar.cfg"));
  EXPECT_NE(kernel.read("quillmar.cfg").value_or("").find("FAMILIES 16 40 34 59 66\n"), std::string::npos);
  EXPECT_NE(kernel.read("quillmar.cfg").value_or("").find(" 40 "), std::string::npos) << "no DS18B20 stored";
}

// What only the kernel's side can answer, with the words it gets.
struct KernelAnswer {
  const char* name;
  std::string bus;
  std::string config;                 // quillmar.cfg before -i
  std::vector<std::string> args;      // the run after -i
  std::string out;                    // after the banner
  std::string err;                    // MASTER stands for the master folder
  std::string remove = "";            // written to w1_master_remove after -i
};

void PrintTo(const KernelAnswer& c, std::ostream* os) { *os << c.name; }

class W1TreeKernelAnswers : public testing::TestWithParam<KernelAnswer> {};

std::string with_master(std::string text, const std::string& master) {
  for (size_t at; (at = text.find("MASTER")) != std::string::npos;) text.replace(at, 6, master);
  return text;
}

TEST_P(W1TreeKernelAnswers, FailedReadingsSayWhatTheKernelAnswered) {
  const KernelAnswer& c = GetParam();
  QUILLMAR_START_W1_TREE(tree, c.bus);
  Folder folder(Files{{"quillmar.cfg", c.config}});
  const Outcome found = run_in(folder, {"-i"}, "w1:" + tree.master());
  ASSERT_EQ(found.status, 0) << found.describe();
  if (!c.remove.empty()) std::ofstream(tree.master() + "/w1_master_remove") << c.remove;
  const Outcome run = run_in(folder, c.args, "w1:" + tree.master());
  EXPECT_EQ(run.out, kBanner + c.out) << run.describe();
  EXPECT_EQ(run.err, with_master(c.err, tree.master()));
  EXPECT_EQ(run.status, 0);
}

// Two DS18B20s on their own supply; the kernel's search of two devices and
// its reads of their resolutions when it attaches them take resets 1 to 4.
const std::string kTwoSensors =
    "device 28 A2 D9 84 00 00 02\ntemperature 22.4375\n"
    "device 28 9C 05 71 0B 00 00\nresolution 9\ntemperature 60.6875\n";
const std::string kBothRead = "Sensor 0 C: 22.44 F: 72.39\nSensor 1 C: 60.50 F: 140.90\n";
const std::string kNotConvertingAtOnce = "; CONVERT_ALL 1 converts one sensor at a time here\n";

INSTANTIATE_TEST_SUITE_P(
    Answers, W1TreeKernelAnswers,
    testing::Values(
        KernelAnswer{"ConvertAllWithTheBulkFile", kTwoSensors, kEveryFamily + "CONVERT_ALL 1\n", {"-a", "-n2"},
                     kBothRead + kBothRead, ""},
        KernelAnswer{"ConvertAllWithoutTheBulkFile", "w1 bulk-read missing\n" + kTwoSensors,
                     kEveryFamily + "CONVERT_ALL 1\n", {"-a", "-n2"}, kBothRead + kBothRead,
                     "quillmar: COM1: MASTER has no therm_bulk_read (of the masters of a DS2482-800, or of several "
                     "adapters, only one has it)" + kNotConvertingAtOnce},
        KernelAnswer{"ConvertAllRefused", "w1 bulk-read refused\n" + kTwoSensors, kEveryFamily + "CONVERT_ALL 1\n",
                     {"-a", "-n2"}, kBothRead + kBothRead,
                     "quillmar: COM1: writing MASTER/therm_bulk_read is refused (Permission denied; the kernel lets "
                     "only root write it)" + kNotConvertingAtOnce},
        KernelAnswer{"ASensorThatLeftReadsEmpty", kTwoSensors + "absent resets 5..\n", kEveryFamily, {"-a", "-o2"},
                     "0\t22.44Error reading byte 0 of scratchpad\nError reading Scratchpad\n\t\n",
                     "quillmar: COM1: sensor 28-00000b71059c: w1_slave read empty: the kernel gave up on it (its "
                     "scratchpad failed the CRC on every try, or it did not answer)\n"},
        KernelAnswer{"ASensorTheKernelDetached", kTwoSensors, kEveryFamily, {"-a"},
                     // Its ext_power went with its folder.
                     "Sensor 0 C: 22.44 F: 72.39\nError reading Power Status\nError reading byte 0 of scratchpad\n"
                     "Error reading Scratchpad\n",
                     "quillmar: COM1: sensor 28-00000b71059c is gone: MASTER has no folder 28-00000b71059c (the "
                     "kernel removes a device that its searches no longer find)\n",
                     "28-00000b71059c\n"},
        KernelAnswer{"CrcFailuresReadEmpty", "device 10 5A 3C 21 07 00 00\nbad-crc\n", "TTY 1\n", {"-a"},
                     "Error reading byte 0 of scratchpad\nError reading Scratchpad\n",
                     "quillmar: COM1: sensor 10-000007213c5a: w1_slave read empty: the kernel gave up on it (its "
                     "scratchpad failed the CRC on every try, or it did not answer)\n"},
        KernelAnswer{"CrcFailuresWithCrcNo", "w1 failed-read crc-no\ndevice 10 5A 3C 21 07 00 00\nbad-crc\n",
                     "TTY 1\n", {"-a"},
                     "CRC Error (35) with Scratchpad:32 00 4B 46 FF FF 0C 10 94  -- Skipping it\n"
                     "Error reading Scratchpad\n",
                     "quillmar: COM1: sensor 10-000007213c5a: every read of its scratchpad by the kernel failed the "
                     "CRC (w1_slave: crc=6b NO)\n"}),
    [](const testing::TestParamInfo<KernelAnswer>& info) { return info.param.name; });

// A port that is no master folder fails as a port that cannot be set up.
// The kernel's sensors keep the resolution in their EEPROM: the next run
// finds it set and writes nothing.
TEST(W1Resolution, IsStoredOnceAndFoundSetByTheNextRun) {
  QUILLMAR_START_W1_TREE(tree, kPresentDayBus);
  Folder folder({{"quillmar.cfg", kEveryFamily + "RESOLUTION 2817B3400A00004B 9\nRESOLUTION 28A2D984000002EA 10\n"}});
  ASSERT_EQ(run_in(folder, {"-i"}, "w1:" + tree.master()).status, 0);
  const Outcome first = run_in(folder, {"-a", "-o2"}, "w1:" + tree.master());
  EXPECT_EQ(without_overruns(first.err),
            "quillmar: sensor 4 (2817B3400A00004B): resolution set from 10 to 9 bits and stored in its EEPROM\n"
            "quillmar: sensor 6 (28A2D984000002EA): resolution set from 12 to 10 bits and stored in its EEPROM\n")
      << first.describe();
  const Outcome second = run_in(folder, {"-a", "-o2"}, "w1:" + tree.master());
  EXPECT_EQ(without_overruns(second.err), "") << second.describe();
  EXPECT_EQ(second.out, first.out);
}

TEST(W1Port, AFolderThatIsNoMasterFailsToSetUp) {
  Folder plain(Files{{"notes/readme", "not a bus master\n"}});
  struct Case {
    std::string port;
    std::string folder;
    std::string why;
  } cases[] = {
      {"w1:/nonexistent/w1_bus_master1", "/nonexistent/w1_bus_master1", "No such file or directory"},
      {"w1:" + plain.path() + "/notes", plain.path() + "/notes", "it has no w1_master_slaves"},
      {"w1:" + plain.path() + "/notes/readme", plain.path() + "/notes/readme", "not a folder"},
  };
  for (const Case& c : cases) {
    Folder folder(Files{{"quillmar.cfg", "TTY 1\n"}});
    const Outcome run = run_in(folder, {"-i"}, c.port);
    EXPECT_EQ(run.out, std::string(kBanner) + "Error initalizing COM1\n") << c.port;
    EXPECT_EQ(run.err, "quillmar: COM1: " + c.folder + " is no kernel w1 bus master: " + c.why +
                           " (is its driver loaded, w1-gpio, ds2482 or ds2490? ls /sys/bus/w1/devices lists the "
                           "masters)\n");
    EXPECT_EQ(run.status, 255);
  }
}

// A kernel before 5.8 has neither ext_power nor conv_time nor
// therm_bulk_read: the readings go on as the kernel waits, without a
// message for what it cannot tell, and CONVERT_ALL says once that the bulk
// file is missing. Plain files play its folder.
TEST(W1Port, AnOlderKernelsFilesAreEnough) {
  Folder master(Files{{"w1_master_slaves", "28-02000084d9a2\n"},
                      {"28-02000084d9a2/id", std::string("\x28\xA2\xD9\x84\x00\x00\x02\xEA", 8)},
                      {"28-02000084d9a2/w1_slave",
                       "67 01 4b 46 7f ff 09 10 3b : crc=3b YES\n67 01 4b 46 7f ff 09 10 3b t=22437\n"}});
  Folder folder(Files{{"quillmar.cfg", "TTY 1\nFAMILIES 40\nCONVERT_ALL 1\n"}});
  const std::string port = "w1:" + master.path();
  const Outcome found = run_in(folder, {"-i"}, port);
  EXPECT_EQ(found.out, std::string(kBanner) + "ROM #0 : 28A2D984000002EA\n") << found.describe();
  const Outcome run = run_in(folder, {"-a", "-n2"}, port);
  EXPECT_EQ(run.out, std::string(kBanner) + "Sensor 0 C: 22.44 F: 72.39\nSensor 0 C: 22.44 F: 72.39\n");
  EXPECT_EQ(run.err, "quillmar: COM1: " + master.path() +
                         " has no therm_bulk_read (of the masters of a DS2482-800, or of several adapters, only "
                         "one has it); CONVERT_ALL 1 converts one sensor at a time here\n");
}

// Waits out the bound of a reading in real time.
TEST(RealtimeW1Tree, AReadThatBlocksPastItsBoundFails) {
  // 500 s of a stalled bus, at the tree's time scale 10 s: past the bound
  // of the kernel's five tries of a 750 ms conversion and their margins.
  QUILLMAR_START_W1_TREE(tree, "w1 stall 500000\ndevice 10 5A 3C 21 07 00 00\n", "0.02");
  Folder folder(Files{{"quillmar.cfg", "TTY 1\n"}});
  ASSERT_EQ(run_in(folder, {"-i"}, "w1:" + tree.master()).status, 0);
  const Outcome run = run_in(folder, {"-a"}, "w1:" + tree.master());
  EXPECT_EQ(run.out, std::string(kBanner) + "Error reading byte 0 of scratchpad\nError reading Scratchpad\n")
      << run.describe();
  EXPECT_EQ(run.err,
            "quillmar: COM1: sensor 10-000007213c5a: w1_slave gave no answer within 7250 ms (5 tries of a 750 ms "
            "conversion, as the kernel makes them, and a margin); the reading is given up\n");
}

// A kernel before 5.8 converts up to ten times in one read of a sensor
// whose CRC fails, 7.5 s at 12 bits (2.25 s at the tree's time scale
// here, past the bound of one conversion and a second), and ends with the
// crc=.. NO line: that is the CRC failure it is, and the other sensor of
// that sample and of the next reads as if nothing happened.
TEST(RealtimeW1Tree, OnAnOlderKernelACrcFailureIsSaidAfterItsTenTries) {
  QUILLMAR_START_W1_TREE(tree,
                         "w1 kernel older\nw1 failed-read crc-no\n"
                         "device 28 A2 D9 84 00 00 02\ntemperature 22.4375\n"
                         "device 28 9C 05 71 0B 00 00\ntemperature 60.6875\nbad-crc\n",
                         "0.3");
  Folder folder(Files{{"quillmar.cfg", kEveryFamily}});
  ASSERT_EQ(run_in(folder, {"-i"}, "w1:" + tree.master()).status, 0);
  const Outcome run = run_in(folder, {"-a", "-n2", "-d1"}, "w1:" + tree.master());
  const std::string failed = "CRC Error";
  EXPECT_EQ(run.out.find("gave no answer"), std::string::npos) << run.describe();
  size_t at = 0;
  for (int sample = 0; sample < 2; ++sample) {
    at = run.out.find("Sensor 0 C: 22.44 F: 72.39\nCRC Error (", at);
    ASSERT_NE(at, std::string::npos) << run.describe();
    at = run.out.find(" -- Skipping it\nError reading Scratchpad\n", at);
    ASSERT_NE(at, std::string::npos) << run.describe();
  }
  EXPECT_NE(run.err.find("every read of its scratchpad by the kernel failed the CRC (w1_slave: crc="),
            std::string::npos)
      << run.describe();
}

// A sensor whose every access takes 1.5 s longer on a current kernel (its
// reads, past a 9-bit conversion and a second) answers within the
// kernel's limits: a reading.
TEST(RealtimeW1Tree, ASlowSensorOnACurrentKernelIsRead) {
  QUILLMAR_START_W1_TREE(tree, "device 28 A2 D9 84 00 00 02\nresolution 9\ntemperature 22.4375\nw1 slow 1500\n",
                         "1");
  Folder folder(Files{{"quillmar.cfg", kEveryFamily}});
  ASSERT_EQ(run_in(folder, {"-i"}, "w1:" + tree.master()).status, 0);
  const Outcome run = run_in(folder, {"-a"}, "w1:" + tree.master());
  EXPECT_EQ(run.out, std::string(kBanner) + "Sensor 0 C: 22.00 F: 71.60\n") << run.describe();
  EXPECT_EQ(run.err, "");
}

}  // namespace
