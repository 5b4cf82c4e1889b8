// CONVERT_ALL 1 on the emulated PC: every row runs twice on the same bus,
// once with the line in quillmar.cfg and once without, and both runs must
// print, log and leave the same bytes; only standard error may carry the
// note of a parasite-powered device, and only the time stamps of a log file
// may differ (they can only be earlier).
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bus_runs.h"
#include "e2e_support.h"
#include "support/rom_codes.h"

namespace {

using quillmar::test::BusRunCase;
using quillmar::test::device_line;
using quillmar::test::listed;
using quillmar::test::Rom;
using quillmar::test::sensor_lines;
using quillmar::test::sensor_rom;

const std::string& kStart = quillmar::test::kBusStart;

const char kHead[] = "TTY 1\nFAIL_TIME 5\nREAD_TIME 500\n";
const char kAllFamilies[] = "FAMILIES 16 40 34 59 66\n";
const char kConvertAll[] = "CONVERT_ALL 1\n";
const char kParasiteNote[] =
    "Note: a device on the bus is parasite-powered; CONVERT_ALL 1 needs every device on its own supply, so the "
    "sensors convert one at a time\n";
const char kFailed[] = "Error reading Scratchpad\n";
const char kAbsentScratchpad[] = "CRC Error (63) with Scratchpad:FF FF FF FF FF FF FF FF FF  -- Skipping it\n";

const Rom kFirst = sensor_rom(0x10, 0x5A);
const Rom kSecond = sensor_rom(0x10, 0xC8);
const Rom kThird = sensor_rom(0x10, 0x17);
const Rom kDs18b20 = sensor_rom(0x28, 0xA2);
const Rom kDs18b20AtNineBits = sensor_rom(0x28, 0x61);
const Rom kDs1822 = sensor_rom(0x22, 0x4B);
const Rom kMax31850 = sensor_rom(0x3B, 0x12);
const Rom kDs28ea00 = sensor_rom(0x42, 0xD1);
const Rom kUnpollableClone = sensor_rom(0x28, 0x9E);

struct SampleRow {
  const char* name;
  std::vector<std::string> args;
  std::string bus;
  std::vector<Rom> roms;  // the list, in this order
  std::string out;        // of both runs
  std::string err = "";   // of the run with CONVERT_ALL 1; the other has none
  bool families = false;  // quillmar.cfg keeps every family
  std::map<std::string, std::string> logs = {};  // of the run with CONVERT_ALL 1
  std::optional<std::map<std::string, std::string>> sequential_logs = std::nullopt;  // unset: the same
};

void PrintTo(const SampleRow& row, std::ostream* os) { *os << row.name; }

std::string config_of(const SampleRow& row, bool convert_all) {
  return kHead + std::string(row.families ? kAllFamilies : "") + (convert_all ? kConvertAll : "") +
         sensor_lines(row.roms);
}

class ConvertAllRunTest : public testing::TestWithParam<SampleRow> {};

TEST_P(ConvertAllRunTest, SameBytesAsOneSensorAtATime) {
  const SampleRow& row = GetParam();
  {
    SCOPED_TRACE("CONVERT_ALL 1");
    quillmar::test::expect_bus_run(
        BusRunCase{row.name, row.args, row.bus, config_of(row, true), row.out, row.err, 0, std::nullopt, row.logs});
  }
  {
    SCOPED_TRACE("without CONVERT_ALL");
    quillmar::test::expect_bus_run(BusRunCase{row.name, row.args, row.bus, config_of(row, false), row.out, "", 0,
                                              std::nullopt, row.sequential_logs.value_or(row.logs)});
  }
}

const std::string kThreeDs1820s = kStart + device_line(kFirst) + "temperature 21.5\n" + device_line(kSecond) +
                                  "temperature -4.75\n" + device_line(kThird) + "temperature 30.0625\n";
const char kThreeReadings[] =
    "Sensor 0 C: 21.50 F: 70.70\nSensor 1 C: -4.75 F: 23.45\nSensor 2 C: 30.06 F: 86.11\n";

const std::string kEveryFamily = kStart + device_line(kDs18b20) + "temperature 19.875\n" +
                                 device_line(kDs18b20AtNineBits) + "resolution 9\ntemperature -19\n" +
                                 device_line(kDs1822) + "temperature 4.3125\n" + device_line(kMax31850, "MAX31850") +
                                 "temperature 231.75\n" + device_line(kDs28ea00) + "temperature 22.4375\n" +
                                 device_line(kFirst) + "temperature 21.1875\n";
const std::vector<Rom> kEveryFamilyList = {kMax31850, kDs1822, kDs28ea00, kDs18b20, kDs18b20AtNineBits, kFirst};

const std::vector<SampleRow> kRows = {
    {.name = "ThreeDs1820s", .args = {"-a"}, .bus = kThreeDs1820s, .roms = {kFirst, kSecond, kThird},
     .out = kThreeReadings},
    {.name = "EveryFamily",
     .args = {"-a", "-o2"},
     .bus = kEveryFamily,
     .roms = kEveryFamilyList,
     .out = "0\t231.75\t4.31\t22.44\t19.88\t-19.00\t21.19\n",
     .families = true},
    {.name = "ListInAnotherOrderThanTheBus",
     .args = {"-a"},
     .bus = kThreeDs1820s,
     .roms = {kThird, kFirst, kSecond},
     .out = "Sensor 0 C: 30.06 F: 86.11\nSensor 1 C: 21.50 F: 70.70\nSensor 2 C: -4.75 F: 23.45\n"},
    // The note once a run, not once a sample.
    {.name = "OneParasiteDeviceFallsBack",
     .args = {"-a", "-n2"},
     .bus = kStart + device_line(kFirst) + "temperature 21.5\n" + device_line(kSecond) +
            "temperature -4.75\npower parasite\n",
     .roms = {kFirst, kSecond},
     .out = "Sensor 0 C: 21.50 F: 70.70\nSensor 1 C: -4.75 F: 23.45\n"
            "Sensor 0 C: 21.50 F: 70.70\nSensor 1 C: -4.75 F: 23.45\n",
     .err = kParasiteNote},
    // Converted together, both would fail: 127.94 C and the power-on 85 C.
    {.name = "TwoParasiteDevicesStillReadRight",
     .args = {"-a", "-o2"},
     .bus = kStart + device_line(kDs18b20) + "temperature 19.875\npower parasite\n" + device_line(kFirst) +
            "temperature 21.5\npower parasite\n",
     .roms = {kDs18b20, kFirst},
     .out = "0\t19.88\t21.50\n",
     .err = kParasiteNote,
     .families = true},
    // An unlisted device converts too when the whole bus does.
    {.name = "UnlistedParasiteDeviceFallsBack",
     .args = {"-a"},
     .bus = kThreeDs1820s + device_line(kDs18b20) + "power parasite\n",
     .roms = {kFirst, kSecond, kThird},
     .out = kThreeReadings,
     .err = kParasiteNote},
    // Present for the conversion, gone by the time its scratchpad is read.
    {.name = "Ds1820GoneDuringTheSample",
     .args = {"-a"},
     .bus = kStart + device_line(kFirst) + "temperature 21.5\n" + device_line(kSecond) +
            "temperature -4.75\nabsent time 0.3..\n" + device_line(kThird) + "temperature 30.0625\n",
     .roms = {kFirst, kSecond, kThird},
     .out = std::string("Sensor 0 C: 21.50 F: 70.70\n") + kAbsentScratchpad + kFailed +
            "Sensor 2 C: 30.06 F: 86.11\n"},
    {.name = "Ds18b20GoneDuringTheSample",
     .args = {"-a", "-o2"},
     .bus = kStart + device_line(kFirst) + "temperature 21.5\n" + device_line(kDs18b20) +
            "temperature 19.875\nabsent time 0.3..\n" + device_line(kDs18b20AtNineBits) +
            "resolution 9\ntemperature -19\n",
     .roms = {kFirst, kDs18b20, kDs18b20AtNineBits},
     .out = std::string("0\t21.50") + kAbsentScratchpad + kFailed + "\t\t-19.00\n",
     .families = true},
    // The conversion of the whole bus does not end within the bound: the
    // sample reads one sensor at a time, and that one says why it fails.
    {.name = "ConversionThatNeverEnds",
     .args = {"-a"},
     .bus = kStart + device_line(kDs18b20) + "conversion-time 2000\n" + device_line(kFirst) + "temperature 21.5\n",
     .roms = {kDs18b20, kFirst},
     .out = std::string("Conversion not finished after 937 ms\n") + kFailed + "Sensor 1 C: 21.50 F: 70.70\n",
     .families = true},
    // The poll of the bus ends with the sensor that signals, long before the
    // clone is done. The first sample sees the clone's power-on value and
    // converts it again alone; the second must wait for it, or show the
    // first sample's 20 C for the 30 C it has measured by then.
    {.name = "UnpollableCloneBesideAPolledSensor",
     .args = {"-a", "-n2", "-d2"},
     .bus = kStart + device_line(kDs18b20AtNineBits) + "resolution 9\ntemperature 10\n" +
            device_line(kUnpollableClone) + "clone unpollable\ntemperature 20\ntemperature 30 from 1\n",
     .roms = {kDs18b20AtNineBits, kUnpollableClone},
     .out = "Sensor 0 C: 10.00 F: 50.00\nSensor 1 C: 20.00 F: 68.00\n"
            "Sensor 0 C: 10.00 F: 50.00\nSensor 1 C: 30.00 F: 86.00\n",
     .families = true},
    {.name = "FormatThree",
     .args = {"-a", "-o3"},
     .bus = kThreeDs1820s,
     .roms = {kFirst, kSecond, kThird},
     .out = "0\t70.70\t23.45\t86.11\n"},
    {.name = "VerboseFormatOne",
     .args = {"-a", "-v"},
     .bus = kStart + device_line(kFirst) + "temperature 21.5\n" + device_line(kDs18b20) +
            "temperature -10.125\nresolution 11\neeprom 30 -10\n",
     .roms = {kFirst, kDs18b20},
     .out = "Sensor 0 C: 21.50 F: 70.70\n"
            "  Temperature   : 0x2B\n  Sign          : 0x00\n  TH            : 0x4B\n  TL            : 0x46\n"
            "  Remain        : 0x04\n  Count Per C   : 0x10\n  CRC           : 0x20\n"
            "Sensor 1 C: -10.12 F: 13.78\n"
            "  Temp LSB      : 0x5E\n  Temp MSB      : 0xFF\n  TH            : 0x1E\n  TL            : 0xF6\n"
            "  Config        : 0x5F\n  CRC           : 0x4C\n",
     .families = true},
    {.name = "VerboseFormatTwo",
     .args = {"-a", "-v", "-o2"},
     .bus = kStart + device_line(kFirst) + "temperature 21.5\n",
     .roms = {kFirst},
     .out = "0\t21.50"
            "  Temperature   : 0x2B\n  Sign          : 0x00\n  TH            : 0x4B\n  TL            : 0x46\n"
            "  Remain        : 0x04\n  Count Per C   : 0x10\n  CRC           : 0x20\n\n"},
    // One sensor after the other, the third is read in the second second.
    {.name = "LogFileFormatOne",
     .args = {"-a", "-l", "temps.log"},
     .bus = kThreeDs1820s,
     .roms = {kFirst, kSecond, kThird},
     .out = "",
     .logs = {{"temps.log", "Mar 05 14:07:00 Sensor 0 C: 21.50 F: 70.70\nMar 05 14:07:00 Sensor 1 C: -4.75 F: 23.45\n"
                            "Mar 05 14:07:00 Sensor 2 C: 30.06 F: 86.11\n"}},
     .sequential_logs = std::map<std::string, std::string>{
         {"temps.log", "Mar 05 14:07:00 Sensor 0 C: 21.50 F: 70.70\nMar 05 14:07:01 Sensor 1 C: -4.75 F: 23.45\n"
                       "Mar 05 14:07:01 Sensor 2 C: 30.06 F: 86.11\n"}}},
    // The note is a message, never a reading: standard error, not the log.
    {.name = "ParasiteNoteStaysOutOfTheLog",
     .args = {"-a", "-l", "temps.log"},
     .bus = kStart + device_line(kFirst) + "temperature 21.5\n" + device_line(kSecond) +
            "temperature -4.75\npower parasite\n",
     .roms = {kFirst, kSecond},
     .out = "",
     .err = kParasiteNote,
     .logs = {{"temps.log", "Mar 05 14:07:00 Sensor 0 C: 21.50 F: 70.70\nMar 05 14:07:01 Sensor 1 C: -4.75 F: 23.45\n"}}},
    {.name = "LogFileFormatTwo",
     .args = {"-a", "-o2", "-n2", "-d2", "-l", "temps.tsv"},
     .bus = kThreeDs1820s,
     .roms = {kFirst, kSecond, kThird},
     .out = "",
     .logs = {{"temps.tsv", "0\t21.50\t-4.75\t30.06\n2\t21.50\t-4.75\t30.06\n"}}},
};

INSTANTIATE_TEST_SUITE_P(Samples, ConvertAllRunTest, testing::ValuesIn(kRows),
                         [](const testing::TestParamInfo<SampleRow>& info) { return info.param.name; });

// A Read Power Supply slot that reads 0 on a bus where every device has its
// own supply: the note says what was seen, not a parasite-powered device,
// and the sample reads one sensor at a time, right. The fault comes in the
// first sample's first resets, where the whole bus is asked.
struct PowerSeenRow {
  const char* name;
  std::string fault;  // bus file lines after the two sensors
  std::string err;
};

void PrintTo(const PowerSeenRow& row, std::ostream* os) { *os << row.name; }

const std::vector<PowerSeenRow> kPowerSeenRows = {
    {"DeviceHoldingTheLineLow", "holds-slots-low resets 1..1\n",
     "quillmar: a device holds the bus low (every slot of Read Power Supply read 0), so whether one is parasite-powered "
     "cannot be told; CONVERT_ALL 1 converts the sensors one at a time while it does\n"},
    {"NoiseOnTheCommand", "noise 1 seed 1 resets 1..1\n",
     "quillmar: noise on the bus changed the Read Power Supply command as it went out, so its answer tells nothing; "
     "CONVERT_ALL 1 converts the sensors one at a time in such a sample\n"},
    // A 0 is asked again: one that does not come back was no answer to
    // count on. Here the parasite device is away when asked again.
    {"AnswerThatDoesNotComeBack", "power parasite\nabsent resets 3..4\n",
     "quillmar: Read Power Supply answered parasite-powered once and not the next time, as noise on the bus would; "
     "CONVERT_ALL 1 converts the sensors one at a time in such a sample\n" + std::string(kParasiteNote)},
};

class PowerSeenTest : public testing::TestWithParam<PowerSeenRow> {};

TEST_P(PowerSeenTest, NoteSaysWhatWasSeen) {
  const PowerSeenRow& row = GetParam();
  const std::string bus = kStart + device_line(kFirst) + "temperature 21.5\n" + device_line(kSecond) +
                          "temperature -4.75\n" + row.fault;
  const std::string readings = "Sensor 0 C: 21.50 F: 70.70\nSensor 1 C: -4.75 F: 23.45\n";
  quillmar::test::expect_bus_run(BusRunCase{row.name, {"-a", "-n2"}, bus,
                                            kHead + std::string(kConvertAll) + sensor_lines({kFirst, kSecond}),
                                            readings + readings, row.err});
}

INSTANTIATE_TEST_SUITE_P(Power, PowerSeenTest, testing::ValuesIn(kPowerSeenRows),
                         [](const testing::TestParamInfo<PowerSeenRow>& info) { return info.param.name; });

// -i stores the line with the sensors it found.
TEST(ConvertAll, DiscoveryKeepsTheLine) {
  const std::string config = kHead + std::string(kConvertAll) + sensor_lines({kFirst});
  quillmar::test::expect_bus_run({"Discovery", {"-i"}, kThreeDs1820s, config,
                                  listed(0, kThird) + listed(1, kFirst) + listed(2, kSecond), "", 0,
                                  kHead + sensor_lines({kThird, kFirst, kSecond}) + std::string(kConvertAll)});
}

}  // namespace
