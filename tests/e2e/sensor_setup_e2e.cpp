// Sensors set up by their ROM codes in quillmar.cfg, on the emulated PC:
// OFFSET in every output, KEEP_NUMBERS across buses that change, and
// RESOLUTION on each 12-bit family, its clones and its parasite-powered
// sensors.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bus_runs.h"
#include "e2e_support.h"
#include "support/rom_codes.h"

namespace {

using quillmar::test::device_line;
using quillmar::test::listed;
using quillmar::test::Rom;
using quillmar::test::rom_of;
using quillmar::test::sensor_lines;
using RunCase = quillmar::test::BusRunCase;

const std::string& kStart = quillmar::test::kBusStart;

const char kHead[] = "TTY 1\nFAIL_TIME 5\nREAD_TIME 500\n";
const char kAllFamilies[] = "FAMILIES 16 40 34 59 66\n";

Rom sensor(uint8_t family, uint8_t serial) { return rom_of({family, serial, 0x3C, 0x21, 0x07, 0x00, 0x00}); }

std::string hex(const Rom& rom) {
  std::string text;
  char digits[3];
  for (uint8_t byte : rom) {
    snprintf(digits, sizeof digits, "%02X", byte);
    text += digits;
  }
  return text;
}

const Rom kDs1820 = sensor(0x10, 0x5A);
const Rom kDs18b20 = sensor(0x28, 0xA2);

// --- OFFSET -----------------------------------------------------------------

// A DS1820 at 21.1875 C and a DS18B20 at 0.25 C; the DS18B20's offset
// takes it below zero, and Fahrenheit follows the Celsius value shown.
const std::string kOffsetBus = kStart + device_line(kDs1820) + "temperature 21.1875\n" + device_line(kDs18b20) +
                               "temperature 0.25\n";
std::string offset_config(const std::string& lines) {
  return kHead + std::string(kAllFamilies) + lines + sensor_lines({kDs1820, kDs18b20});
}

class OffsetRunTest : public testing::TestWithParam<RunCase> {};

TEST_P(OffsetRunTest, OutputFilesAndStatus) { quillmar::test::expect_bus_run(GetParam()); }

INSTANTIATE_TEST_SUITE_P(
    Offset, OffsetRunTest,
    testing::Values(
        RunCase{.name = "NegativeOffsetBelowZero",
                .args = {"-a"},
                .bus = kOffsetBus,
                .config = offset_config("OFFSET " + hex(kDs18b20) + " -1.75\n"),
                .out = "Sensor 0 C: 21.19 F: 70.14\nSensor 1 C: -1.50 F: 29.30\n"},
        RunCase{.name = "OffsetsOfTwoSensors",
                .args = {"-a"},
                .bus = kOffsetBus,
                .config = offset_config("OFFSET " + hex(kDs1820) + " -0.5\nOFFSET " + hex(kDs18b20) + " +0.0625\n"),
                .out = "Sensor 0 C: 20.69 F: 69.24\nSensor 1 C: 0.31 F: 32.56\n"},
        RunCase{.name = "FahrenheitFollowsTheOffset",
                .args = {"-a", "-o3"},
                .bus = kOffsetBus,
                .config = offset_config("OFFSET " + hex(kDs18b20) + " -1.75\n"),
                .out = "0\t70.14\t29.30\n"},
        RunCase{.name = "CelsiusColumns",
                .args = {"-a", "-o2"},
                .bus = kOffsetBus,
                .config = offset_config("OFFSET " + hex(kDs18b20) + " -1.75\n"),
                .out = "0\t21.19\t-1.50\n"},
        RunCase{.name = "VerboseShowsTheOffsetAndTheReading",
                .args = {"-t1", "-v"},
                .bus = kOffsetBus,
                .config = offset_config("OFFSET " + hex(kDs18b20) + " -1.75\n"),
                .out = "Sensor 1 C: -1.50 F: 29.30\n  Temp LSB      : 0x04\n  Temp MSB      : 0x00\n"
                       "  TH            : 0x4B\n  TL            : 0x46\n  Config        : 0x7F\n"
                       "  CRC           : 0xDD\n  Offset        : -1.75 C, read 0.25 C\n"},
        // An offset for a sensor the list does not hold changes nothing.
        RunCase{.name = "OffsetOfAnotherSensor",
                .args = {"-a"},
                .bus = kOffsetBus,
                .config = offset_config("OFFSET " + hex(sensor(0x28, 0x01)) + " 5\n"),
                .out = "Sensor 0 C: 21.19 F: 70.14\nSensor 1 C: 0.25 F: 32.45\n"}),
    [](const testing::TestParamInfo<RunCase>& info) { return info.param.name; });

}  // namespace
