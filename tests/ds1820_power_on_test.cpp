// A DS1820 reading that shows the power-on value, +85 C: it is converted
// once more with the full conversion time before it counts, so that a
// sensor read too early or just restarted gives its temperature, while a
// true 85 C still stands.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "ds1820.h"
#include "pc/emulated/emulated_pc.h"
#include "pc/pc.h"
#include "quillmar.h"

namespace {

namespace pc = quillmar::pc;

const uint8_t kRom[8] = {0x10, 0x5A, 0x3C, 0x21, 0x07, 0x00, 0x00, 0x3A};
const char kDevice[] = "device 10 5A 3C 21 07 00 00\n";

struct PowerOnCase {
  const char* name;
  std::string device_lines;  // after the device line
  int16_t read_time;
  const char* out;
  int conversions;  // Convert T commands the sensor received
};

void PrintTo(const PowerOnCase& c, std::ostream* os) { *os << c.name; }

const std::vector<PowerOnCase> kCases = {
    // Read before its first conversion ends: the power-on value, then the
    // temperature of the conversion given its full time.
    {"ReadTimeOfZero", "temperature 21.1875\n", 0, "Sensor 0 C: 21.19 F: 70.14\n", 2},
    {"ReadTimeTooShort", "temperature -4.75\n", 100, "Sensor 0 C: -4.75 F: 23.45\n", 2},
    // A DS18S20 takes up to 750 ms: the second conversion waits that long.
    {"SlowSensorWithTheDefaultReadTime", "temperature 21.1875\nconversion-time 700\n", 500,
     "Sensor 0 C: 21.19 F: 70.14\n", 2},
    // The usual reading converts once.
    {"DefaultReadTime", "temperature 21.1875\n", 500, "Sensor 0 C: 21.19 F: 70.14\n", 1},
    // 85.00 measured: the same bytes again after the second conversion.
    {"TrueEightyFiveStands", "temperature 85\n", 500, "Sensor 0 C: 85.00 F: 185.00\n", 2},
    {"PowerOnBytesEveryTimeStand", "scratchpad AA 00 4B 46 FF FF 0C 10\n", 500, "Sensor 0 C: 85.00 F: 185.00\n", 2},
    // 85.50 and 84.94 are not the power-on value.
    {"JustAboveEightyFive", "temperature 85.5\n", 500, "Sensor 0 C: 85.50 F: 185.90\n", 1},
    {"JustBelowEightyFive", "temperature 84.9375\n", 500, "Sensor 0 C: 84.94 F: 184.89\n", 1},
    // The power-on value with another count per degree is an old DS1820's
    // measured value.
    {"OtherCountPerDegree", "scratchpad AA 00 4B 46 FF FF 0C 20\n", 500, "Sensor 0 C: 85.38 F: 185.68\n", 1},
};

class Ds1820PowerOn : public testing::TestWithParam<PowerOnCase> {
 protected:
  void SetUp() override {
    quillmar::log_file[0] = '\0';
    quillmar::log_format = 1;
    quillmar::fail_time = 5;
  }
  void TearDown() override {
    quillmar::read_time = 500;
    pc::reset_machine();
  }
};

TEST_P(Ds1820PowerOn, IsConvertedOnceMoreBeforeItCounts) {
  const PowerOnCase& c = GetParam();
  pc::EmulatedPc& machine = pc::install_emulated_pc();
  pc::Bus& bus = machine.attach_bus(1, pc::bus_from_text(kDevice + c.device_lines));
  ASSERT_EQ(quillmar::Setup(1), 1);
  std::vector<uint8_t> roms(kRom, kRom + 8);
  quillmar::_roms list = {roms.data(), 1};
  quillmar::read_time = c.read_time;

  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const int16_t result = quillmar::read_temp(1, &list, 0, 0);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out);
  EXPECT_EQ(result, 0);
  const std::vector<uint8_t> received = bus.trace().received(0);
  EXPECT_EQ(std::count(received.begin(), received.end(), 0x44), c.conversions);
}

INSTANTIATE_TEST_SUITE_P(Ds1820, Ds1820PowerOn, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<PowerOnCase>& info) { return std::string(info.param.name); });

}  // namespace
