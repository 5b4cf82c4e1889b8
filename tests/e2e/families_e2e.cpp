// The thermometers of today beside the DS1820, on the emulated PC: what the
// search keeps with and without a FAMILIES line, the readings of each
// family at each resolution, the waits that keep old values from being
// shown as new, and the failed readings of these families.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bus_runs.h"
#include "e2e_support.h"
#include "support/rom_codes.h"

namespace {

using quillmar::test::device_line;
using quillmar::test::listed;
using quillmar::test::Rom;
using quillmar::test::sensor_lines;
using quillmar::test::listing;
using quillmar::test::sensor_rom;
using quillmar::test::times_received;
using RunCase = quillmar::test::BusRunCase;

const std::string& kStart = quillmar::test::kBusStart;

const char kHead[] = "TTY 1\nFAIL_TIME 5\nREAD_TIME 500\n";
const char kAllFamilies[] = "FAMILIES 16 40 34 59 66\n";

const Rom kDs1820 = sensor_rom(0x10, 0x5A);
const Rom kDs18b20 = sensor_rom(0x28, 0xA2);
const Rom kDs18b20Too = sensor_rom(0x28, 0x61);
const Rom kDs1822 = sensor_rom(0x22, 0x4B);
const Rom kDs1825 = sensor_rom(0x3B, 0x7E);
const Rom kMax31850 = sensor_rom(0x3B, 0x12);
const Rom kDs28ea00 = sensor_rom(0x42, 0xD1);

// A quillmar.cfg that reads every family and lists `roms`, as -i writes it:
// the list before the lines added since.
std::string config_of(const std::vector<Rom>& roms) { return kHead + sensor_lines(roms) + std::string(kAllFamilies); }

// One device per temperature, all of `family` with the same further lines,
// and the list of them in that order.
struct TableBus {
  std::string bus;
  std::vector<Rom> roms;
};
TableBus table_bus(uint8_t family, const std::vector<const char*>& temperatures, const std::string& lines,
                   const std::string& model = "") {
  TableBus table{kStart, {}};
  for (size_t i = 0; i < temperatures.size(); ++i) {
    table.roms.push_back(sensor_rom(family, static_cast<uint8_t>(0x20 + i)));
    table.bus += device_line(table.roms.back(), model) + lines + "temperature " + temperatures[i] + "\n";
  }
  return table;
}

// The temperature table of the DS18B20's data sheet.
const std::vector<const char*> kTable = {"125", "85", "25.0625", "10.125", "0.5", "0", "-0.5", "-10.125", "-25.0625", "-55"};

RunCase table_case(const char* name, uint8_t family, const std::string& lines, const std::string& out,
                   const std::vector<const char*>& temperatures = kTable, const std::string& model = "",
                   const char* format = "-o2") {
  const TableBus table = table_bus(family, temperatures, lines, model);
  return {name, {"-a", format}, table.bus, config_of(table.roms), out, "", 0};
}

class FamiliesRunTest : public testing::TestWithParam<RunCase> {};

TEST_P(FamiliesRunTest, OutputFilesAndStatus) { quillmar::test::expect_bus_run(GetParam()); }

const std::string kMixedBus = kStart + device_line(kDs18b20) + device_line(kDs1820) + device_line(kDs1822) +
                              device_line(kMax31850, "MAX31850") + device_line(kDs18b20Too) + device_line(kDs28ea00) +
                              device_line(kDs1825);

// The search order of kMixedBus: of two codes, the one with a 1 at the
// lowest bit at which they differ first (3B, 22, 42, 28, 10 by family).
const std::vector<Rom> kMixedOrder = {kDs1825, kMax31850, kDs1822, kDs28ea00, kDs18b20Too, kDs18b20, kDs1820};


const std::vector<RunCase> kDiscovery = {
    {"WithoutFamiliesTheDs1820sAloneAndAHint",
     {"-s1", "-i"},
     kMixedBus,
     std::nullopt,
     listing({kDs1820}),
     "Note: the search passed over 2 devices of family 0x28 (DS18B20), 1 device of family 0x22 (DS1822), "
     "2 devices of family 0x3B (DS1825/MAX31850) and 1 device of family 0x42 (DS28EA00); to list them, put this "
     "line in quillmar.cfg: FAMILIES 16 40 34 59 66\n",
     0,
     kHead + sensor_lines({kDs1820})},
    {"EveryFamilyListedInSearchOrder",
     {"-i"},
     kMixedBus,
     config_of({kDs1820}),
     listing(kMixedOrder),
     "",
     0,
     config_of(kMixedOrder)},
    {"FamiliesWithoutTheDs1820HintAtIt",
     {"-i"},
     kMixedBus,
     kHead + std::string("FAMILIES 40\n") + sensor_lines({kDs1820}),
     listing({kDs18b20Too, kDs18b20}),
     "Note: the search passed over 1 device of family 0x10 (DS1820), 1 device of family 0x22 (DS1822), 2 devices "
     "of family 0x3B (DS1825/MAX31850) and 1 device of family 0x42 (DS28EA00); to list them, put this line in "
     "quillmar.cfg: FAMILIES 40 16 34 59 66\n",
     0,
     kHead + sensor_lines({kDs18b20Too, kDs18b20}) + std::string("FAMILIES 40\n")},
};

INSTANTIATE_TEST_SUITE_P(Discovery, FamiliesRunTest, testing::ValuesIn(kDiscovery),
                         [](const testing::TestParamInfo<RunCase>& info) { return info.param.name; });

// Every family's conversion, its data-sheet values, the bits that each
// resolution leaves undefined masked off.
const std::vector<RunCase> kTables = {
    table_case("Ds18b20AtTwelveBits", 0x28, "",
               "0\t125.00\t85.00\t25.06\t10.12\t0.50\t0.00\t-0.50\t-10.12\t-25.06\t-55.00\n"),
    table_case("Ds18b20AtElevenBits", 0x28, "resolution 11\n",
               "0\t125.00\t85.00\t25.00\t10.12\t0.50\t0.00\t-0.50\t-10.12\t-25.12\t-55.00\n"),
    table_case("Ds18b20AtTenBits", 0x28, "resolution 10\n",
               "0\t125.00\t85.00\t25.00\t10.00\t0.50\t0.00\t-0.50\t-10.25\t-25.25\t-55.00\n"),
    table_case("Ds18b20AtNineBits", 0x28, "resolution 9\n",
               "0\t125.00\t85.00\t25.00\t10.00\t0.50\t0.00\t-0.50\t-10.50\t-25.50\t-55.00\n"),
    table_case("Ds18b20InFahrenheit", 0x28, "",
               "0\t257.00\t185.00\t77.11\t50.23\t32.90\t32.00\t31.10\t13.78\t-13.11\t-67.00\n", kTable, "", "-o3"),
    table_case("Ds1822", 0x22, "", "0\t125.00\t85.00\t25.06\t10.12\t0.50\t0.00\t-0.50\t-10.12\t-25.06\t-55.00\n"),
    table_case("Ds1825", 0x3B, "", "0\t125.00\t85.00\t25.06\t10.12\t0.50\t0.00\t-0.50\t-10.12\t-25.06\t-55.00\n"),
    // The DS28EA00 measures from -40 to +85: its data sheet's table.
    table_case("Ds28ea00", 0x42, "", "0\t85.00\t25.06\t10.12\t0.50\t0.00\t-0.50\t-10.12\t-25.06\t-40.00\n",
               {"85", "25.0625", "10.125", "0.5", "0", "-0.5", "-10.125", "-25.0625", "-40"}),
    table_case("Ds28ea00AtNineBits", 0x42, "resolution 9\n",
               "0\t125.00\t85.00\t25.00\t10.00\t0.50\t0.00\t-0.50\t-10.50\t-25.50\t-55.00\n"),
    // Quarter degrees: the thermocouple's two low bits are flags. The data
    // sheet's table (its +1600 lies beyond a type K thermocouple, which the
    // model stops at 1372), then the ends of type K and values between.
    table_case("Max31850", 0x3B, "", "0\t1000.00\t100.75\t25.00\t0.00\t-0.25\t-1.00\t-250.00\n",
               {"1000", "100.75", "25", "0", "-0.25", "-1", "-250"}, "MAX31850"),
    table_case("Max31850AcrossTypeK", 0x3B, "", "0\t1372.00\t231.75\t100.25\t0.25\t0.00\t-0.25\t-270.00\n",
               {"1372", "231.75", "100.3", "0.25", "0", "-0.25", "-270"}, "MAX31850"),
};

INSTANTIATE_TEST_SUITE_P(Tables, FamiliesRunTest, testing::ValuesIn(kTables),
                         [](const testing::TestParamInfo<RunCase>& info) { return info.param.name; });

// A sensor whose temperature changes at 1 s, read at 0 s and at 2 s: a
// reading that did not wait for its conversion would show the 20 degrees
// of the conversion before it (or the power-on 85 degrees).
RunCase fresh_case(const char* name, const std::string& lines, uint8_t family = 0x28, const std::string& model = "") {
  const Rom rom = sensor_rom(family, 0x33);
  return {name,
          {"-t0", "-o2", "-n2", "-d2"},
          kStart + device_line(rom, model) + lines + "temperature 20\ntemperature 30 from 1\n",
          config_of({rom}),
          "0\t20.00\n2\t30.00\n",
          "",
          0};
}

const std::vector<RunCase> kFreshness = {
    fresh_case("ExternalAtNineBits", "resolution 9\n"),
    fresh_case("ExternalAtTenBits", "resolution 10\n"),
    fresh_case("ExternalAtElevenBits", "resolution 11\n"),
    fresh_case("ExternalAtTwelveBits", ""),
    // A read slot during a parasite conversion would spoil it (127.94 C):
    // these pass only when the program never polls them.
    fresh_case("ParasiteAtNineBits", "resolution 9\npower parasite\n"),
    fresh_case("ParasiteAtTenBits", "resolution 10\npower parasite\n"),
    fresh_case("ParasiteAtElevenBits", "resolution 11\npower parasite\n"),
    fresh_case("ParasiteAtTwelveBits", "power parasite\n"),
    fresh_case("CloneThatCannotBePolled", "clone unpollable\n"),
    fresh_case("CloneThatCannotBePolledAtNineBits", "resolution 9\nclone unpollable\nclone fixed-byte6\n"),
    fresh_case("SlowCloneWithinThePollingBound", "conversion-time 900\n"),
    fresh_case("Max31850External", "", 0x3B, "MAX31850"),
    fresh_case("Max31850Parasite", "power parasite\n", 0x3B, "MAX31850"),
};

INSTANTIATE_TEST_SUITE_P(NoOldValues, FamiliesRunTest, testing::ValuesIn(kFreshness),
                         [](const testing::TestParamInfo<RunCase>& info) { return info.param.name; });

// How often the traced run's bus carried `byte` to the device `rom` as a
// command or a data byte.
// The power supply does not change while the program runs: each sensor is
// asked once, at its first reading, whatever the number of samples.
TEST(Families, ReadPowerSupplyAskedOncePerSensorAndRun) {
  const Rom external = sensor_rom(0x28, 0x71);
  const Rom parasite = sensor_rom(0x22, 0x72);
  quillmar::test::Invocation call;
  call.args = {"-a", "-n3"};
  call.env = {{"QUILLMAR_COM1", "sim:test.bus"}, {"QUILLMAR_SIM_TRACE", "trace.txt"}};
  const quillmar::test::Run run =
      quillmar::test::run(call, {{"test.bus", kStart + device_line(external) + device_line(parasite) +
                                                  "power parasite\n" + device_line(kDs1820)},
                                 {"quillmar.cfg", config_of({external, parasite, kDs1820})}});
  ASSERT_EQ(run.status, 0) << run.describe();
  const std::string trace = run.file("trace.txt").value_or("");
  EXPECT_EQ(times_received(trace, external, "0x44"), 3) << "three conversions";
  EXPECT_EQ(times_received(trace, external, "0xB4"), 1);
  EXPECT_EQ(times_received(trace, parasite, "0x44"), 3);
  EXPECT_EQ(times_received(trace, parasite, "0xB4"), 1);
  EXPECT_EQ(times_received(trace, kDs1820, "0xB4"), 0) << "the DS1820's wait is read_time";
}

RunCase one_sensor_case(const char* name, const std::string& lines, const std::string& out,
                        std::vector<std::string> args = {"-t0"}, const std::string& model = "",
                        uint8_t family = 0x28) {
  const Rom rom = sensor_rom(family, 0x44);
  return {name, args, kStart + device_line(rom, model) + lines, config_of({rom}), out, "", 0};
}

const char kFailed[] = "Error reading Scratchpad\n";

const std::vector<RunCase> kSuspects = {
    // The sensor restarts while it converts (it is gone at the fourth
    // reset, the one after Convert T): the power-on value gets one more
    // conversion.
    one_sensor_case("PowerOnValueConvertedOnceMore", "absent resets 4..4\ntemperature 23.5\n",
                    "Sensor 0 C: 23.50 F: 74.30\n"),
    // A clone that holds byte 6 at 0x0C and really measures 85 degrees.
    one_sensor_case("EightyFiveOfACloneAcceptedAfterOneRetry", "clone fixed-byte6\ntemperature 85\n",
                    "Sensor 0 C: 85.00 F: 185.00\n"),
    one_sensor_case("FailedConversionIsAFailedReading", "scratchpad FF 07 4B 46 7F FF 01 10\n",
                    std::string("Temperature 127.94 C in Scratchpad, a conversion that failed -- Skipping it\n") +
                        kFailed),
    one_sensor_case("AllZeroScratchpadIsAFailedReading", "scratchpad 00 00 00 00 00 00 00 00\n",
                    std::string("Scratchpad is all zeros -- Skipping it\n") + kFailed),
    one_sensor_case("ConversionThatNeverEnds", "conversion-time 2000\n",
                    std::string("Conversion not finished after 937 ms\n") + kFailed),
    one_sensor_case("ThermocoupleOpen", "fault open-circuit\n",
                    std::string("Thermocouple open circuit -- Skipping it\n") + kFailed, {"-t0"}, "MAX31850", 0x3B),
    one_sensor_case("ThermocoupleShortToGnd", "fault short-to-gnd\n",
                    std::string("Thermocouple short to GND -- Skipping it\n") + kFailed, {"-t0"}, "MAX31850", 0x3B),
    one_sensor_case("ThermocoupleShortToVdd", "fault short-to-vdd\n",
                    std::string("Thermocouple short to VDD -- Skipping it\n") + kFailed, {"-t0"}, "MAX31850", 0x3B),
    // The fault flag alone, with no kind given, still fails the reading.
    one_sensor_case("ThermocoupleFaultFlagAlone", "scratchpad 91 01 00 19 F0 FF FF FF\n",
                    std::string("Thermocouple fault -- Skipping it\n") + kFailed, {"-t0"}, "MAX31850", 0x3B),
    one_sensor_case("VerboseLinesOfTheTwelveBitFamilies", "temperature -10.125\nresolution 11\neeprom 30 -10\n",
                    "Sensor 0 C: -10.12 F: 13.78\n"
                    "  Temp LSB      : 0x5E\n  Temp MSB      : 0xFF\n  TH            : 0x1E\n  TL            : 0xF6\n"
                    "  Config        : 0x5F\n  CRC           : 0x4C\n",
                    {"-t0", "-v"}),
    one_sensor_case("VerboseLinesOfTheMax31850", "temperature 231.75\ncold-junction 24.5\n",
                    "0\t231.75"
                    "  Thermo LSB    : 0x7C\n  Thermo MSB    : 0x0E\n  Cold Jct LSB  : 0x80\n  Cold Jct MSB  : 0x18\n"
                    "  Config        : 0xF0\n  CRC           : 0x4A\n\n",
                    {"-t0", "-v", "-o2"}, "MAX31850", 0x3B),
};

INSTANTIATE_TEST_SUITE_P(Suspects, FamiliesRunTest, testing::ValuesIn(kSuspects),
                         [](const testing::TestParamInfo<RunCase>& info) { return info.param.name; });

// A ROM line written by hand reads by its family code, with or without a
// FAMILIES line.
TEST(Families, HandWrittenRomLineOfADs18b20ReadsRight) {
  const Rom rom = sensor_rom(0x28, 0x55);
  quillmar::test::expect_bus_run({"HandWritten",
                                  {"-t0"},
                                  kStart + device_line(rom) + "temperature -0.5\n",
                                  kHead + sensor_lines({rom}),
                                  "Sensor 0 C: -0.50 F: 31.10\n",
                                  "",
                                  0});
}

std::string example(const std::string& name) { return quillmar::test::source_file("examples/present-day/" + name); }

// What -a -v shows of the example bus.
const char kExampleReadings[] =
    "Sensor 0 C: 37.06 F: 98.71\n"
    "  Temp LSB      : 0x51\n"
    "  Temp MSB      : 0x02\n"
    "  TH            : 0x4B\n"
    "  TL            : 0x46\n"
    "  Config        : 0x7F\n"
    "  CRC           : 0xB9\n"
    "Sensor 1 C: 231.75 F: 449.15\n"
    "  Thermo LSB    : 0x7C\n"
    "  Thermo MSB    : 0x0E\n"
    "  Cold Jct LSB  : 0x80\n"
    "  Cold Jct MSB  : 0x18\n"
    "  Config        : 0xF0\n"
    "  CRC           : 0x4A\n"
    "Sensor 2 C: 19.88 F: 67.78\n"
    "  Temp LSB      : 0x3E\n"
    "  Temp MSB      : 0x01\n"
    "  TH            : 0x4B\n"
    "  TL            : 0x46\n"
    "  Config        : 0x5F\n"
    "  CRC           : 0x1C\n"
    "Sensor 3 C: -7.50 F: 18.50\n"
    "  Temp LSB      : 0x89\n"
    "  Temp MSB      : 0xFF\n"
    "  TH            : 0x4B\n"
    "  TL            : 0x46\n"
    "  Config        : 0x5F\n"
    "  CRC           : 0x66\n"
    "Sensor 4 C: -19.00 F: -2.20\n"
    "  Temp LSB      : 0xD3\n"
    "  Temp MSB      : 0xFE\n"
    "  TH            : 0x4B\n"
    "  TL            : 0x46\n"
    "  Config        : 0x3F\n"
    "  CRC           : 0x9D\n"
    "Sensor 5 C: 4.31 F: 39.76\n"
    "  Temp LSB      : 0x45\n"
    "  Temp MSB      : 0x00\n"
    "  TH            : 0x4B\n"
    "  TL            : 0x46\n"
    "  Config        : 0x7F\n"
    "  CRC           : 0xD7\n"
    "Sensor 6 C: 22.44 F: 72.39\n"
    "  Temp LSB      : 0x67\n"
    "  Temp MSB      : 0x01\n"
    "  TH            : 0x4B\n"
    "  TL            : 0x46\n"
    "  Config        : 0x7F\n"
    "  CRC           : 0x3B\n"
    "Sensor 7 C: 60.50 F: 140.90\n"
    "  Temp LSB      : 0xCB\n"
    "  Temp MSB      : 0x03\n"
    "  TH            : 0x4B\n"
    "  TL            : 0x46\n"
    "  Config        : 0x1F\n"
    "  CRC           : 0x99\n"
    "Sensor 8 C: 21.19 F: 70.14\n"
    "  Temperature   : 0x2A\n"
    "  Sign          : 0x00\n"
    "  TH            : 0x4B\n"
    "  TL            : 0x46\n"
    "  Remain        : 0x09\n"
    "  Count Per C   : 0x10\n"
    "  CRC           : 0xEA\n";

// The example: every family found in search order, each read right, with
// the verbose lines of its kind.
TEST(Families, TheExampleBusFindsAndReadsEverySensor) {
  const std::string bus = example("present-day.bus");
  const std::string config = example("quillmar.cfg");
  quillmar::test::expect_bus_run({"ExampleFound", {"-i"}, bus, kHead + std::string(kAllFamilies),
                                  "ROM #0 : 3B7E302C000000CF\n"  // DS1825
                                  "ROM #1 : 3B1288401A0000A2\n"  // MAX31850
                                  "ROM #2 : 224B1C3A00000529\n"  // DS1822
                                  "ROM #3 : 42D15B0E000000BE\n"  // DS28EA00
                                  "ROM #4 : 2817B3400A00004B\n"
                                  "ROM #5 : 286164120D2F014C\n"
                                  "ROM #6 : 28A2D984000002EA\n"
                                  "ROM #7 : 289C05710B0000E6\n"
                                  "ROM #8 : 105A3C210700003A\n",
                                  // Of a genuine part ROM[5] and ROM[6] are 0.
                                  "quillmar: the ROM codes of sensors 5 and 6 are those of DS18B20 clones; -c checks "
                                  "them against the data sheet\n",
                                  0, config});
  quillmar::test::expect_bus_run({"ExampleRead", {"-a", "-v"}, bus, config, kExampleReadings, "", 0});
}

}  // namespace
