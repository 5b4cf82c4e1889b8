// What one sample of -a with CONVERT_ALL 1 puts on the bus, run in process
// on the emulated PC: how many conversions each device saw started by Skip
// ROM and by Match ROM, and how long the sample took, which shows how many
// waits it made.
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
using quillmar::test::sensor_lines;
using quillmar::test::sensor_rom;

struct Devices {
  std::string bus;
  std::vector<Rom> roms;
};

// `count` devices of `family`, each with the same further lines.
Devices devices(uint8_t family, int count, const std::string& lines = "", uint8_t first_serial = 0x20) {
  Devices made;
  for (int i = 0; i < count; ++i) {
    made.roms.push_back(sensor_rom(family, static_cast<uint8_t>(first_serial + i)));
    made.bus += device_line(made.roms.back()) + lines;
  }
  return made;
}

Devices operator+(Devices a, const Devices& b) {
  a.bus += b.bus;
  a.roms.insert(a.roms.end(), b.roms.begin(), b.roms.end());
  return a;
}

struct SampleCase {
  const char* name;
  Devices devices;  // on the bus and in the list, in this order
  std::string setting;  // the CONVERT_ALL line, if any
  std::vector<std::string> args;
  int together;  // conversions that Skip ROM started on each device
  int alone;     // conversions that Match ROM started, on all devices together
  double at_least, below;  // virtual seconds of the whole run
};

void PrintTo(const SampleCase& c, std::ostream* os) { *os << c.name; }

struct Conversions {
  int together = 0;  // Convert T after Skip ROM
  int alone = 0;     // Convert T after Match ROM and a ROM code
};

// The conversions that device `device` took in: the first byte after a
// reset is the ROM command, the function command follows it directly after
// Skip ROM and eight bytes later after Match ROM. A ROM code or a data byte
// that happens to be 0x44 is thus never taken for Convert T.
Conversions conversions_of(pc::Bus& bus, int device) {
  constexpr uint8_t kSkipRom = 0xCC, kMatchRom = 0x55, kConvertT = 0x44;
  Conversions counted;
  int position = 0;
  uint8_t rom_command = 0;
  for (const pc::TraceEvent& event : bus.trace().events()) {
    if (event.kind == pc::TraceKind::kReset) position = 0;
    if (event.kind != pc::TraceKind::kDeviceReceived || event.device != device || event.bit_count != 8) continue;
    if (position == 0) rom_command = event.value;
    if (event.value == kConvertT) {
      if (rom_command == kSkipRom && position == 1) ++counted.together;
      if (rom_command == kMatchRom && position == 9) ++counted.alone;
    }
    ++position;
  }
  return counted;
}

class ConvertAllSampleTest : public testing::TestWithParam<SampleCase> {
 protected:
  void TearDown() override { pc::reset_machine(); }
};

TEST_P(ConvertAllSampleTest, ConversionsAndTime) {
  const SampleCase& c = GetParam();
  quillmar::test::TestFolder folder;
  quillmar::test::TestFolder::write("quillmar.cfg", "TTY 1\nFAMILIES 16 40\n" + c.setting + sensor_lines(c.devices.roms));
  pc::EmulatedPc& machine = pc::install_emulated_pc();
  pc::Bus& bus = machine.attach_bus(1, pc::bus_from_text(c.devices.bus));
  bus.trace().enable(true);
  const quillmar::test::InProcessRun run = quillmar::test::run_in_process(c.args);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out.find("Error"), std::string::npos) << run.out;
  int alone = 0;
  for (size_t i = 0; i < c.devices.roms.size(); ++i) {
    const Conversions seen = conversions_of(bus, static_cast<int>(i));
    EXPECT_EQ(seen.together, c.together) << "device " << i;
    alone += seen.alone;
  }
  EXPECT_EQ(alone, c.alone);
  const double seconds = static_cast<double>(machine.virtual_clock().now()) / pc::kSecond;
  EXPECT_GE(seconds, c.at_least);
  EXPECT_LT(seconds, c.below);
  EXPECT_TRUE(bus.warnings().empty());
}

const char kConvertAll[] = "CONVERT_ALL 1\n";
// A reading of one sensor at a time takes under 30 ms beside its wait.
constexpr double kRead = 0.030;

const std::vector<SampleCase> kCases = {
    {"Ds1820sWaitReadTimeOnce", devices(0x10, 5), kConvertAll, {"-a"}, 1, 0, 0.5, 0.5 + 5 * kRead},
    {"Ds1820sWithoutTheLineOneAfterTheOther", devices(0x10, 5), "", {"-a"}, 0, 5, 5 * 0.5, 5 * (0.5 + kRead)},
    {"ParasiteDeviceOneAfterTheOther", devices(0x10, 2) + devices(0x10, 1, "power parasite\n", 0x40), kConvertAll,
     {"-a"}, 0, 3, 3 * 0.5, 3 * (0.5 + kRead)},
    {"EverySampleConvertsTheBusOnce", devices(0x10, 2), kConvertAll, {"-a", "-n3"}, 3, 0, 3 * 0.5,
     3 * (0.5 + 2 * kRead)},
    // The slowest sensor's polled end, 750 ms at 12 bits.
    {"Ds18b20sAtTwoResolutionsWaitForTheSlowest", devices(0x28, 2, "resolution 9\n") + devices(0x28, 1, "", 0x40),
     kConvertAll, {"-a"}, 1, 0, 0.75, 0.75 + 0.005 + 3 * kRead},
    {"Ds18b20sAtNineBitsArePolled", devices(0x28, 3, "resolution 9\n"), kConvertAll, {"-a"}, 1, 0, 0.09375,
     0.09375 + 0.005 + 3 * kRead},
    // What the first sample learned of them keeps the later ones polled,
    // with no conversion of their own to check a wait.
    {"Ds18b20sAtNineBitsArePolledInEverySample", devices(0x28, 3, "resolution 9\n"), kConvertAll, {"-a", "-n3"}, 3,
     0, 3 * 0.09375, 3 * (0.09375 + 0.005 + 3 * kRead)},
    {"Ds1820BesideADs18b20AtNineBitsWaitsReadTime", devices(0x10, 1) + devices(0x28, 1, "resolution 9\n"),
     kConvertAll, {"-a"}, 1, 0, 0.5, 0.5 + 2 * kRead},
    // The polled 750 ms of the DS18B20, not read_time and not both.
    {"Ds1820BesideADs18b20AtTwelveBitsWaitsForTheDs18b20", devices(0x10, 1) + devices(0x28, 1, "", 0x40),
     kConvertAll, {"-a"}, 1, 0, 0.75, 0.75 + 0.005 + 2 * kRead},
    // Nobody signals the end: the data sheet's time.
    {"ClonesThatCannotBePolledGetTheFullTime", devices(0x28, 2, "resolution 9\nclone unpollable\n"), kConvertAll,
     {"-a"}, 1, 0, 0.75, 0.75 + 2 * kRead},
    // The bus poll ends with the 9-bit sensor, before the clone is done:
    // the first sample converts the clone again alone (its power-on value
    // shows it), and every later one waits its full time once, while the
    // other sensor is still polled.
    {"CloneThatCannotBePolledBesideOneThatCanGetsItsFullTime",
     devices(0x28, 1, "resolution 9\n") + devices(0x28, 1, "clone unpollable\n", 0x40), kConvertAll,
     {"-a", "-n2"}, 2, 1, 0.09375 + 0.75 + 0.75, 0.09375 + 0.005 + 0.75 + 0.75 + 4 * kRead},
    {"OneSensorOfTOnItsOwn", devices(0x10, 3), kConvertAll, {"-t1"}, 0, 1, 0.5, 0.5 + kRead},
};

INSTANTIATE_TEST_SUITE_P(ConvertAll, ConvertAllSampleTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<SampleCase>& info) { return info.param.name; });

}  // namespace
