// The sampling loop's timing, run in process on the emulated PC, where the
// virtual clock shows how long the program waited.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pc/emulated/emulated_pc.h"
#include "support/in_process_run.h"
#include "test_folder.h"

namespace {

namespace pc = quillmar::pc;

const char kOneSensorConfig[] = "TTY 1\nSENSORS 1\nROM 0 16 90 60 33 7 0 0 58 \n";

// Virtual seconds that a run with these arguments took, from a machine
// switched on at a whole second.
double run_seconds(const std::vector<std::string>& args) {
  quillmar::test::TestFolder folder;
  quillmar::test::TestFolder::write("quillmar.cfg", kOneSensorConfig);
  pc::EmulatedPc& machine = pc::install_emulated_pc();
  machine.attach_bus(1, pc::bus_from_text("device 10 5A 3C 21 07 00 00\n"));
  const quillmar::test::InProcessRun run = quillmar::test::run_in_process(args);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  const double seconds = static_cast<double>(machine.virtual_clock().now()) / pc::kSecond;
  pc::reset_machine();
  return seconds;
}

TEST(RunSequence, WaitsOutTheDelayAfterTheLastSampleToo) {
  struct Case {
    std::vector<std::string> args;
    double at_least, below;
  } cases[] = {
      // One reading takes 0.52 s.
      {{"-t0"}, 0.5, 1.0},
      {{"-t0", "-d5"}, 5.0, 5.1},
      {{"-t0", "-d5", "-n3"}, 15.0, 15.1},
      {{"-t0", "-d0", "-n3"}, 1.5, 1.7},
      {{"-t0", "-d-5", "-n3"}, 1.5, 1.7},
      {{"-t0", "-d5", "-n0"}, 0.0, 0.01},
  };
  for (const Case& c : cases) {
    const double seconds = run_seconds(c.args);
    EXPECT_GE(seconds, c.at_least) << testing::PrintToString(c.args);
    EXPECT_LT(seconds, c.below) << testing::PrintToString(c.args);
  }
}

}  // namespace
