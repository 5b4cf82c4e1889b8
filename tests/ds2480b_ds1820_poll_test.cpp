// On a DS2480B a DS1820 on its own supply is polled, as the 12-bit
// families are: its reading takes its conversion, not the read time (-r),
// while a parasite-powered one converts under the strong pull-up for the
// read time; on a passive adapter every DS1820 keeps the fixed wait.
// Timed on the emulated PC's virtual clock.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pc/emulated/emulated_pc.h"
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

struct Timed {
  quillmar::test::InProcessRun run;
  double seconds;
};

// -a with `read_ms` of read time over `count` DS1820s of 300 ms
// conversions, on their own supply or parasite-powered.
Timed sample(bool ds2480b, int read_ms, int count, bool parasite) {
  std::vector<Rom> roms;
  std::string bus;
  for (int i = 0; i < count; ++i) {
    roms.push_back(sensor_rom(0x10, static_cast<uint8_t>(0x30 + i)));
    bus += device_line(roms.back()) + "temperature " + std::to_string(20 + i) + ".5\nconversion-time 300\n" +
           (parasite ? "power parasite\n" : "");
  }
  quillmar::test::TestFolder folder;
  quillmar::test::TestFolder::write("quillmar.cfg", "TTY 1\nREAD_TIME " + std::to_string(read_ms) + "\n" +
                                                        sensor_lines(roms));
  pc::EmulatedPc& machine = pc::install_emulated_pc();
  if (ds2480b) {
    machine.attach_bus_through_ds2480b(1, pc::bus_from_text(bus));
  } else {
    machine.attach_bus(1, pc::bus_from_text(bus));
  }
  const pc::Nanos start = machine.virtual_clock().now();
  Timed timed{quillmar::test::run_in_process({"-a"}), 0};
  timed.seconds = static_cast<double>(machine.virtual_clock().now() - start) / pc::kSecond;
  pc::reset_machine();
  return timed;
}

// The sample's readings of `count` sensors: 20.5 degrees and one more each.
std::string readings(int count) { return quillmar::test::console_readings(20.5, count); }

TEST(Ds2480bDs1820, OnItsOwnSupplyItIsPolledWhateverTheReadTime) {
  const Timed usual = sample(true, 500, 3, false);
  const Timed longer = sample(true, 2000, 3, false);
  for (const Timed* t : {&usual, &longer}) {
    EXPECT_NE(t->run.out.find(readings(3)), std::string::npos) << t->run.out;
    EXPECT_EQ(t->run.out.find("Error"), std::string::npos) << t->run.out;
    // Three conversions of 300 ms and their reads.
    EXPECT_GE(t->seconds, 3 * 0.3);
    EXPECT_LT(t->seconds, 3 * (0.3 + 0.1));
  }
  EXPECT_NEAR(usual.seconds, longer.seconds, 0.005);
}

TEST(Ds2480bDs1820, ParasitePoweredItConvertsUnderThePullupForTheReadTime) {
  const Timed timed = sample(true, 700, 2, true);
  EXPECT_NE(timed.run.out.find(readings(2)), std::string::npos) << timed.run.out;
  EXPECT_EQ(timed.run.out.find("Error"), std::string::npos) << timed.run.out;
  EXPECT_GE(timed.seconds, 2 * 0.7);
  EXPECT_LT(timed.seconds, 2 * (0.7 + 0.1));
}

TEST(Ds2480bDs1820, APassiveAdapterKeepsTheFixedWait) {
  const Timed timed = sample(false, 2000, 2, false);
  EXPECT_NE(timed.run.out.find(readings(2)), std::string::npos) << timed.run.out;
  EXPECT_GE(timed.seconds, 2 * 2.0);
}

}  // namespace
