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
using quillmar::test::hex;
using quillmar::test::listed;
using quillmar::test::listing;
using quillmar::test::Rom;
using quillmar::test::rom_of;
using quillmar::test::sensor_rom;
using quillmar::test::sensor_lines;
using RunCase = quillmar::test::BusRunCase;

// A reference and not a copy: the bus strings further down are built from it while the file's
// constants are initialized, so kBusStart has to be constructed before them.
const std::string& kStart = quillmar::test::kBusStart;

// Every line ends in a newline, so more lines can be appended directly. It is a char array, so one
// side of each + with it must be a std::string; that is why literals and arrays beside it are
// wrapped in one.
const char kHead[] = "TTY 1\nFAIL_TIME 5\nREAD_TIME 500\n";
// Family codes in decimal, as quillmar.cfg takes them; sensor_rom below takes the same ones in
// hex: 16 is 0x10, 40 is 0x28, 34 is 0x22, 59 is 0x3B and 66 is 0x42. A family added to the tests
// needs its code in both forms.
const char kAllFamilies[] = "FAMILIES 16 40 34 59 66\n";



// The first argument is the family code, the second tells sensors of one family apart. Constants
// in this file are initialized from top to bottom, so a ROM code must stand above the bus strings
// and test tables that use it.
const Rom kDs1820 = sensor_rom(0x10, 0x5A);
const Rom kDs18b20 = sensor_rom(0x28, 0xA2);

// --- OFFSET -----------------------------------------------------------------

// A DS1820 at 21.1875 C and a DS18B20 at 0.25 C; the DS18B20's offset
// takes it below zero, and Fahrenheit follows the Celsius value shown.
const std::string kOffsetBus = kStart + device_line(kDs1820) + "temperature 21.1875\n" + device_line(kDs18b20) +
                               "temperature 0.25\n";
// The OFFSET lines go between FAMILIES and the stored list, and each must end in a newline or it
// would run into the list. The order of the two ROM codes sets the numbers the rows expect: the
// DS1820 is sensor 0, the DS18B20 sensor 1.
std::string offset_config(const std::string& lines) {
  return kHead + std::string(kAllFamilies) + lines + sensor_lines({kDs1820, kDs18b20});
}

// Each feature has a fixture of its own although all take the same row type:
// INSTANTIATE_TEST_SUITE_P feeds a table to every TEST_P of the fixture it names, so a shared one
// would mix the tables.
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
                .config = offset_config("OFFSET " + hex(sensor_rom(0x28, 0x01)) + " 5\n"),
                .out = "Sensor 0 C: 21.19 F: 70.14\nSensor 1 C: 0.25 F: 32.45\n"}),
    [](const testing::TestParamInfo<RunCase>& info) { return info.param.name; });

// --- KEEP_NUMBERS -----------------------------------------------------------

const Rom kHall = sensor_rom(0x28, 0x11);
const Rom kAttic = sensor_rom(0x28, 0x22);
// The numbers a search gives do not follow the order of the bus file: WithoutTheLineSearchOrder
// puts the hall first on the bus and still expects the cellar as sensor 0. The failed search below
// depends on this too, as it reaches the cellar alone.
const Rom kCellar = sensor_rom(0x28, 0x33);

// Every sensor is at 20 C, so in these runs it is the position of an empty column, not a value,
// that shows which sensor is missing. Lines appended to the result describe the device named last.
std::string bus_of(const std::vector<Rom>& roms) {
  std::string bus = kStart;
  for (const Rom& rom : roms) bus += device_line(rom) + "temperature 20\n";
  return bus;
}
// The default last line of keep_config; a row that passes "" instead runs without the setting.
const char kKeep[] = "KEEP_NUMBERS 1\n";
// As -i writes it: the list before the lines added since.
std::string keep_config(const std::vector<Rom>& roms, const std::string& lines = kKeep) {
  // Used both for the file a run starts from and for the one it must leave, so the order of the
  // lines matters as much as their content. FAMILIES names 40 alone because the three sensors here
  // are all of family 0x28.
  return kHead + sensor_lines(roms) + std::string("FAMILIES 40\n") + lines;
}
// The name is optional and follows the ROM code inside the parentheses: not_found(1, kAttic,
// "Attic") gives "sensor 1 (<ROM code>, Attic) was not found". This is the message of a search
// that completed; one that failed has other words, written out in its row.
std::string not_found(int sensor, const Rom& rom, const std::string& name = "") {
  return "quillmar: sensor " + std::to_string(sensor) + " (" + hex(rom) + (name.empty() ? "" : ", " + name) +
         ") was not found; KEEP_NUMBERS keeps it at its number, and its readings fail until it is back\n";
}
// The number is the first free one after the stored list, counting listed sensors that were not
// found: with the attic and the hall listed, a new cellar is sensor 2 even while the attic is
// missing.
std::string is_new(int sensor, const Rom& rom) {
  return "quillmar: sensor " + std::to_string(sensor) + " (" + hex(rom) + ") is new\n";
}

class KeepNumbersRunTest : public testing::TestWithParam<RunCase> {};

TEST_P(KeepNumbersRunTest, OutputFilesAndStatus) { quillmar::test::expect_bus_run(GetParam()); }

// Where sensors are both missing and new, the missing ones are reported first. In
// ReadingsAfterKeepTheColumns the attic's device line comes last, so that "absent" applies to it
// and not to the cellar; its errors land in standard output right after the time, before the tabs
// of the columns. In FailedSearchLosesNoListedSensor the cellar has no message because the search
// did reach it.
INSTANTIATE_TEST_SUITE_P(
    KeepNumbers, KeepNumbersRunTest,
    testing::Values(
        RunCase{.name = "SensorRemovedStaysListed",
                .args = {"-i"},
                .bus = bus_of({kHall, kCellar}),
                .config = keep_config({kHall, kAttic, kCellar}, kKeep + ("NAME " + hex(kAttic) + " Attic\n")),
                .out = listing({kHall, kAttic, kCellar}),
                .err = not_found(1, kAttic, "Attic"),
                .config_after = kHead + sensor_lines({kHall, kAttic, kCellar}) + std::string("FAMILIES 40\n") + kKeep +
                                "NAME " + hex(kAttic) + " Attic\n"},
        RunCase{.name = "SensorAddedGoesLast",
                .args = {"-i"},
                .bus = bus_of({kHall, kAttic, kCellar}),
                .config = keep_config({kCellar, kHall}),
                .out = listing({kCellar, kHall, kAttic}),
                .err = is_new(2, kAttic),
                .config_after = keep_config({kCellar, kHall, kAttic})},
        RunCase{.name = "OneRemovedOneAdded",
                .args = {"-i"},
                .bus = bus_of({kHall, kCellar}),
                .config = keep_config({kAttic, kHall}),
                .out = listing({kAttic, kHall, kCellar}),
                .err = not_found(0, kAttic) + is_new(2, kCellar),
                .config_after = keep_config({kAttic, kHall, kCellar})},
        // The sensor not found keeps its column, empty.
        RunCase{.name = "ReadingsAfterKeepTheColumns",
                .args = {"-i", "-a", "-o2"},
                .bus = bus_of({kHall, kCellar}) + device_line(kAttic) + "absent resets 0..\n",
                .config = keep_config({kAttic, kHall}),
                .out = listing({kAttic, kHall, kCellar}) +
                       "0CRC Error (63) with Scratchpad:FF FF FF FF FF FF FF FF FF  -- Skipping it\n"
                       "Error reading Scratchpad\n\t\t20.00\t20.00\n",
                .err = not_found(0, kAttic) + is_new(2, kCellar),
                .config_after = keep_config({kAttic, kHall, kCellar})},
        // The search fails after the cellar: the sensors it did not reach
        // stay listed, and the file keeps them.
        RunCase{.name = "FailedSearchLosesNoListedSensor",
                .args = {"-i"},
                .bus = bus_of({kHall, kCellar}) + "unplugged resets 2..\n",
                .config = keep_config({kAttic, kHall, kCellar}),
                .out = "Error initalizing OneWire device\nError Searching for ROMs\n" +
                       listing({kAttic, kHall, kCellar}),
                .err = "quillmar: sensor 0 (" + hex(kAttic) +
                       ") was not reached by the search, which failed; KEEP_NUMBERS keeps it at its number\n"
                       "quillmar: sensor 1 (" + hex(kHall) +
                       ") was not reached by the search, which failed; KEEP_NUMBERS keeps it at its number\n",
                .config_after = keep_config({kAttic, kHall, kCellar})},
        // Search order: the hall moves from 0 to 1.
        RunCase{.name = "WithoutTheLineSearchOrder",
                .args = {"-i"},
                .bus = bus_of({kHall, kCellar}),
                .config = keep_config({kHall, kAttic}, ""),
                .out = listing({kCellar, kHall}),
                .config_after = keep_config({kCellar, kHall}, "")}),
    [](const testing::TestParamInfo<RunCase>& info) { return info.param.name; });

// --- RESOLUTION -------------------------------------------------------------

const Rom kDs18b20At12 = sensor_rom(0x28, 0x41);
const Rom kDs1822 = sensor_rom(0x22, 0x42);
const Rom kDs1825 = sensor_rom(0x3B, 0x43);
const Rom kDs28ea00 = sensor_rom(0x42, 0x44);
// Shares family 0x3B with the DS1825, so the code alone does not tell them apart; its row passes
// "MAX31850" to device_line to get this kind of device.
const Rom kMax31850 = sensor_rom(0x3B, 0x45);
// The two clones carry the ordinary DS18B20 family code; what sets them apart is the "clone" line
// that their rows add to the bus file.
const Rom kFixedClone = sensor_rom(0x28, 0x46);
const Rom kDeafClone = sensor_rom(0x28, 0x47);

// Here the settings follow the stored list, while offset_config puts them before it. The position
// of a ROM code in roms is the sensor number that set_from and -t refer to.
std::string resolution_config(const std::vector<Rom>& roms, const std::string& lines) {
  return kHead + sensor_lines(roms) + std::string(kAllFamilies) + lines;
}
std::string resolution_line(const Rom& rom, int bits) {
  return "RESOLUTION " + hex(rom) + " " + std::to_string(bits) + "\n";
}
// from is the resolution the sensor had before the run, 12 bits for a device whose bus lines give
// no other.
std::string set_from(int sensor, const Rom& rom, int from, int to) {
  return "quillmar: sensor " + std::to_string(sensor) + " (" + hex(rom) + "): resolution set from " +
         std::to_string(from) + " to " + std::to_string(to) + " bits and stored in its EEPROM\n";
}

// Each 12-bit family at 12 bits, set to another resolution: every one of
// them reads at the new one (the lowest bits masked) and its EEPROM keeps it.
const std::string kFamiliesBus = kStart + device_line(kDs18b20At12) + "temperature 25.0625\n" +
                                 device_line(kDs1822) + "temperature 25.0625\n" + device_line(kDs1825) +
                                 "temperature 25.0625\n" + device_line(kDs28ea00) + "temperature 25.0625\n";
// In the same order as kFamiliesBus; the rows number their messages by this list, so moving an
// entry changes the expected text.
const std::vector<Rom> kFamiliesList = {kDs18b20At12, kDs1822, kDs1825, kDs28ea00};

// Both tests below run every row, so a new row has to hold with and without the DS2480B.
class ResolutionRunTest : public testing::TestWithParam<RunCase> {};

TEST_P(ResolutionRunTest, OutputFilesAndStatus) { quillmar::test::expect_bus_run(GetParam()); }

// Through a DS2480B the same: its strong pull-up feeds the copy.
TEST_P(ResolutionRunTest, ThroughADs2480b) {
  // A copy, because GetParam returns a const reference. The adapter line can simply be appended
  // since the bus text of every row ends in a newline.
  RunCase row = GetParam();
  row.bus += "adapter ds2480b\n";
  quillmar::test::expect_bus_run_on(row, "");
}

// 25.0625 C is 401 sixteenths, 0x0191, and its lowest bit counts only at 12 bits: 9, 10 and 11
// bits drop three, two and one of the low bits and all give 0x0190, 25.00 C. So 25.06 proves a
// reading at 12 bits, as for the fixed clone, while the lower resolutions are told apart by the
// messages alone. The verbose row still shows the raw 0x91 beside 25.00, so the masking is done on
// the value and not on the bytes printed.
INSTANTIATE_TEST_SUITE_P(
    Resolution, ResolutionRunTest,
    testing::Values(
        RunCase{.name = "EveryTwelveBitFamily",
                .args = {"-a", "-o2", "-n2", "-d5"},
                .bus = kFamiliesBus,
                .config = resolution_config(kFamiliesList, resolution_line(kDs18b20At12, 9) +
                                                               resolution_line(kDs1822, 10) +
                                                               resolution_line(kDs1825, 11) +
                                                               resolution_line(kDs28ea00, 9)),
                .out = "0\t25.00\t25.00\t25.00\t25.00\n5\t25.00\t25.00\t25.00\t25.00\n",
                .err = set_from(0, kDs18b20At12, 12, 9) + set_from(1, kDs1822, 12, 10) +
                       set_from(2, kDs1825, 12, 11) + set_from(3, kDs28ea00, 12, 9)},
        // The configuration byte shows it: 0x1F is 9 bits.
        RunCase{.name = "VerboseShowsTheConfiguration",
                .args = {"-t0", "-v"},
                .bus = kFamiliesBus,
                .config = resolution_config(kFamiliesList, resolution_line(kDs18b20At12, 9)),
                .out = "Sensor 0 C: 25.00 F: 77.00\n  Temp LSB      : 0x91\n  Temp MSB      : 0x01\n"
                       "  TH            : 0x4B\n  TL            : 0x46\n  Config        : 0x1F\n"
                       "  CRC           : 0xB5\n",
                .err = set_from(0, kDs18b20At12, 12, 9)},
        // A parasite-powered sensor writes its EEPROM from the line: the
        // copy leaves it high for the 10 ms, or the EEPROM would keep 12 bits.
        RunCase{.name = "ParasiteSensorGetsTheCopysWait",
                .args = {"-a"},
                .bus = kStart + device_line(kDs18b20At12) + "power parasite\ntemperature 25.0625\n",
                .config = resolution_config({kDs18b20At12}, resolution_line(kDs18b20At12, 10)),
                .out = "Sensor 0 C: 25.00 F: 77.00\n",
                .err = set_from(0, kDs18b20At12, 12, 10)},
        // Already so: nothing is written, nothing said.
        RunCase{.name = "SensorAtItsResolutionIsLeftAlone",
                .args = {"-a"},
                .bus = kStart + device_line(kDs18b20At12) + "resolution 10\ntemperature 25.0625\n",
                .config = resolution_config({kDs18b20At12}, resolution_line(kDs18b20At12, 10)),
                .out = "Sensor 0 C: 25.00 F: 77.00\n"},
        // Said once a run, however many samples; read at 12 bits.
        RunCase{.name = "CloneFixedAtTwelveBits",
                .args = {"-a", "-o2", "-n3", "-d5"},
                .bus = kStart + device_line(kFixedClone) + "clone fixed-resolution\ntemperature 25.0625\n",
                .config = resolution_config({kFixedClone}, resolution_line(kFixedClone, 9)),
                .out = "0\t25.06\n5\t25.06\n10\t25.06\n",
                .err = "quillmar: sensor 0 (" + hex(kFixedClone) +
                       ") keeps 12 bits whatever is written, as clones fixed at 12 bits do; it is read at 12 bits\n"},
        RunCase{.name = "WriteThatDoesNotTake",
                .args = {"-a", "-o2", "-n2"},
                .bus = kStart + device_line(kDeafClone) + "resolution 11\nclone ignores-writes\ntemperature 25.0625\n",
                .config = resolution_config({kDeafClone}, resolution_line(kDeafClone, 9)),
                .out = "0\t25.00\n0\t25.00\n",
                .err = "quillmar: sensor 0 (" + hex(kDeafClone) +
                       "): the resolution written did not take: it reads 11 bits after 9 were written; it is read at "
                       "11 bits\n"},
        RunCase{.name = "Max31850HasNoResolution",
                .args = {"-a"},
                .bus = kStart + device_line(kMax31850, "MAX31850") + "temperature 231.75\n",
                .config = resolution_config({kMax31850}, resolution_line(kMax31850, 9)),
                .out = "Sensor 0 C: 231.75 F: 449.15\n",
                .err = "quillmar: sensor 0 (" + hex(kMax31850) +
                       ") is a MAX31850, whose resolution is fixed; RESOLUTION does not apply to it\n"},
        // -t reads one sensor: the others are not touched.
        RunCase{.name = "OnlyTheSensorsRead",
                .args = {"-t1", "-o2"},
                .bus = kFamiliesBus,
                .config = resolution_config(kFamiliesList, resolution_line(kDs18b20At12, 9) +
                                                               resolution_line(kDs1822, 10)),
                .out = "0\t25.00\n",
                .err = set_from(1, kDs1822, 12, 10)}),
    [](const testing::TestParamInfo<RunCase>& info) { return info.param.name; });

}  // namespace
