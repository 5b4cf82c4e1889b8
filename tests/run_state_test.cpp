// Every run starts from the state of a fresh process: what one run in the
// process learned of the sensors and the bus is gone in the next. Two runs
// in process on the emulated PC, each on a new machine with the same bus.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pc/emulated/emulated_pc.h"
#include "support/in_process_run.h"
#include "support/rom_codes.h"
#include "test_folder.h"

namespace {

namespace pc = quillmar::pc;
using quillmar::test::device_line;
using quillmar::test::Rom;
using quillmar::test::rom_of;
using quillmar::test::sensor_lines;

struct RunSeen {
  std::string err;
  double seconds;  // virtual
};

RunSeen run_once(const std::string& bus, const std::vector<std::string>& args) {
  pc::EmulatedPc& machine = pc::install_emulated_pc();
  machine.attach_bus(1, pc::bus_from_text(bus));
  const quillmar::test::InProcessRun run = quillmar::test::run_in_process(args);
  RunSeen seen = {run.err, 0.0};
  EXPECT_EQ(run.status, 0);
  seen.seconds = static_cast<double>(machine.virtual_clock().now()) / pc::kSecond;
  pc::reset_machine();
  return seen;
}

struct FreshCase {
  const char* name;
  Rom rom;
  std::string device_lines;  // after the device line
  std::string settings;      // of quillmar.cfg, before the sensors
  std::vector<std::string> args;
  std::string err_each_run;  // that every run's standard error holds
  double seconds_at_least;   // that every run takes
};

void PrintTo(const FreshCase& c, std::ostream* os) { *os << c.name; }

class FreshRunTest : public testing::TestWithParam<FreshCase> {};

TEST_P(FreshRunTest, SecondRunInTheProcessBehavesAsTheFirst) {
  const FreshCase& c = GetParam();
  quillmar::test::TestFolder folder;
  quillmar::test::TestFolder::write("quillmar.cfg", "TTY 1\n" + c.settings + sensor_lines({c.rom}));
  const std::string bus = device_line(c.rom) + c.device_lines;
  for (int run = 1; run <= 2; ++run) {
    const RunSeen seen = run_once(bus, c.args);
    EXPECT_NE(seen.err.find(c.err_each_run), std::string::npos) << "run " << run << ": " << seen.err;
    EXPECT_GE(seen.seconds, c.seconds_at_least) << "run " << run;
  }
}

const std::vector<FreshCase> kCases = {
    // The note of a parasite-powered device is said once per run, not once
    // per process.
    {"ParasiteNoteInEveryRun", rom_of({0x10, 0x5A, 0x3C, 0x21, 0x07, 0x00, 0x00}), "power parasite\n",
     "CONVERT_ALL 1\n", {"-a"}, "Note: a device on the bus is parasite-powered", 0.5},
    {"LineHeldLowNoteInEveryRun", rom_of({0x10, 0x5A, 0x3C, 0x21, 0x07, 0x00, 0x00}), "holds-slots-low resets 1..1\n",
     "CONVERT_ALL 1\n", {"-a"}, "quillmar: a device holds the bus low", 0.5},
    // So is the note of a read time too short for a DS1820.
    {"ShortReadTimeNoteInEveryRun", rom_of({0x10, 0x5A, 0x3C, 0x21, 0x07, 0x00, 0x00}), "", "READ_TIME 100\n",
     {"-a"}, "quillmar: a read time (-r, READ_TIME) of 100 ms is shorter", 0.1},
    // A parasite-powered DS18B20 gets the longest wait until a reading has
    // shown its resolution; a run that kept the last run's 9 bits would wait
    // 94 ms only.
    {"TwelveBitSensorWaitsTheLongestUntilReadInThisRun", rom_of({0x28, 0x17, 0xB3, 0x40, 0x0A, 0x00, 0x00}),
     "resolution 9\npower parasite\n", "FAMILIES 40\n", {"-t0"}, "", 0.75},
};

INSTANTIATE_TEST_SUITE_P(Runs, FreshRunTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<FreshCase>& info) { return std::string(info.param.name); });

}  // namespace
