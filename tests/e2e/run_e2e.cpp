// The whole program on the emulated PC: discovery, the sampling loop, every
// output format on the console and in the log file, and the failures, with
// standard output, standard error, quillmar.cfg, the log file and the exit
// status compared byte for byte. Every bus starts at 2024-03-05 14:07:00 in
// the time zone UTC0, so that time stamps and elapsed seconds are fixed. An
// emulated PC writes any timing violation to standard error at its end, so
// an empty standard error also says that the bus saw none.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/expected_texts.h"
#include "bus_runs.h"
#include "e2e_support.h"

namespace {

using quillmar::test::Files;
using quillmar::test::Invocation;

using quillmar::test::demo_bus;
using quillmar::test::kBanner;
using quillmar::test::kDemoConfig;
using quillmar::test::kDemoReadings;
const std::string& kStart = quillmar::test::kBusStart;

const char kDemoList[] =
    "ROM #0 : 1007A1B203080084\n"
    "ROM #1 : 105A3C210700003A\n"
    "ROM #2 : 10C82F9602080083\n";


// What standard error says of a read time of 0 ms for a DS1820.
const char kShortReadTime0[] =
    "quillmar: a read time (-r, READ_TIME) of 0 ms is shorter than the 500 ms a DS1820 needs to convert; a reading "
    "that shows its power-on value is converted once more with 750 ms\n";

// What standard error says of a port number that no machine has, and of a
// folder without quillmar.cfg.
const char kPortNumbers[] =
    "quillmar: -s and TTY take a port number from 1 to 4; a device is named by QUILLMAR_COMn, for example "
    "QUILLMAR_COM1=/dev/ttyUSB0 with -s1\n";
const char kNoConfigForThePort[] =
    "quillmar: there is no quillmar.cfg in this folder to give the port (-i -sN stores it with the sensors found)\n";

// A list from an earlier run that the search replaces.
const char kOldConfig[] =
    "TTY 1\n"
    "FAIL_TIME 5\n"
    "READ_TIME 500\n"
    "SENSORS 1\n"
    "ROM 0 16 90 60 33 7 0 0 58 \n";

using quillmar::test::overrun;
using quillmar::test::repeat;
using RunCase = quillmar::test::BusRunCase;

class RunTest : public testing::TestWithParam<RunCase> {};

TEST_P(RunTest, OutputFilesAndStatus) { quillmar::test::expect_bus_run(GetParam()); }

// Discovery: the search order, the list printed and stored, and the edge
// cases of buses that give nothing to store.
const std::vector<RunCase> kDiscovery = {
    {.name = "InitListsAndStoresTheDemoSensors",
     .args = {"-s1", "-i"},
     .bus = demo_bus(),
     .out = kDemoList,
     .config_after = kDemoConfig},
    {.name = "InitReplacesTheOldList",
     .args = {"-s1", "-i"},
     .bus = demo_bus(),
     .config = kOldConfig,
     .out = kDemoList,
     .config_after = kDemoConfig},
    {.name = "InitStoresTheSettingsOfTheCommandLine",
     .args = {"-i", "-l", "day.log", "-r750", "-f7"},
     .bus = demo_bus(),
     .config = kOldConfig,
     .out = kDemoList,
     .config_after = "TTY 1\nLOG day.log\nFAIL_TIME 7\nREAD_TIME 750\nSENSORS 3\n"
     "ROM 0 16 7 161 178 3 8 0 132 \nROM 1 16 90 60 33 7 0 0 58 \nROM 2 16 200 47 150 2 8 0 131 \n"},
    {.name = "InitOnComTwoStoresPortAndLogFile",
     .args = {"-i", "-s2", "-l", "day.log"},
     .bus = demo_bus(),
     .config = kOldConfig,
     .out = kDemoList,
     .config_after = "TTY 2\nLOG day.log\nFAIL_TIME 5\nREAD_TIME 500\nSENSORS 3\n"
     "ROM 0 16 7 161 178 3 8 0 132 \nROM 1 16 90 60 33 7 0 0 58 \nROM 2 16 200 47 150 2 8 0 131 \n",
     .com = 2},
    {.name = "InitThenReadsTheSensorsJustFound",
     .args = {"-s1", "-i", "-a"},
     .bus = demo_bus(),
     .out = std::string(kDemoList) + kDemoReadings,
     .config_after = kDemoConfig},
    {.name = "InitOnAnEmptyBus",
     .args = {"-i", "-a"},
     .bus = std::string(kStart),
     .config = kOldConfig,
     .out = "Error Searching for ROMs\n"},
    {.name = "InitOnABusOfOtherFamiliesOnly",
     .args = {"-i", "-a", "-o2"},
     .bus = std::string(kStart) + "device 01 F3 84 0D 11 00 00\ndevice 28 11 22 33 44 55 66\n",
     .config = kOldConfig,
     .out = "0\n",  // the old list is gone: the sample reads nothing
     // The DS18B20 is passed over: standard error says so, and how to keep it.
     .err = "Note: the search passed over 1 device of family 0x28 (DS18B20); to list it, put this line in "
     "quillmar.cfg: FAMILIES 16 40\n"},
    {.name = "InitFailingAfterTwoDevices",
     .args = {"-i", "-a"},
     .bus = std::string(kStart) + "unplugged resets 3..\n" + "device 10 5A 3C 21 07 00 00\ndevice 10 C8 2F 96 02 08 00\n" +
         "device 10 07 A1 B2 03 08 00\n",
     .config = kOldConfig,
     .out = "Error initalizing OneWire device\nError Searching for ROMs\n"
     "ROM #0 : 1007A1B203080084\nROM #1 : 105A3C210700003A\n",
     .err = "quillmar: the search failed; quillmar.cfg now holds only the 2 sensors found before it failed\n",
     .config_after = "TTY 1\nFAIL_TIME 5\nREAD_TIME 500\nSENSORS 2\nROM 0 16 7 161 178 3 8 0 132 \nROM 1 16 90 60 33 7 0 0 58 \n"},
    {.name = "InitFailingAfterOneDevice",
     .args = {"-i"},
     .bus = std::string(kStart) + "unplugged resets 2..\n" + "device 10 5A 3C 21 07 00 00\ndevice 10 C8 2F 96 02 08 00\n",
     .config = kOldConfig,
     .out = "Error initalizing OneWire device\nError Searching for ROMs\nROM #0 : 105A3C210700003A\n",
     .err = "quillmar: the search failed; quillmar.cfg now holds only the 1 sensor found before it failed\n",
     .config_after = "TTY 1\nFAIL_TIME 5\nREAD_TIME 500\nSENSORS 1\nROM 0 16 90 60 33 7 0 0 58 \n"},
    {.name = "InitSkipsARomCodeWithACrcError",
     .args = {"-s1", "-i"},
     .bus = std::string(kStart) + "device 10 5A 3C 21 07 00 00 3B\ndevice 10 C8 2F 96 02 08 00\n",
     .out = "CRC Error (5E) with ROM #10 5A 3C 21 07 00 00 3B  -- Skipping it\nROM #0 : 10C82F9602080083\n",
     .config_after = "TTY 1\nFAIL_TIME 5\nREAD_TIME 500\nSENSORS 1\nROM 0 16 200 47 150 2 8 0 131 \n"},
    {.name = "InitWithoutAdapter",
     .args = {"-i"},
     .bus = std::string(kStart) + "unplugged resets 0..\ndevice 10 5A 3C 21 07 00 00\n",
     .config = kOldConfig,
     .out = "Error initalizing OneWire device\nError Searching for ROMs\n"},
    {.name = "InitWithNoSamples",
     .args = {"-s1", "-i", "-a", "-n0"},
     .bus = demo_bus(),
     .out = kDemoList,
     .config_after = kDemoConfig},
    // The path is stored whole, and read back up to its blank: the user is
    // told where the next run will log.
    {.name = "InitWithABlankInTheLogPath",
     .args = {"-s1", "-i", "-l", "my logs/day.log"},
     .bus = demo_bus(),
     .out = kDemoList,
     .err = "quillmar: quillmar.cfg cannot hold the log path \"my logs/day.log\" whole: "
     "the next run without -l would log to \"my\"\n",
     .config_after = "TTY 1\nLOG my logs/day.log\nFAIL_TIME 5\nREAD_TIME 500\nSENSORS 3\n"
     "ROM 0 16 7 161 178 3 8 0 132 \nROM 1 16 90 60 33 7 0 0 58 \nROM 2 16 200 47 150 2 8 0 131 \n"},
};

// The sampling loop and the output formats on the console.
const std::vector<RunCase> kConsole = {
    {.name = "AllSensors", .args = {"-a"}, .bus = demo_bus(), .config = kDemoConfig, .out = kDemoReadings},
    {.name = "OneSensor",
     .args = {"-t", "1"},
     .bus = demo_bus(),
     .config = kDemoConfig,
     .out = "Sensor 1 C: 21.19 F: 70.14\n"},
    {.name = "OneSensorThenAll", .args = {"-t0", "-a"}, .bus = demo_bus(), .config = kDemoConfig,
     .out = std::string("Sensor 0 C: 61.25 F: 142.25\n") + kDemoReadings},
    {.name = "SensorNotInTheList",
     .args = {"-t3"},
     .bus = demo_bus(),
     .config = kDemoConfig,
     .out = "Sensor 3 is not in the sensor list\n"},
    {.name = "NoSamples", .args = {"-a", "-n0", "-o2"}, .bus = demo_bus(), .config = kDemoConfig, .out = ""},
    // Readings asked of an empty list: what they print stays, and standard
    // error says where the sensors come from.
    {.name = "AllSensorsWithNoneStored",
     .args = {"-a", "-o2", "-n2"},
     .bus = demo_bus(),
     .config = "TTY 1\nFAIL_TIME 5\nREAD_TIME 500\nSENSORS 0\n",
     .out = "0\n0\n",
     .err = "quillmar: no sensors in quillmar.cfg: run -i first\n"},
    {.name = "OneSensorWithNoneStored",
     .args = {"-t0"},
     .bus = demo_bus(),
     .config = "TTY 1\n",
     .out = "Sensor 0 is not in the sensor list\n",
     .err = "quillmar: no sensors in quillmar.cfg: run -i first\n"},
    {.name = "AllSensorsWithoutQuillmarCfg",
     .args = {"-s1", "-a"},
     .bus = demo_bus(),
     .out = "",
     .err = "quillmar: no sensors in quillmar.cfg: run -i first\n"},
    {.name = "FormatTwoOneLinePerSample",
     .args = {"-a", "-o2", "-n3", "-d2"},
     .bus = demo_bus(),
     .config = kDemoConfig,
     .out = "0\t61.25\t21.19\t-4.75\n2\t61.25\t21.19\t-4.75\n4\t61.25\t21.19\t-4.75\n"},
    {.name = "FormatThreeInFahrenheit",
     .args = {"-a", "-o3", "-n2", "-d5"},
     .bus = demo_bus(),
     .config = kDemoConfig,
     .out = "0\t142.25\t70.14\t23.45\n5\t142.25\t70.14\t23.45\n"},
    // Without a delay the samples follow each other: 1.6 s each.
    {.name = "FormatTwoWithoutDelay", .args = {"-a", "-o2", "-n3"}, .bus = demo_bus(), .config = kDemoConfig,
     .out = "0\t61.25\t21.19\t-4.75\n1\t61.25\t21.19\t-4.75\n3\t61.25\t21.19\t-4.75\n"},
    {.name = "FormatSevenIsFormatOne",
     .args = {"-a", "-o7", "-n2", "-d2"},
     .bus = demo_bus(),
     .config = kDemoConfig,
     .out = repeat(kDemoReadings, 2),
     .err = "quillmar: -o 7 is no output format (1, 2 or 3): format 1 is used\n"},
    {.name = "FormatZeroIsFormatOne",
     .args = {"-a", "-o", "x"},
     .bus = demo_bus(),
     .config = kDemoConfig,
     .out = kDemoReadings,
     .err = "quillmar: -o \"x\" is taken as 0\nquillmar: -o 0 is no output format (1, 2 or 3): format 1 is used\n"},
    {.name = "Verbose", .args = {"-t2", "-v"}, .bus = demo_bus(), .config = kDemoConfig,
     .out = "Sensor 2 C: -4.75 F: 23.45\n"
     "  Temperature   : 0xF7\n  Sign          : 0xFF\n  TH            : 0x4B\n  TL            : 0x46\n"
     "  Remain        : 0x08\n  Count Per C   : 0x10\n  CRC           : 0xDB\n"},
    {.name = "VerboseInFormatTwo", .args = {"-t2", "-v", "-o2"}, .bus = demo_bus(), .config = kDemoConfig,
     .out = "0\t-4.75"
     "  Temperature   : 0xF7\n  Sign          : 0xFF\n  TH            : 0x4B\n  TL            : 0x46\n"
     "  Remain        : 0x08\n  Count Per C   : 0x10\n  CRC           : 0xDB\n\n"},
    // -v alone is an action: the port is set up, the samples read nothing.
    {.name = "VerboseAloneReadsNothing",
     .args = {"-v", "-o2", "-n2"},
     .bus = demo_bus(),
     .config = kDemoConfig,
     .out = "0\n0\n"},
    // Three readings of 0.92 s take 2.8 s: longer than the delay of 1 s.
    {.name = "DelayOverrun",
     .args = {"-a", "-d1", "-n2", "-r900"},
     .bus = demo_bus(),
     .config = kDemoConfig,
     .out = repeat(kDemoReadings, 2),
     .err = overrun(2) + overrun(3)},
    {.name = "DelayOverrunInFormatTwo",
     .args = {"-a", "-d1", "-n2", "-r900", "-o2"},
     .bus = demo_bus(),
     .config = kDemoConfig,
     .out = "0\t61.25\t21.19\t-4.75\n2\t61.25\t21.19\t-4.75\n", .err = overrun(2) + overrun(3)},
    // Three readings of 0.72 s end as the clock reaches the delay: neither
    // a warning nor a wait.
    {.name = "DelayExactlyUsedUp",
     .args = {"-a", "-d2", "-n2", "-r700", "-o2"},
     .bus = demo_bus(),
     .config = kDemoConfig,
     .out = "0\t61.25\t21.19\t-4.75\n2\t61.25\t21.19\t-4.75\n"},
    // The temperatures of the demo bus change at 60 s and at 300 s.
    {.name = "LongRunSeesTheTemperatureChange",
     .args = {"-t1", "-o2", "-n4", "-d100"},
     .bus = demo_bus(),
     .config = kDemoConfig,
     .out = "0\t21.19\n100\t21.50\n200\t21.50\n300\t22.00\n"},
    // A fresh sensor still holds its power-on value when read at once: it
    // is converted once more, with the full time.
    {.name = "ReadTimeZeroConvertsThePowerOnValueOnceMore",
     .args = {"-t1", "-r0"},
     .bus = demo_bus(),
     .config = kDemoConfig,
     .out = "Sensor 1 C: 21.19 F: 70.14\n",
     .err = kShortReadTime0},
    {.name = "DefaultReadTimeGivesTheTemperature",
     .args = {"-t1"},
     .bus = demo_bus(),
     .config = kDemoConfig,
     .out = "Sensor 1 C: 21.19 F: 70.14\n"},
};

// Format 1 in the log file: every text with its time stamp.
std::string stamped(const std::string& stamp, const std::string& lines) {
  std::string out;
  for (size_t at = 0; at < lines.size();) {
    const size_t end = lines.find('\n', at) + 1;
    out += stamp + " " + lines.substr(at, end - at);
    at = end;
  }
  return out;
}

const std::vector<RunCase> kLogFile = {
    {.name = "LogFormatOneStampsEveryText",
     .args = {"-a", "-l", "day.log", "-n2", "-d2"},
     .bus = demo_bus(),
     .config = kDemoConfig,
     .out = "",
     .logs = {{"day.log", stamped("Mar 05 14:07:00", "Sensor 0 C: 61.25 F: 142.25\n") +
                      stamped("Mar 05 14:07:01", "Sensor 1 C: 21.19 F: 70.14\nSensor 2 C: -4.75 F: 23.45\n") +
                      stamped("Mar 05 14:07:02", "Sensor 0 C: 61.25 F: 142.25\n") +
                      stamped("Mar 05 14:07:03", "Sensor 1 C: 21.19 F: 70.14\nSensor 2 C: -4.75 F: 23.45\n")}}},
    {.name = "LogFormatOneVerbose",
     .args = {"-t0", "-v", "-l", "day.log"},
     .bus = demo_bus(),
     .config = kDemoConfig,
     .out = "",
     .logs = {{"day.log", stamped("Mar 05 14:07:00",
                          "Sensor 0 C: 61.25 F: 142.25\n"
                          "  Temperature   : 0x7B\n  Sign          : 0x00\n  TH            : 0x4B\n"
                          "  TL            : 0x46\n  Remain        : 0x08\n  Count Per C   : 0x10\n"
                          "  CRC           : 0x70\n")}}},
    {.name = "LogFormatTwoOneLinePerSample",
     .args = {"-a", "-o2", "-l", "day.log", "-n3", "-d2"},
     .bus = demo_bus(),
     .config = kDemoConfig,
     .out = "",
     .logs = {{"day.log", "0\t61.25\t21.19\t-4.75\n2\t61.25\t21.19\t-4.75\n4\t61.25\t21.19\t-4.75\n"}}},
    {.name = "LogFormatThreeAppends",
     .args = {"-t1", "-o3", "-l", "day.log", "-n2", "-d1"},
     .bus = demo_bus() + "",
     .config = kDemoConfig,
     .out = "",
     .logs = {{"day.log", "0\t70.14\n1\t70.14\n"}}},
    // The warning still goes to standard error, the lines to the file.
    {.name = "LogWithOverrun",
     .args = {"-a", "-o2", "-l", "day.log", "-n2", "-d1", "-r900"},
     .bus = demo_bus(),
     .config = kDemoConfig,
     .out = "",
     .err = overrun(2) + overrun(3),
     .logs = {{"day.log", "0\t61.25\t21.19\t-4.75\n2\t61.25\t21.19\t-4.75\n"}}},
    // The path ends at its blank, as the file format says: the readings go
    // to the file "my", and standard error names it.
    {.name = "LogLineWithABlankLogsToItsFirstWord",
     .args = {"-a", "-o2"},
     .bus = demo_bus(),
     .config = "TTY 1\nLOG my logs/day.log\nFAIL_TIME 5\nREAD_TIME 500\nSENSORS 3\n"
     "ROM 0 16 7 161 178 3 8 0 132 \nROM 1 16 90 60 33 7 0 0 58 \nROM 2 16 200 47 150 2 8 0 131 \n",
     .out = "",
     .err = "quillmar: quillmar.cfg line 2: a log path ends at its first blank or tab, so LOG sends the readings "
     "to \"my\"; the rest of the line is ignored\n",
     .logs = {{"my", "0\t61.25\t21.19\t-4.75\n"}}},
    // Each text that cannot be written is reported on the console.
    {.name = "LogFileCannotBeOpened",
     .args = {"-t0", "-o2", "-l", "no/such/folder/day.log"},
     .bus = demo_bus(),
     .config = kDemoConfig,
     .out = repeat("Error opening logfile: no/such/folder/day.log\n", 3),
     // and standard error gives the cause, once.
     .err = "quillmar: the log file no/such/folder/day.log cannot be opened: No such file or directory; its texts "
            "are lost until it can\n"},
};

// Failed readings and ports: the messages, and the run goes on.
const std::string kSensorA = "device 10 5A 3C 21 07 00 00\n";
const char kConfigA[] = "TTY 1\nSENSORS 1\nROM 0 16 90 60 33 7 0 0 58 \n";

const std::vector<RunCase> kFailures = {
    {.name = "NoAdapter",
     .args = {"-a"},
     .bus = std::string(kStart) + "unplugged resets 0..\n" + kSensorA,
     .config = kConfigA,
     .out = "Error initalizing OneWire device\nError issuing Read Temperature command\n"
     "Error initalizing OneWire device\nError issuing Read Scratchpad command\nError reading Scratchpad\n"},
    {.name = "DeviceVanished",
     .args = {"-a"},
     .bus = std::string(kStart) + kSensorA + "absent resets 1..\n",
     .config = kConfigA,
     .out = "CRC Error (63) with Scratchpad:FF FF FF FF FF FF FF FF FF  -- Skipping it\nError reading Scratchpad\n"},
    {.name = "WrongScratchpadCrc",
     .args = {"-a", "-o2"},
     .bus = std::string(kStart) + kSensorA + "scratchpad 32 00 4B 46 FF FF 0C 10 00\n",
     .config = kConfigA,
     .out = "0CRC Error (45) with Scratchpad:32 00 4B 46 FF FF 0C 10 00  -- Skipping it\nError reading Scratchpad\n\t\n"},
    // Nine zero bytes pass the CRC check but hold no temperature.
    {.name = "AllZeroScratchpad",
     .args = {"-a"},
     .bus = std::string(kStart) + kSensorA + "scratchpad 00 00 00 00 00 00 00 00\n",
     .config = kConfigA,
     .out = "Count Per C is 0 in Scratchpad -- Skipping it\nError reading Scratchpad\n"},
    // Seconds past 2^31 since 1970: the clock must not wrap in 2038.
    {.name = "ClockPast2038",
     .args = {"-t0", "-o2", "-n3", "-d5"},
     .bus = "start @2147483645\n" + kSensorA,
     .config = kConfigA,
     .out = "0\t25.00\n5\t25.00\n10\t25.00\n"},
    {.name = "LogStampsPast2038",
     .args = {"-t0", "-l", "day.log", "-n2", "-d5"},
     .bus = "start @2147483645\n" + kSensorA,
     .config = kConfigA,
     .out = "",
     .logs = {{"day.log", "Jan 19 03:14:05 Sensor 0 C: 25.00 F: 77.00\nJan 19 03:14:10 Sensor 0 C: 25.00 F: 77.00\n"}}},
    {.name = "PortNotOnTheMachine",
     .args = {"-s2", "-a"},
     .bus = demo_bus(),
     .config = kDemoConfig,
     .out = "Error initalizing COM2\n",
     .status = 255},
    // No port and no quillmar.cfg: both are said.
    {.name = "PortZero",
     .args = {"-a"},
     .bus = demo_bus(),
     .out = "Error initalizing COM0\n",
     .err = std::string(kPortNumbers) + kNoConfigForThePort,
     .status = 255},
    {.name = "PortNumberCutToEightBits",
     .args = {"-s257", "-t1"},
     .bus = demo_bus(),
     .config = kDemoConfig,
     .out = "Sensor 1 C: 21.19 F: 70.14\n",
     .err = "quillmar: -s 257 is taken as 1: only its low 8 bits are kept\n"},
    {.name = "PortTwoHundredFiftySix",
     .args = {"-s256", "-i"},
     .bus = demo_bus(),
     .out = "Error initalizing COM0\n",
     .err = "quillmar: -s 256 is taken as 0: only its low 8 bits are kept\n" + std::string(kPortNumbers),
     .status = 255},
};

// The command line against a run: which options take effect, and the
// sampling loop's counts and clock over a long run.
std::string every_hour(int hours, const std::string& reading) {
  std::string lines;
  for (int hour = 0; hour <= hours; ++hour) lines += std::to_string(hour * 3600) + reading + "\n";
  return lines;
}

const std::vector<RunCase> kCommandLine = {
    {.name = "SensorNumberThatIsNoNumberIsZero",
     .args = {"-tabc"},
     .bus = demo_bus(),
     .config = kDemoConfig,
     .out = "Sensor 0 C: 61.25 F: 142.25\n",
     .err = "quillmar: -t \"abc\" is taken as 0\n"},
    {.name = "LastSensorNumberWins",
     .args = {"-t1", "-t2"},
     .bus = demo_bus(),
     .config = kDemoConfig,
     .out = "Sensor 2 C: -4.75 F: 23.45\n"},
    // The options end at the first word that is none, and behind "--".
    {.name = "WordsBehindANonOptionAreIgnored",
     .args = {"-t1", "foo", "-v"},
     .bus = demo_bus(),
     .config = kDemoConfig,
     .out = "Sensor 1 C: 21.19 F: 70.14\n"},
    {.name = "WordsBehindDoubleDashAreIgnored",
     .args = {"-t1", "--", "-v"},
     .bus = demo_bus(),
     .config = kDemoConfig,
     .out = "Sensor 1 C: 21.19 F: 70.14\n"},
    // The file's read time of 0 reads a fresh sensor before its conversion
    // ends, as standard error says; the command line's port and read time
    // win over the file's.
    {.name = "FileWinsOverTheDefaults", .args = {"-t1"}, .bus = demo_bus(),
     .config = "TTY 1\nREAD_TIME 0\nSENSORS 2\nROM 0 16 7 161 178 3 8 0 132 \nROM 1 16 90 60 33 7 0 0 58 \n",
     .out = "Sensor 1 C: 21.19 F: 70.14\n",
     .err = kShortReadTime0},
    {.name = "CommandLineWinsOverTheFile", .args = {"-s1", "-r500", "-t1"}, .bus = demo_bus(),
     .config = "TTY 2\nREAD_TIME 0\nSENSORS 2\nROM 0 16 7 161 178 3 8 0 132 \nROM 1 16 90 60 33 7 0 0 58 \n",
     .out = "Sensor 1 C: 21.19 F: 70.14\n"},
    {.name = "NegativeSampleCountTakesNoSample",
     .args = {"-a", "-n-3", "-o2", "-d5"},
     .bus = demo_bus(),
     .config = kDemoConfig,
     .out = ""},
    // Ten hours after the first sample: the elapsed seconds go past 16 bits.
    {.name = "ElapsedSecondsCountPastSixteenBits",
     .args = {"-t0", "-o2", "-n11", "-d3600"},
     .bus = demo_bus(),
     .config = kDemoConfig,
     .out = every_hour(10, "\t61.25")},
    // The delay keeps its low 16 bits: 65537 seconds are 1.
    {.name = "DelayKeepsItsLowSixteenBits",
     .args = {"-t0", "-o2", "-n2", "-d65537"},
     .bus = demo_bus(),
     .config = kDemoConfig,
     .out = "0\t61.25\n1\t61.25\n",
     .err = "quillmar: -d 65537 is taken as 1: only its low 16 bits are kept\n"},
    // A failed search leaves nothing to read, but the loop still runs: its
    // lines, empty, and its waits.
    {.name = "FailedSearchStillRunsTheLoopWithoutReadings", .args = {"-i", "-t0", "-a", "-o2", "-n3", "-d4"},
     .bus = std::string(kStart), .config = kOldConfig, .out = "Error Searching for ROMs\n0\n4\n8\n"},
};

INSTANTIATE_TEST_SUITE_P(Discovery, RunTest, testing::ValuesIn(kDiscovery),
                         [](const testing::TestParamInfo<RunCase>& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(Console, RunTest, testing::ValuesIn(kConsole),
                         [](const testing::TestParamInfo<RunCase>& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(LogFile, RunTest, testing::ValuesIn(kLogFile),
                         [](const testing::TestParamInfo<RunCase>& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(CommandLine, RunTest, testing::ValuesIn(kCommandLine),
                         [](const testing::TestParamInfo<RunCase>& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(Failures, RunTest, testing::ValuesIn(kFailures),
                         [](const testing::TestParamInfo<RunCase>& info) { return std::string(info.param.name); });

// The 1-Wire CRC-8 of a ROM code's first seven bytes, bit by bit.
int rom_crc(const int (&seven)[7]) {
  int crc = 0;
  for (int byte : seven) {
    for (int bit = 0; bit < 8; ++bit) {
      const int mix = (crc ^ (byte >> bit)) & 1;
      crc >>= 1;
      if (mix) crc ^= 0x8C;
    }
  }
  return crc;
}

// Every row of the temperature table, from scratchpads on the bus: ten
// sensors whose conversions end with the table's bytes 0, 1, 6 and 7.
TEST(RunTemperatures, EveryTableRowPrintsAsTheTableSays) {
  struct Row {
    const char* bytes;  // scratchpad bytes 0 to 7
    const char* celsius;
    const char* fahrenheit;
  } rows[] = {
      {"32 00 4B 46 FF FF 0C 10", "25.00", "77.00"},     {"2B 00 4B 46 FF FF 09 10", "21.19", "70.14"},
      {"CE FF 4B 46 FF FF 0B 10", "-24.94", "-12.89"},   {"FF FF 4B 46 FF FF 0C 10", "-1.00", "30.20"},
      {"AA 00 4B 46 FF FF 0C 10", "85.00", "185.00"},    {"01 00 4B 46 FF FF 0F 10", "-0.19", "31.66"},
      {"00 01 4B 46 FF FF 10 10", "-128.25", "-198.85"}, {"00 00 4B 46 FF FF 0A 10", "0.12", "32.23"},
      {"DC FF 4B 46 FF FF 06 10", "-17.62", "0.28"},     {"2B 00 4B 46 FF FF 0A 10", "21.12", "70.03"},
  };
  std::string bus = kStart;
  std::string config = "TTY 1\nSENSORS 10\n";
  std::string expected = kBanner;
  int sensor = 0;
  for (const Row& row : rows) {
    const int seven[7] = {0x10, 0x40 + sensor, 0, 0, 0, 0, 0};
    char line[160];
    snprintf(line, sizeof line, "device 10 %02X 00 00 00 00 00\nscratchpad %s\n", seven[1], row.bytes);
    bus += line;
    snprintf(line, sizeof line, "ROM %d 16 %d 0 0 0 0 0 %d \n", sensor, seven[1], rom_crc(seven));
    config += line;
    snprintf(line, sizeof line, "Sensor %d C: %s F: %s\n", sensor, row.celsius, row.fahrenheit);
    expected += line;
    ++sensor;
  }
  Invocation call;
  call.args = {"-a"};
  call.env = {{"QUILLMAR_COM1", "sim:test.bus"}, {"TZ", "UTC0"}};
  const quillmar::test::Run run = quillmar::test::run(call, {{"test.bus", bus}, {"quillmar.cfg", config}});
  EXPECT_EQ(run.out, expected);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.status, 0);
}

// A device that holds every slot low cannot be searched: -i still ends, in
// well under a second of host time, and the samples read nothing.
TEST(RunSearch, BusThatCannotBeSearchedEnds) {
  Invocation call;
  call.args = {"-i", "-a", "-o2"};
  call.env = {{"QUILLMAR_COM1", "sim:test.bus"}, {"TZ", "UTC0"}};
  call.timeout = std::chrono::seconds(10);
  const quillmar::test::Run run = quillmar::test::run(
      call, {{"test.bus", std::string(kStart) + kSensorA + "device 01 F3 84 0D 11 00 00\nholds-slots-low\n"},
             {"quillmar.cfg", kOldConfig}});
  EXPECT_EQ(run.status, 0);
  const std::string tail = "Too many CRC Errors, giving up the search\nError Searching for ROMs\n0\n";
  ASSERT_GE(run.out.size(), tail.size());
  EXPECT_EQ(run.out.substr(run.out.size() - tail.size()), tail);
  EXPECT_EQ(run.file("quillmar.cfg"), kOldConfig);
}

}  // namespace

namespace {

// The README's demo: its two runs on examples/demo.bus print what the
// README shows, in the plain blocks (those after a blank line) of its
// section.
std::vector<std::string> demo_blocks_of_readme() {
  const std::string text = quillmar::test::source_file("README.md");
  std::vector<std::string> blocks;
  size_t at = text.find("## The demo");
  const size_t end = text.find("\n## ", at + 1);
  while (at != std::string::npos) {
    const size_t open = text.find("\n\n```\n", at);
    if (open == std::string::npos || open > end) break;
    const size_t close = text.find("\n```\n", open + 6);
    blocks.push_back(text.substr(open + 6, close + 1 - (open + 6)));
    at = close + 5;
  }
  return blocks;
}

TEST(RunDemo, PrintsWhatTheReadmeShows) {
  const std::vector<std::string> blocks = demo_blocks_of_readme();
  ASSERT_EQ(blocks.size(), 2u);
  Invocation find;
  find.args = {"-s1", "-i"};
  find.env = {{"QUILLMAR_COM1", "sim:" + quillmar::test::source_path("examples/demo.bus")}};
  const quillmar::test::Run found = quillmar::test::run(find);
  EXPECT_EQ(found.out, blocks[0]);
  EXPECT_EQ(found.err, "");
  EXPECT_EQ(found.file("quillmar.cfg"), kDemoConfig);

  Invocation sample = find;
  sample.args = {"-a", "-n6", "-d60", "-o2"};
  const quillmar::test::Outcome sampled = found.folder->run(sample);
  EXPECT_EQ(sampled.out, blocks[1]);
  EXPECT_EQ(sampled.err, "");
  EXPECT_EQ(sampled.status, 0);
}

}  // namespace
