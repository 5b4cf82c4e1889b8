// The DS2480B line driver end to end. On the emulated PC a bus file's
// `adapter ds2480b` line puts the simulated chip between the UART and the
// bus: every run there must print what the same run prints through the
// passive adapter on the same bus, and leave the same quillmar.cfg. Then
// what only the DS2480B does or says (a short, a chip that is not there,
// lost bytes), and the same runs through quillmar-bus on a pseudo-terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "bus_runs.h"
#include "e2e_support.h"
#include "support/rom_codes.h"
#include "support/network_servers.h"
#include "support/server_process.h"

namespace {

using quillmar::test::BusRunCase;
using quillmar::test::Files;
using quillmar::test::Invocation;
using quillmar::test::Rom;
using quillmar::test::Run;
using quillmar::test::sensor_lines;
using quillmar::test::sensor_rom;

const std::string& kStart = quillmar::test::kBusStart;
// The line that separates the two runs of a Pair. It ends in a newline and works both after the
// devices, as run_pair adds it, and right behind kStart, as the fault rows write it.
const char kAdapter[] = "adapter ds2480b\n";
const char kHead[] = "TTY 1\nFAIL_TIME 5\nREAD_TIME 500\n";
// The family codes in decimal: 16, 40, 34, 59 and 66 are 0x10, 0x28, 0x22, 0x3B and 0x42, the
// families mixed_bus builds. A family added there has to be added here too, or the list -i stores
// need not hold its sensors.
const char kAllFamilies[] = "FAMILIES 16 40 34 59 66\n";
const char kConvertAll[] = "CONVERT_ALL 1\n";

// `count` thermometers of every family the program reads, in turn, each
// at a temperature of its own; `parasite` powers every second one from
// the line.
std::string mixed_bus(int count, bool parasite = false) {
  // Indexed by `kind`, so the order counts: 0x3B stands twice because index 4 gets the MAX31850
  // name and its hotter range, while index 3 is a plain 0x3B device. Five devices reach the
  // MAX31850, six give one of each kind.
  static const uint8_t kFamilies[] = {0x10, 0x28, 0x22, 0x3B, 0x3B, 0x42};
  std::string bus = kStart;
  for (int i = 0; i < count; ++i) {
    const int kind = i % 6;
    // The product is cut to one byte, yet stays different for up to 256 devices because 0x11 is
    // odd: i = 14 gives 0xFF, i = 15 wraps to 0x10 and i = 19 to 0x54.
    const Rom rom = sensor_rom(kFamilies[kind], static_cast<uint8_t>(0x11 * (i + 1)));
    bus += quillmar::test::device_line(rom, kind == 4 ? "MAX31850" : "");
    char temperature[64];
    // Both formulas move in steps of 1/16 degree or coarser, which four decimals write exactly.
    // With twenty devices the ordinary ones run from -20.5 (i = 0) to 42.4375 (i = 19), and the
    // MAX31850s stand at 154.25, 160.25 and 166.25 (i = 4, 10, 16).
    snprintf(temperature, sizeof temperature, "temperature %.4f\n", kind == 4 ? 150.25 + i : -20.5 + 3.3125 * i);
    bus += temperature;
    // Kind 2 comes at i = 2, 8 and 14, which gives 11, 9 and 11 bits; i is even there, so 10 and
    // 12 bits do not occur.
    if (kind == 2) bus += "resolution " + std::to_string(9 + i % 4) + "\n";
    // Odd i means kinds 1, 3 and 5, so the parasite-powered devices are of families 0x28, 0x3B and
    // 0x42: ten of twenty.
    if (parasite && i % 2 == 1 && kind != 4) bus += "power parasite\n";
  }
  return bus;
}

// A parasite-powered DS18B20 at 12 bits and a parasite-powered DS1820
// beside an externally powered DS18B20.
std::string parasite_bus() {
  // The same three ROM codes are written out again in the ParasiteSensorsConvertTogether row of
  // kPtyRows. Change them in both places, or that row asks for sensors the bus does not have.
  return kStart + quillmar::test::device_line(sensor_rom(0x28, 0xA2)) + "power parasite\ntemperature 19.25\n" +
         quillmar::test::device_line(sensor_rom(0x10, 0x5A)) + "power parasite\ntemperature -4.75\n" +
         quillmar::test::device_line(sensor_rom(0x28, 0x61)) + "temperature 30.0625\n";
}

// run_pair fills this by position, passive run first; swapping the members would silently swap the
// two runs.
struct Pair {
  Run passive;
  Run ds2480b;
};

// The run on the bus through the passive adapter, then through the DS2480B,
// each in a folder of its own with the same files.
Pair run_pair(const std::string& bus, const std::vector<std::string>& args, const Files& files) {
  // The bus file is added to copies, so `files` must not count on a "test.bus" of its own: it
  // would be overwritten in both.
  Files passive_files = files;
  passive_files["test.bus"] = bus;
  Files ds2480b_files = files;
  ds2480b_files["test.bus"] = bus + kAdapter;
  // One Invocation serves both runs, so arguments and environment cannot differ and a difference
  // in the results comes from the adapter line. TZ is fixed to keep time stamps independent of the
  // machine.
  Invocation call;
  call.args = args;
  call.env = {{"QUILLMAR_COM1", "sim:test.bus"}, {"TZ", "UTC0"}};
  return {quillmar::test::run(call, passive_files), quillmar::test::run(call, ds2480b_files)};
}

// quillmar.cfg listing every sensor of `bus`, as -i stores it (with every
// family kept).
std::string discovered_config(const std::string& bus, const std::string& extra = "") {
  // Only the file of the first run is used, so both runs of a later comparison start from one and
  // the same sensor list. `extra` goes in before the search because -i keeps such lines,
  // CONVERT_ALL for one. If no file is left, the result is an empty string, which the caller has
  // to check.
  const Pair found = run_pair(bus, {"-s1", "-i"}, {{"quillmar.cfg", std::string(kAllFamilies) + extra}});
  return found.passive.file("quillmar.cfg").value_or("");
}

// A row holds no expected output: the passive run is the expectation, and the row only names where
// the DS2480B may differ from it.
struct SameRow {
  const char* name;
  std::string bus;
  std::vector<std::string> args;
  std::string extra_config = "";  // lines of quillmar.cfg besides the sensors; all of it for -i
  bool discover = false;          // a run of -i from extra_config alone
  // Unset and "" are different here. "" demands silence from the DS2480B even where the passive
  // run writes a note, as in the rows where parasite sensors convert together.
  std::optional<std::string> ds2480b_err = std::nullopt;  // unset: the passive run's
  // Naming a log also lifts the demand for readings on standard output, since they go to the file
  // instead.
  std::vector<std::string> logs = {};
};

void PrintTo(const SameRow& row, std::ostream* os) { *os << row.name; }

class SameAsPassive : public testing::TestWithParam<SameRow> {};

TEST_P(SameAsPassive, PrintsAndStoresWhatThePassiveAdapterDoes) {
  const SameRow& row = GetParam();
  const std::string config = row.discover ? row.extra_config : discovered_config(row.bus, row.extra_config);
  // Without this check a failed discovery would leave both runs without a sensor list, and they
  // could agree with each other while reading nothing.
  ASSERT_TRUE(row.discover || !config.empty());
  Files files;
  // An empty text means no quillmar.cfg at all, not an empty file. DiscoveryOfTheDs1820sAlone
  // starts that way.
  if (!config.empty()) files["quillmar.cfg"] = config;
  const Pair both = run_pair(row.bus, row.args, files);
  SCOPED_TRACE(both.ds2480b.describe());
  EXPECT_EQ(both.ds2480b.status, both.passive.status);
  EXPECT_EQ(both.ds2480b.out, both.passive.out);
  if (row.logs.empty()) {
    // Two runs that both print nothing but the banner would pass the comparison above, so that
    // case is ruled out here.
    EXPECT_NE(both.ds2480b.out, quillmar::test::kBanner) << "the run printed nothing to compare";
  }
  EXPECT_EQ(both.ds2480b.err, row.ds2480b_err.value_or(both.passive.err));
  EXPECT_EQ(both.ds2480b.file("quillmar.cfg"), both.passive.file("quillmar.cfg"));
  for (const std::string& log : row.logs) {
    // Two missing files compare equal as two empty optionals, so the log's existence is checked
    // first.
    EXPECT_TRUE(both.ds2480b.file(log)) << log;
    EXPECT_EQ(both.ds2480b.file(log), both.passive.file(log)) << log;
  }
}

// Without a FAMILIES line a DS2480B port keeps every family, as a passive
// adapter does only with every family named; a passive adapter alone keeps
// the DS1820s alone.
TEST(Ds2480bDefaults, EveryFamilyIsKeptWithoutAFamiliesLine) {
  const std::string bus = mixed_bus(6);
  Invocation call;
  call.args = {"-s1", "-i"};
  call.env = {{"QUILLMAR_COM1", "sim:test.bus"}, {"TZ", "UTC0"}};
  const quillmar::test::Run named = quillmar::test::run(call, {{"test.bus", bus}, {"quillmar.cfg", kAllFamilies}});
  const quillmar::test::Run ds2480b = quillmar::test::run(call, {{"test.bus", bus + kAdapter}});
  const quillmar::test::Run passive = quillmar::test::run(call, {{"test.bus", bus}});
  EXPECT_EQ(ds2480b.out, named.out);
  EXPECT_EQ(ds2480b.file("quillmar.cfg"), named.file("quillmar.cfg"));
  EXPECT_EQ(ds2480b.err.find("Note: the search passed over"), std::string::npos) << ds2480b.err;
  EXPECT_NE(passive.out, named.out);
  EXPECT_NE(passive.err.find("Note: the search passed over"), std::string::npos) << passive.err;
  EXPECT_EQ(passive.file("quillmar.cfg").value_or("").find("FAMILIES"), std::string::npos);
}

const SameRow kSameRows[] = {
    {.name = "DiscoveryOfAnEmptyBus", .bus = kStart, .args = {"-s1", "-i"}, .extra_config = kAllFamilies, .discover = true},
    {.name = "DiscoveryOfOneDevice", .bus = mixed_bus(1), .args = {"-s1", "-i"}, .extra_config = kAllFamilies, .discover = true},
    {.name = "DiscoveryOfFiveDevices", .bus = mixed_bus(5), .args = {"-s1", "-i"}, .extra_config = kAllFamilies, .discover = true},
    {.name = "DiscoveryOfTwentyDevices", .bus = mixed_bus(20), .args = {"-s1", "-i"}, .extra_config = kAllFamilies, .discover = true},
    // A passive adapter keeps the DS1820s alone by default, a DS2480B every
    // family: with the line, the two keep the same.
    {.name = "DiscoveryOfTheDs1820sAlone", .bus = mixed_bus(12), .args = {"-s1", "-i"}, .extra_config = "FAMILIES 16\n",
     .discover = true},
    {.name = "DiscoveryPastACodeWithABadCrc",
     .bus = mixed_bus(3) + "device 10 77 3C 21 07 00 00 00\n",
     .args = {"-s1", "-i"},
     .extra_config = kAllFamilies,
     .discover = true},
    {.name = "DiscoveryGivesUpOnADeviceHoldingEverySlotLow",
     .bus = mixed_bus(2) + "device 10 77 3C 21 07 00 00\nholds-slots-low\n",
     .args = {"-s1", "-i"},
     .extra_config = kAllFamilies,
     .discover = true},
    {.name = "ReadingsBesideADeviceHoldingEverySlotLow",
     .bus = mixed_bus(2) + "device 10 77 3C 21 07 00 00\nholds-slots-low resets 3..\n",
     .args = {"-a"}},
    {.name = "VerboseReadingsOfFive", .bus = mixed_bus(5), .args = {"-a", "-v"}},
    {.name = "FormatOneOfTwenty", .bus = mixed_bus(20), .args = {"-a"}},
    {.name = "CelsiusColumnsOfTwentyTwice", .bus = mixed_bus(20), .args = {"-a", "-o2", "-n2", "-d60"}},
    {.name = "FahrenheitColumnsOfFive", .bus = mixed_bus(5), .args = {"-a", "-o3"}},
    {.name = "OneSensorVerbose", .bus = mixed_bus(6), .args = {"-t", "3", "-v"}},
    {.name = "LogFile", .bus = mixed_bus(5), .args = {"-a", "-o2", "-l", "day.tsv"}, .logs = {"day.tsv"}},
    {.name = "ParasiteSensorsOneAtATime", .bus = parasite_bus(), .args = {"-a", "-v", "-n2", "-d60"}},
    {.name = "ParasiteSensorsConvertTogether",
     .bus = parasite_bus(),
     .args = {"-a", "-v", "-n2", "-d60"},
     .extra_config = kConvertAll,
     .ds2480b_err = ""},
    {.name = "HalfOfTwentyParasiteConvertTogether",
     .bus = mixed_bus(20, true),
     .args = {"-a", "-o2"},
     .extra_config = kConvertAll,
     .ds2480b_err = ""},
    {.name = "ExternalPowerConvertsTogether", .bus = mixed_bus(12), .args = {"-a", "-o2"}, .extra_config = kConvertAll},
};

// GoogleTest takes these names as parts of test names: letters, digits and underscores only, and
// no name twice.
INSTANTIATE_TEST_SUITE_P(Ds2480b, SameAsPassive, testing::ValuesIn(kSameRows),
                         [](const testing::TestParamInfo<SameRow>& info) { return std::string(info.param.name); });

}  // namespace

namespace {

const Rom kFirst = sensor_rom(0x10, 0x5A);
const Rom kSecond = sensor_rom(0x10, 0xC8);
const std::string kTwoSensorConfig = std::string(kHead) + sensor_lines({kFirst, kSecond});
// Has neither kStart nor an adapter line, so rows can set those in front. A device line appended
// to it belongs to kSecond, the last device: `absent resets 9..` removes Sensor 1 and leaves
// Sensor 0.
const std::string kTwoSensors = quillmar::test::device_line(kFirst) + "temperature 25.0\n" +
                                quillmar::test::device_line(kSecond) + "temperature -24.9375\n";
// Expected once for the whole run, although each of the two readings reports two failed
// initializations.
const char kShortSaid[] = "quillmar: COM1: the 1-Wire bus is shorted: the DS2480B answers its reset with 0xCC\n";
// A reading whose every reset the bus answers as shorted.
const char kShortedReading[] =
    "Error initalizing OneWire device\nError issuing Read Temperature command\n"
    "Error initalizing OneWire device\nError issuing Read Scratchpad command\nError reading Scratchpad\n";
// With no device to pull the line low every slot reads 1, hence nine FF bytes. The absence shows
// only in the scratchpad's CRC; no reset error is printed.
const char kAbsentReading[] =
    "CRC Error (63) with Scratchpad:FF FF FF FF FF FF FF FF FF  -- Skipping it\nError reading Scratchpad\n";
const char kBothRead[] = "Sensor 0 C: 25.00 F: 77.00\nSensor 1 C: -24.94 F: -12.89\n";

// Fault ranges count resets over the whole run. Two sensors at four resets each use 1 to 8 in the
// first sample, so a fault from 9 on leaves that sample whole and strikes the second. A range from
// 0 already covers the set-up, before any reading.
class Ds2480bFaults : public testing::TestWithParam<BusRunCase> {};

TEST_P(Ds2480bFaults, PrintAndLeaveWhatTheyMust) { quillmar::test::expect_bus_run(GetParam()); }

// Each reading makes four resets (see ds2480b_master_test.cpp), a DS1820's
// first of a run two more: its supply is asked, to poll it if it has one.
const BusRunCase kFaultRows[] = {
    {.name = "AShortedBusFailsEveryResetAndIsSaidOnce",
     .args = {"-a"},
     .bus = kStart + kAdapter + kTwoSensors + "short resets 1..\n",
     .config = kTwoSensorConfig,
     .out = quillmar::test::repeat(kShortedReading, 2),
     .err = kShortSaid},
    {.name = "AnEmptyBusReadsAsNobodyAnswering",
     .args = {"-a"},
     .bus = kStart + kAdapter,
     .config = kTwoSensorConfig,
     .out = quillmar::test::repeat(kAbsentReading, 2)},
    {.name = "AnEmptyBusFailsTheSearchWithoutAWord",
     .args = {"-i"},
     .bus = kStart + kAdapter,
     .config = "TTY 1\n",
     .out = "Error Searching for ROMs\n"},
    {.name = "ADeviceThatVanishes",
     .args = {"-a", "-n2"},
     .bus = kStart + kAdapter + kTwoSensors + "absent resets 13..\n",
     .config = kTwoSensorConfig,
     .out = std::string(kBothRead) + "Sensor 0 C: 25.00 F: 77.00\n" + kAbsentReading},
    {.name = "NoiseThatLosesBytesIsResentUnseen",
     .args = {"-a", "-n20"},
     .bus = kStart + kAdapter + kTwoSensors + "noise 0.0001 seed 3\n",
     .config = kTwoSensorConfig,
     .out = quillmar::test::repeat(kBothRead, 20)},
    {.name = "AnAdapterUnpluggedIsNoDs2480b",
     .args = {"-a"},
     .bus = kStart + kAdapter + kTwoSensors + "unplugged resets 0..\n",
     .config = kTwoSensorConfig,
     .out = "Error initalizing COM1\n",
     .err = "quillmar: COM1: no DS2480B answered on sim:test.bus\n",
     .status = 255},
};

INSTANTIATE_TEST_SUITE_P(Ds2480b, Ds2480bFaults, testing::ValuesIn(kFaultRows),
                         [](const testing::TestParamInfo<BusRunCase>& info) { return std::string(info.param.name); });

TEST(Ds2480b, APassiveAdapterWhereADs2480bIsNamedFailsTheSetUp) {
  Invocation call;
  call.args = {"-a"};
  // The prefix demands a DS2480B, while the bus file has no adapter line and so puts the passive
  // adapter there.
  call.env = {{"QUILLMAR_COM1", "ds2480b:sim:test.bus"}};
  const quillmar::test::Run run =
      quillmar::test::run(call, {{"test.bus", kStart + kTwoSensors}, {"quillmar.cfg", kTwoSensorConfig}});
  EXPECT_EQ(run.status, 255);
  EXPECT_EQ(run.out, std::string(quillmar::test::kBanner) + "Error initalizing COM1\n");
  // Then the emulated PC's warnings: the frames at 9600 baud are no slots.
  const std::string said = "quillmar: COM1: no DS2480B answered on sim:test.bus\n";
  // Only the start is compared, because the emulator's warnings follow; the next check asks for
  // one of them without fixing their full text.
  EXPECT_EQ(run.err.substr(0, said.size()), said);
  EXPECT_NE(run.err.find("COM1: warning reset-low"), std::string::npos) << run.err;
}

}  // namespace

// Through quillmar-bus on a pseudo-terminal, with the chip model in front
// of the served bus: the same bytes as the same run on the emulated PC.
namespace {

// Keeps a quillmar-bus running for as long as the object lives, so it must outlive each run that
// uses its terminal.
class ServedBus {
 public:
  explicit ServedBus(const std::string& bus_text)
      : folder_(std::make_unique<quillmar::test::Folder>(Files{{"test.bus", bus_text}})),
        bus_file_(folder_->path() + "/test.bus"),
        server_(quillmar::test::binary_path("quillmar-bus"), bus_file_, folder_->path() + "/server.err") {}
  const std::string& terminal() const { return server_.terminal(); }
  // The full path, since a run on the emulator works in a folder of its own where a bare
  // "test.bus" would not be found.
  const std::string& bus_file() const { return bus_file_; }

 private:
  // The order of these members matters: the bus file's path is built from the folder, and the
  // server is started with both. Destruction goes the other way, so the server ends before its
  // folder object does.
  std::unique_ptr<quillmar::test::Folder> folder_;
  std::string bus_file_;
  quillmar::test::ServerProcess server_;
};

struct PtyRow {
  const char* name;
  std::string bus;  // with its adapter line
  std::vector<std::string> args;
  std::string config;  // empty: what -i stores with every family kept
};

void PrintTo(const PtyRow& row, std::ostream* os) { *os << row.name; }

class Ds2480bOnAPty : public testing::TestWithParam<PtyRow> {};

TEST_P(Ds2480bOnAPty, SameBytesAsOnTheEmulatedPc) {
  const PtyRow& row = GetParam();
  ServedBus server(row.bus);
  ASSERT_FALSE(server.terminal().empty());
  Invocation pty_call;
  pty_call.args = row.args;
  // On the terminal the prefix tells the program which adapter to expect; on the emulator the
  // adapter line in the bus file does that.
  pty_call.env = {{"QUILLMAR_COM1", "ds2480b:" + server.terminal()}, {"TZ", "UTC0"}};
  // The rows have to fit into this limit, so they keep to four samples at most and a -d of 1,
  // where kSameRows can use -d60.
  pty_call.timeout = std::chrono::seconds(60);
  Invocation sim_call;
  sim_call.args = row.args;
  sim_call.env = {{"QUILLMAR_COM1", "sim:" + server.bus_file()}, {"TZ", "UTC0"}};
  // Discovery runs on the emulator in other folders, so it uses up none of the served bus's
  // resets, which the fault lines count. row.bus already has its adapter line, so this list is
  // found through the DS2480B.
  const Files files = {{"quillmar.cfg", row.config.empty() ? discovered_config(row.bus) : row.config}};
  const quillmar::test::Run on_pty = quillmar::test::run(pty_call, files);
  const quillmar::test::Run on_emulator = quillmar::test::run(sim_call, files);
  SCOPED_TRACE(on_pty.describe());
  EXPECT_FALSE(on_pty.timed_out);
  EXPECT_EQ(on_pty.status, on_emulator.status);
  EXPECT_EQ(on_pty.out, on_emulator.out);
  // Holds only for messages that name the port as COM1. One that names the terminal's path would
  // differ between the runs, which is why the missing DS2480B has a test of its own below.
  EXPECT_EQ(on_pty.err, on_emulator.err);
  EXPECT_EQ(on_pty.file("quillmar.cfg"), on_emulator.file("quillmar.cfg"));
}

// An empty config asks for discovery with the families alone. A row that needs CONVERT_ALL has to
// spell out its whole quillmar.cfg, sensors included.
const PtyRow kPtyRows[] = {
    {"DiscoveryOfNone", kStart + kAdapter, {"-s1", "-i"}, kAllFamilies},
    {"DiscoveryOfOne", mixed_bus(1) + kAdapter, {"-s1", "-i"}, kAllFamilies},
    {"DiscoveryOfFive", mixed_bus(5) + kAdapter, {"-s1", "-i"}, kAllFamilies},
    {"DiscoveryOfTwenty", mixed_bus(20) + kAdapter, {"-s1", "-i"}, kAllFamilies},
    {"FormatOneOfFive", mixed_bus(5) + kAdapter, {"-a"}, ""},
    {"FahrenheitColumnsOfFive", mixed_bus(5) + kAdapter, {"-a", "-o3"}, ""},
    {"VerboseReadingsOfFive", mixed_bus(5) + kAdapter, {"-a", "-v"}, ""},
    {"CelsiusColumnsOfTwenty", mixed_bus(20) + kAdapter, {"-a", "-o2"}, ""},
    {"ParasiteSensorsOneAtATime", parasite_bus() + kAdapter, {"-a", "-v"}, ""},
    {"ParasiteSensorsConvertTogether", parasite_bus() + kAdapter, {"-a", "-o2", "-n2", "-d1"},
     std::string(kHead) + kAllFamilies + kConvertAll +
         sensor_lines({sensor_rom(0x28, 0xA2), sensor_rom(0x10, 0x5A), sensor_rom(0x28, 0x61)})},
    {"NoiseThatLosesBytes", kStart + kAdapter + kTwoSensors + "noise 0.0003 seed 5\n", {"-a", "-n4"}, kTwoSensorConfig},
    {"AShortedBus", kStart + kAdapter + kTwoSensors + "short resets 1..\n", {"-a"}, kTwoSensorConfig},
    {"ADeviceThatVanishes", kStart + kAdapter + kTwoSensors + "absent resets 9..\n", {"-a", "-n2"}, kTwoSensorConfig},
};

INSTANTIATE_TEST_SUITE_P(Ds2480b, Ds2480bOnAPty, testing::ValuesIn(kPtyRows),
                         [](const testing::TestParamInfo<PtyRow>& info) { return std::string(info.param.name); });

// A DS2480B named as a plain serial device is driven as a passive adapter,
// and every reset fails: standard output says so as ever, and standard
// error names the chip once and how to name it. A passive adapter whose
// operations fail gets no such word.
struct UnnamedRow {
  const char* name;
  std::string bus;
  std::vector<std::string> args;
  std::string out;  // after the banner
  bool hinted;
};

void PrintTo(const UnnamedRow& row, std::ostream* os) { *os << row.name; }

class Ds2480bUnnamed : public testing::TestWithParam<UnnamedRow> {};

TEST_P(Ds2480bUnnamed, IsNamedOnStandardErrorOnceEverythingFailed) {
  const UnnamedRow& row = GetParam();
  ServedBus server(row.bus);
  ASSERT_FALSE(server.terminal().empty());
  Invocation call;
  call.args = row.args;
  call.env = {{"QUILLMAR_COM1", server.terminal()}};
  call.timeout = std::chrono::seconds(60);
  const quillmar::test::Run run = quillmar::test::run(call, {{"quillmar.cfg", kTwoSensorConfig}});
  SCOPED_TRACE(run.describe());
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, std::string(quillmar::test::kBanner) + row.out);
  EXPECT_EQ(run.err, row.hinted ? "quillmar: a DS2480B adapter answers on COM1 (" + server.terminal() +
                                      "), which was driven as a passive adapter: name it QUILLMAR_COM1=ds2480b:" +
                                      server.terminal() + "\n"
                                : "");
}

const char kNoEcho[] = "Error initalizing OneWire device\n";

const UnnamedRow kUnnamedRows[] = {
    {"SearchOfADs2480b", kStart + kAdapter + kTwoSensors, {"-s1", "-i"},
     std::string(kNoEcho) + "Error Searching for ROMs\n", true},
    {"ReadingsOfADs2480b", kStart + kAdapter + kTwoSensors, {"-t0"}, kShortedReading, true},
    {"PassiveAdapterUnplugged", kStart + kTwoSensors + "unplugged time 0..\n", {"-s1", "-i"},
     std::string(kNoEcho) + "Error Searching for ROMs\n", false},
};

INSTANTIATE_TEST_SUITE_P(Ds2480b, Ds2480bUnnamed, testing::ValuesIn(kUnnamedRows),
                         [](const testing::TestParamInfo<UnnamedRow>& info) { return std::string(info.param.name); });

TEST(Ds2480bOnAPty, APassiveAdapterBehindTheTerminalIsNoDs2480b) {
  ServedBus server(kStart + kTwoSensors);
  ASSERT_FALSE(server.terminal().empty());
  Invocation call;
  call.args = {"-a"};
  call.env = {{"QUILLMAR_COM1", "ds2480b:" + server.terminal()}};
  const quillmar::test::Run run = quillmar::test::run(call, {{"quillmar.cfg", kTwoSensorConfig}});
  EXPECT_EQ(run.status, 255);
  EXPECT_EQ(run.out, std::string(quillmar::test::kBanner) + "Error initalizing COM1\n");
  // Compared whole, unlike on the emulated PC, where warnings follow the message. The path is
  // known only at run time, so it is taken from the server.
  EXPECT_EQ(run.err, "quillmar: COM1: no DS2480B answered on " + server.terminal() + "\n");
}


// A pseudo-terminal carries no break; `break-on-open` lets the open of the
// terminal stand for the break that a master (as OWFS's owserver) sends
// after opening it. A first session leaves the chip in data mode; the
// second opens anew and sends two resets: a chip reset by the break takes
// the first as its timing byte and answers the second with a presence;
// one still in data mode answers both as data.
struct BreakRow {
  const char* name;
  std::string adapter_line;
  std::vector<uint8_t> replies;  // to the second session's two resets
};

void PrintTo(const BreakRow& row, std::ostream* os) { *os << row.name; }

class Ds2480bBreakOnAPty : public testing::TestWithParam<BreakRow> {};

// The terminal raw at 9600 baud, as a master sets it up.
int open_at_9600(const std::string& terminal) {
  const int fd = open(terminal.c_str(), O_RDWR | O_NOCTTY);
  if (fd < 0) return fd;
  termios settings{};
  tcgetattr(fd, &settings);
  cfmakeraw(&settings);
  cfsetspeed(&settings, B9600);
  tcsetattr(fd, TCSANOW, &settings);
  return fd;
}

// What comes back within `wait_ms` of the last byte.
std::vector<uint8_t> replies_within(int fd, int wait_ms) {
  std::vector<uint8_t> got;
  pollfd entry = {fd, POLLIN, 0};
  while (poll(&entry, 1, wait_ms) > 0) {
    uint8_t byte;
    if (read(fd, &byte, 1) != 1) break;
    got.push_back(byte);
  }
  return got;
}

TEST_P(Ds2480bBreakOnAPty, AMasterThatSendsABreakOnOpenFindsTheChipInCommandMode) {
  ServedBus server(kStart + GetParam().adapter_line + kTwoSensors);
  ASSERT_FALSE(server.terminal().empty());
  constexpr uint8_t kReset = 0xC1, kDataMode = 0xE1;
  int fd = open_at_9600(server.terminal());
  ASSERT_GE(fd, 0);
  const uint8_t first[] = {kReset, kDataMode};
  ASSERT_EQ(write(fd, first, sizeof first), static_cast<ssize_t>(sizeof first));
  EXPECT_TRUE(replies_within(fd, 300).empty()) << "the timing byte and the mode switch have no answer";
  close(fd);
  fd = open_at_9600(server.terminal());
  ASSERT_GE(fd, 0);
  const uint8_t second[] = {kReset, kReset};
  ASSERT_EQ(write(fd, second, sizeof second), static_cast<ssize_t>(sizeof second));
  EXPECT_EQ(replies_within(fd, 300), GetParam().replies);
  close(fd);
}

INSTANTIATE_TEST_SUITE_P(Ds2480b, Ds2480bBreakOnAPty,
                         testing::Values(BreakRow{"ABreakOnOpenResetsTheChip", "adapter ds2480b break-on-open\n",
                                                  {0xCD}},
                                         // C1 as data: eight slots, of which devices answer none low.
                                         BreakRow{"WithoutOneTheChipStaysInDataMode", "adapter ds2480b\n",
                                                  {0xC1, 0xC1}}),
                         [](const testing::TestParamInfo<BreakRow>& info) { return std::string(info.param.name); });


// OWFS's owserver recovers a DS2480B by a break: behind quillmar-bus it
// finds a chip that the session before left in data mode only where the
// terminal's open stands for that break.
struct OwserverRow {
  const char* name;
  std::string adapter_line;
  bool found;
};

void PrintTo(const OwserverRow& row, std::ostream* os) { *os << row.name; }

class Ds2480bBreakForOwserver : public testing::TestWithParam<OwserverRow> {};

TEST_P(Ds2480bBreakForOwserver, OwserverFindsTheBusAfterAChipLeftInDataMode) {
  const std::string owserver = quillmar::test::find_program("owserver");
  const std::string owdir = quillmar::test::find_program("owdir");
  QUILLMAR_NEEDS(!owserver.empty() && !owdir.empty(), "OWFS is not installed (apt-get install owserver ow-shell)");
  ServedBus server(kStart + GetParam().adapter_line + kTwoSensors);
  ASSERT_FALSE(server.terminal().empty());
  const int fd = open_at_9600(server.terminal());
  ASSERT_GE(fd, 0);
  const uint8_t into_data_mode[] = {0xC1, 0xE1};
  ASSERT_EQ(write(fd, into_data_mode, sizeof into_data_mode), static_cast<ssize_t>(sizeof into_data_mode));
  replies_within(fd, 300);
  close(fd);

  quillmar::test::Folder folder;
  const int port = quillmar::test::free_port();
  quillmar::test::ChildProcess served({owserver, "-d", server.terminal(), "-p", std::to_string(port), "--foreground"},
                                      folder.path() + "/owserver.log");
  for (int i = 0; i < 100 && !quillmar::test::port_answers(port); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  Invocation call;
  call.program = owdir;
  call.argv0 = "owdir";
  call.args = {"-s", std::to_string(port), "/"};
  call.timeout = std::chrono::seconds(30);
  const quillmar::test::Run listed = quillmar::test::run(call);
  SCOPED_TRACE(listed.describe());
  // OWFS names a device by its family, a dot and the six serial bytes.
  const std::string code = quillmar::test::hex(kFirst);
  const std::string device = "/" + code.substr(0, 2) + "." + code.substr(2, 12) + "\n";
  EXPECT_EQ(listed.out.find(device) != std::string::npos, GetParam().found);
}

INSTANTIATE_TEST_SUITE_P(Ds2480b, Ds2480bBreakForOwserver,
                         testing::Values(OwserverRow{"WithABreakOnOpen", "adapter ds2480b break-on-open\n", true},
                                         OwserverRow{"WithoutOne", "adapter ds2480b\n", false}),
                         [](const testing::TestParamInfo<OwserverRow>& info) { return std::string(info.param.name); });

}  // namespace
