// OUTPUT csv, json and influx on the emulated PC, byte for byte: names with
// blanks, quotes, commas, UTF-8 and the characters each form must escape; a
// failed reading in each; the console and a log file appended across runs.
// tests/formats/parse_outputs.py reads the same outputs back with real
// parsers.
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
using quillmar::test::Rom;
using quillmar::test::rom_of;
using quillmar::test::sensor_rom;
using quillmar::test::sensor_lines;
using RunCase = quillmar::test::BusRunCase;


const Rom kKitchen = sensor_rom(0x28, 0xA2);  // 28A23C210700000C
const Rom kLiving = sensor_rom(0x10, 0x5A);   // 105A3C210700003A
const Rom kGone = sensor_rom(0x10, 0x77);     // 10773C21070000C6, not on the bus

const std::string kBus = quillmar::test::kBusStart + device_line(kKitchen) + "temperature 0.25\n" +
                         device_line(kLiving) + "temperature 21.1875\n";
// Every character that one of the forms must quote or escape.
const std::string kKitchenName = "Küche \"Nord\", Tür=1 \\ x";
const std::string kNames = "NAME 28A23C210700000C " + kKitchenName + "\nNAME 105A3C210700003A Living room\n";

std::string config(const std::string& output) {
  return "TTY 1\nFAIL_TIME 5\nREAD_TIME 500\nFAMILIES 16 40\nOUTPUT " + output + "\n" + kNames +
         sensor_lines({kKitchen, kLiving, kGone});
}

const char kGoneFails[] = "CRC Error (63) with Scratchpad:FF FF FF FF FF FF FF FF FF  -- Skipping it\n"
                          "Error reading Scratchpad\n";
const std::string kCsvHeader = "time,\"Küche \"\"Nord\"\", Tür=1 \\ x\",Living room,10773C21070000C6\r\n";
const std::string kCsvRow = "2024-03-05T14:07:00Z,0.25,21.19,\r\n";
const std::string kJsonLine =
    "{\"time\":\"2024-03-05T14:07:00Z\",\"unix_time\":1709647620,\"sensors\":["
    "{\"sensor\":0,\"rom\":\"28A23C210700000C\",\"name\":\"Küche \\\"Nord\\\", Tür=1 \\\\ x\",\"read\":true,"
    "\"celsius\":0.25,\"fahrenheit\":32.45},"
    "{\"sensor\":1,\"rom\":\"105A3C210700003A\",\"name\":\"Living room\",\"read\":true,"
    "\"celsius\":21.19,\"fahrenheit\":70.14},"
    "{\"sensor\":2,\"rom\":\"10773C21070000C6\",\"name\":null,\"read\":false,\"celsius\":null,\"fahrenheit\":null}]}\n";
const std::string kInfluxLines =
    "quillmar,rom=28A23C210700000C,name=Küche\\ \"Nord\"\\,\\ Tür\\=1\\ \\\\\\ x celsius=0.25,fahrenheit=32.45 "
    "1709647620000000000\n"
    "quillmar,rom=105A3C210700003A,name=Living\\ room celsius=21.19,fahrenheit=70.14 1709647620000000000\n";

class OutputRunTest : public testing::TestWithParam<RunCase> {};

TEST_P(OutputRunTest, OutputFilesAndStatus) {
  if (!QUILLMAR_HAVE_JSON && std::string(GetParam().name).find("Json") != std::string::npos) {
    GTEST_SKIP() << "built without the JSON library";
  }
  quillmar::test::expect_bus_run(GetParam());
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, OutputRunTest,
    testing::Values(
        RunCase{.name = "CsvOnTheConsole", .args = {"-a"}, .bus = kBus, .config = config("csv"),
                .out = kGoneFails + kCsvHeader + kCsvRow},
        // The header row once a run on the console; the time of each sample.
        RunCase{.name = "CsvRowPerSample", .args = {"-a", "-n2", "-d60"}, .bus = kBus, .config = config("csv"),
                .out = kGoneFails + kCsvHeader + kCsvRow + kGoneFails + "2024-03-05T14:08:00Z,0.25,21.19,\r\n"},
        RunCase{.name = "CsvToALogFile", .args = {"-a", "-l", "day.csv"}, .bus = kBus, .config = config("csv"),
                .out = kGoneFails, .logs = {{"day.csv", kCsvHeader + kCsvRow}}},
        // A pipe has no first line to read back: its header row goes once a run.
        RunCase{.name = "CsvToAPipe", .args = {"-a", "-n2", "-d60", "-l", "/dev/stdout"}, .bus = kBus,
                .config = config("csv"),
                .out = kGoneFails + kCsvHeader + kCsvRow + kGoneFails + "2024-03-05T14:08:00Z,0.25,21.19,\r\n"},
        // -t reads one sensor: the record has its column alone.
        RunCase{.name = "CsvOfOneSensor", .args = {"-t1"}, .bus = kBus, .config = config("csv"),
                .out = "time,Living room\r\n2024-03-05T14:07:00Z,21.19\r\n"},
        // A sample that reads nothing writes no record.
        RunCase{.name = "CsvOfNoSensor", .args = {"-t7", "-v"}, .bus = kBus, .config = config("csv"),
                .out = "Sensor 7 is not in the sensor list\n"},
        // OUTPUT takes the place of -o.
        RunCase{.name = "CsvInPlaceOfFormatTwo", .args = {"-a", "-o2"}, .bus = kBus, .config = config("csv"),
                .out = kGoneFails + kCsvHeader + kCsvRow},
        RunCase{.name = "JsonOnTheConsole", .args = {"-a"}, .bus = kBus, .config = config("json"),
                .out = kGoneFails + kJsonLine},
        RunCase{.name = "JsonToALogFile", .args = {"-a", "-l", "day.jsonl"}, .bus = kBus, .config = config("json"),
                .out = kGoneFails, .logs = {{"day.jsonl", kJsonLine}}},
        RunCase{.name = "InfluxOnTheConsole", .args = {"-a"}, .bus = kBus, .config = config("influx"),
                .out = kGoneFails + kInfluxLines},
        RunCase{.name = "InfluxToALogFile", .args = {"-a", "-l", "day.lp"}, .bus = kBus, .config = config("influx"),
                .out = kGoneFails, .logs = {{"day.lp", kInfluxLines}}},
        // With -v the scratchpad goes to standard error: the record stays whole.
        RunCase{.name = "InfluxVerbose", .args = {"-t1", "-v"}, .bus = kBus, .config = config("influx"),
                .out = "quillmar,rom=105A3C210700003A,name=Living\\ room celsius=21.19,fahrenheit=70.14 "
                       "1709647620000000000\n",
                .err = "quillmar: sensor 1, Living room:\n  Temperature   : 0x2A\n  Sign          : 0x00\n"
                       "  TH            : 0x4B\n  TL            : 0x46\n  Remain        : 0x09\n"
                       "  Count Per C   : 0x10\n  CRC           : 0xEA\n"}),
    [](const testing::TestParamInfo<RunCase>& info) { return info.param.name; });

// A build without the JSON library keeps the line and the format of -o,
// and says so once.
TEST(OutputWithoutJson, WritesTheFormatOfOAndSaysSo) {
  if (QUILLMAR_HAVE_JSON) GTEST_SKIP() << "built with the JSON library";
  quillmar::test::expect_bus_run(
      {.name = "NoJson", .args = {"-a", "-n2"}, .bus = kBus, .config = config("json"),
       .out = "Sensor 0 C: 0.25 F: 32.45\nSensor 1 C: 21.19 F: 70.14\n" + std::string(kGoneFails) +
              "Sensor 0 C: 0.25 F: 32.45\nSensor 1 C: 21.19 F: 70.14\n" + kGoneFails,
       .err = "quillmar: this build writes no JSON (nlohmann-json3-dev was missing when it was built); OUTPUT json "
              "gives the format of -o instead\n"});
}

// A log file takes the rows of every run; only the first run writes the
// header row, and a file that began with other columns is said to.
TEST(OutputLogFile, AppendedAcrossRunsWithOneHeaderRow) {
  quillmar::test::Folder folder({{"test.bus", kBus}, {"quillmar.cfg", config("csv")}});
  quillmar::test::Invocation call;
  call.args = {"-a", "-l", "day.csv"};
  call.env = {{"QUILLMAR_COM1", "sim:test.bus"}, {"TZ", "UTC0"}};
  for (int run = 0; run < 3; ++run) {
    const quillmar::test::Outcome outcome = folder.run(call);
    EXPECT_EQ(outcome.status, 0) << outcome.describe();
    EXPECT_EQ(outcome.err, "") << outcome.describe();
  }
  EXPECT_EQ(folder.read("day.csv"), kCsvHeader + kCsvRow + kCsvRow + kCsvRow);

  // A sensor less: the rows go on below the old header, and the user is told.
  folder.write("quillmar.cfg", "TTY 1\nFAMILIES 16 40\nOUTPUT csv\n" + kNames + sensor_lines({kKitchen, kLiving}));
  const quillmar::test::Outcome outcome = folder.run(call);
  EXPECT_EQ(outcome.err,
            "quillmar: day.csv begins with another header row than this run's columns "
            "(time,\"Küche \"\"Nord\"\", Tür=1 \\ x\",Living room); the rows are appended below it\n");
  EXPECT_EQ(folder.read("day.csv"), kCsvHeader + kCsvRow + kCsvRow + kCsvRow + "2024-03-05T14:07:00Z,0.25,21.19\r\n");
}

// The metrics file labels a named sensor's series with its name, escaped
// as the text format says; an unnamed one keeps its labels.
TEST(OutputNames, ReachTheMetricsFile) {
  quillmar::test::Invocation call;
  call.args = {"-a"};
  call.env = {{"QUILLMAR_COM1", "sim:test.bus"}, {"TZ", "UTC0"}};
  const quillmar::test::Run run = quillmar::test::run(
      call,
      {{"test.bus", kBus},
       {"quillmar.cfg", "TTY 1\nFAMILIES 16 40\nMETRICS metrics.prom\n" + kNames + sensor_lines({kKitchen, kGone})}});
  const std::string metrics = run.file("metrics.prom").value_or("");
  EXPECT_NE(metrics.find("quillmar_temperature_celsius{bus=\"test.bus\",rom=\"28A23C210700000C\","
                         "name=\"Küche \\\"Nord\\\", Tür=1 \\\\ x\"} 0.25\n"),
            std::string::npos)
      << metrics;
  EXPECT_NE(metrics.find("quillmar_reading_success{bus=\"test.bus\",rom=\"10773C21070000C6\"} 0\n"), std::string::npos)
      << metrics;
}

// examples/named gives the CSV that the README shows.
TEST(OutputExample, NamedHouseWritesTheReadmesCsv) {
  auto example = [](const std::string& name) { return quillmar::test::source_file("examples/named/" + name); };
  quillmar::test::Invocation call;
  call.args = {"-a", "-n2", "-d60", "-l", "day.csv"};
  call.env = {{"QUILLMAR_COM1", "sim:house.bus"}};
  const quillmar::test::Run run =
      quillmar::test::run(call, {{"house.bus", example("house.bus")}, {"quillmar.cfg", example("quillmar.cfg")}});
  EXPECT_EQ(run.out, "Quillmar v1.1\n\n");
  EXPECT_EQ(run.file("day.csv"),
            "time,\"Freezer, \"\"chest\"\"\",Living room,Garage\r\n"
            "2024-03-05T14:07:00Z,-19.00,21.12,5.19\r\n"
            "2024-03-05T14:08:00Z,-19.00,21.12,5.19\r\n");
  EXPECT_EQ(run.err,
            "quillmar: sensor 0 (2817B3400A00004B, Freezer, \"chest\"): resolution set from 12 to 9 bits and stored "
            "in its EEPROM\n"
            "quillmar: sensor 1 (28A2D984000002EA, Living room): resolution set from 12 to 11 bits and stored in its "
            "EEPROM\n");
}

}  // namespace
