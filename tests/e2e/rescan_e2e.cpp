// A service that follows its bus (RESCAN): sensors that come, go and come
// back while it runs, in virtual time on the emulated bus, with the bus
// file's presence windows; the numbers they keep, the lines of
// quillmar.cfg, the columns of every format, RESOLUTION caught up with and
// the EEPROM written once, and MAX_STEP's second readings.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bus_runs.h"
#include "e2e_support.h"
#include "service_texts.h"
#include "support/expected_texts.h"
#include "support/rom_codes.h"

namespace {

using namespace quillmar::test;
using E2eRun = quillmar::test::Run;

const Rom kGarage = sensor_rom(0x10, 0x5A);
const Rom kCellar = sensor_rom(0x10, 0xC8);
const Rom kAttic = sensor_rom(0x28, 0xA2);

// The three of them, each with a temperature of its own, so that a value
// tells whose it is.
const std::map<Rom, std::string> kValues = {{kGarage, "21.50"}, {kCellar, "-4.75"}, {kAttic, "30.00"}};

std::string device(const Rom& rom, const std::string& more = "") {
  return device_line(rom) + "temperature " + kValues.at(rom) + "\n" + more;
}

Invocation service_args(const std::vector<std::string>& args) {
  Invocation call;
  call.args = args;
  call.env = {{"QUILLMAR_COM1", "sim:test.bus"}, {"TZ", "UTC0"}};
  return call;
}


std::vector<std::string> fields_of(const std::string& line, char separator) {
  std::vector<std::string> fields;
  std::string field;
  for (char ch : line) {
    if (ch == separator) {
      fields.push_back(field);
      field.clear();
    } else {
      field += ch;
    }
  }
  fields.push_back(field);
  return fields;
}

std::string metric(const std::string& prom, const std::string& name, const Rom& rom) {
  for (const std::string& line : lines_of(prom)) {
    if (line.rfind(name + "{", 0) == 0 && line.find("rom=\"" + hex(rom) + "\"") != std::string::npos) {
      return line.substr(line.rfind(' ') + 1);
    }
  }
  return "";
}

// --- A sensor that appears ------------------------------------------------

// The attic's probe is plugged in two hours after the service started. The
// search after the sample of 7200 s finds it, it gets number 2 after the
// two listed, and the next sample reads it; every line of the user's file
// stays as it was, its CR LF and its last line without a line end too.
TEST(Rescan, ASensorThatAppearsIsListedStoredPublishedAndRead) {
  const std::string before_list =
      "# the garage and the cellar\nTTY 1\r\nFAMILIES 16 40\nSERVICE 1\nNAME " + hex(kGarage) +
      " Garage\n\nMETRICS bus.prom\n";
  const std::string config = before_list + sensor_lines({kGarage, kCellar}) + "# nothing after this";
  const std::string bus = kBusStart + device(kGarage) + device(kCellar) + device(kAttic, "absent time 0..7200\n") +
                          "signal TERM at 7330\n";
  const E2eRun run = quillmar::test::run(service_args({"-a", "-d60", "-o2", "-l", "rows.tsv"}),
                                         {{"test.bus", bus}, {"quillmar.cfg", config}});
  SCOPED_TRACE(run.describe());
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, kBanner);
  EXPECT_EQ(run.err, started(60) + "quillmar: sensor 2 (" + hex(kAttic) +
                         ") is new on the bus: quillmar.cfg lists it, and it is read from the next sample on\n" +
                         stopped("SIGTERM", 123));
  const std::string listed = sensor_lines({kGarage, kCellar, kAttic});
  EXPECT_EQ(run.file("quillmar.cfg"), before_list + listed + "# nothing after this");
  std::string rows;
  for (int elapsed = 0; elapsed <= 7320; elapsed += 60) {
    rows += std::to_string(elapsed) + "\t21.50\t-4.75" + (elapsed > 7200 ? "\t30.00" : "") + "\n";
  }
  EXPECT_EQ(run.file("rows.tsv"), rows);
  const std::string prom = run.file("bus.prom").value_or("");
  EXPECT_EQ(metric(prom, "quillmar_temperature_celsius", kAttic), "30.00") << prom;
  EXPECT_EQ(metric(prom, "quillmar_sensor_present", kAttic), "1") << prom;
}

// Where the new lines go, whatever the file around the list holds.
struct StoredCase {
  const char* name;
  std::string before;  // quillmar.cfg at the start
  std::string after;   // once the attic's probe is found
};

void PrintTo(const StoredCase& c, std::ostream* os) { *os << c.name; }

const std::string kTwoListed = sensor_lines({kGarage, kCellar});
const std::string kThreeListed = sensor_lines({kGarage, kCellar, kAttic});
const std::string kAtticLine = kThreeListed.substr(kThreeListed.find("ROM 2"));
const std::string kTwoRomLines = kTwoListed.substr(kTwoListed.find("ROM 0"));

std::string crlf(const std::string& text) {
  std::string lines;
  for (char ch : text) lines += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
  return lines;
}

const std::vector<StoredCase> kStoredCases = {
    {"LinesAfterTheListStayAfterIt",
     "TTY 1\nFAMILIES 16 40\nSERVICE 1\n" + kTwoListed + "OFFSET " + hex(kGarage) + " -0.5\n# end\n",
     "TTY 1\nFAMILIES 16 40\nSERVICE 1\n" + kThreeListed + "OFFSET " + hex(kGarage) + " -0.5\n# end\n"},
    {"WordsAfterTheCountStay", "TTY 1\nFAMILIES 16 40\nSERVICE 1\nsensors   2   kept by hand\n" + kTwoRomLines,
     "TTY 1\nFAMILIES 16 40\nSERVICE 1\nsensors   3   kept by hand\n" + kTwoRomLines + kAtticLine},
    {"CrLfLinesGetCrLfLines", crlf("TTY 1\nFAMILIES 16 40\nSERVICE 1\n" + kTwoListed),
     crlf("TTY 1\nFAMILIES 16 40\nSERVICE 1\n" + kThreeListed)},
    {"ALastRomLineWithoutItsEnd", "TTY 1\nFAMILIES 16 40\nSERVICE 1\n" + kTwoListed.substr(0, kTwoListed.size() - 1),
     "TTY 1\nFAMILIES 16 40\nSERVICE 1\n" + kThreeListed},
};

class RescanStored : public testing::TestWithParam<StoredCase> {};

TEST_P(RescanStored, TheNewLineGoesIntoTheListAndNothingElseChanges) {
  const StoredCase& c = GetParam();
  const std::string bus = kBusStart + device(kGarage) + device(kCellar) + device(kAttic, "absent time 0..100\n") +
                          "signal TERM at 330\n";
  const E2eRun run = quillmar::test::run(service_args({"-a", "-d60", "-o2", "-l", "rows.tsv"}),
                                         {{"test.bus", bus}, {"quillmar.cfg", c.before}});
  SCOPED_TRACE(run.describe());
  EXPECT_EQ(run.file("quillmar.cfg"), c.after);
}

INSTANTIATE_TEST_SUITE_P(Rescan, RescanStored, testing::ValuesIn(kStoredCases),
                         [](const testing::TestParamInfo<StoredCase>& info) { return info.param.name; });

// A service started on a file without a list (the user wrote the settings
// first) lists every sensor it finds, numbered in search order.
TEST(Rescan, AFileWithoutAListGetsOne) {
  const std::string bus = kBusStart + device(kGarage) + device(kCellar) + "signal TERM at 330\n";
  const E2eRun run = quillmar::test::run(service_args({"-a", "-d60", "-o2"}),
                                         {{"test.bus", bus}, {"quillmar.cfg", "TTY 1\nSERVICE 1\nRESCAN 60\n"}});
  SCOPED_TRACE(run.describe());
  EXPECT_EQ(run.file("quillmar.cfg"), "TTY 1\nSERVICE 1\nRESCAN 60\n" + kTwoListed);
  // The first search comes after the sample of 60 s.
  EXPECT_EQ(run.out, std::string(kBanner) + "0\n60\n120\t21.50\t-4.75\n180\t21.50\t-4.75\n240\t21.50\t-4.75\n"
                                            "300\t21.50\t-4.75\n");
}

// A file whose reading stopped at a broken line holds more than the run
// read: a number added to the run's list could clash with a line behind
// it, so the file is left as it is.
TEST(Rescan, AFileWithABrokenLineIsLeftAlone) {
  const std::string config = "TTY 1\nFAMILIES 16 40\nSERVICE 1\n" + kTwoListed + "MQTT_EXPIRE soon\n";
  const std::string bus = kBusStart + device(kGarage) + device(kCellar) + device(kAttic, "absent time 0..100\n") +
                          "signal TERM at 390\n";
  const E2eRun run = quillmar::test::run(service_args({"-a", "-d60", "-o2", "-l", "rows.tsv"}),
                                         {{"test.bus", bus}, {"quillmar.cfg", config}});
  SCOPED_TRACE(run.describe());
  EXPECT_EQ(run.file("quillmar.cfg"), config);
  EXPECT_NE(run.err.find("quillmar: quillmar.cfg line 7 "), std::string::npos);
  EXPECT_NE(run.err.find(", so the run's list is not the file's; it is left as it is, without the new sensor's ROM "
                         "line: the run reads and publishes it all the same\n"
                         "quillmar: sensor 2 (" + hex(kAttic) + ") is new on the bus: it is read from the next "
                         "sample on\n"),
            std::string::npos);
  EXPECT_NE(run.file("rows.tsv").value_or("").find("360\t21.50\t-4.75\t30.00\n"), std::string::npos);
}

// RESCAN 0 searches nothing: a probe plugged in stays unread, and the file
// as it was.
TEST(Rescan, ZeroSearchesNothing) {
  const std::string config = "TTY 1\nFAMILIES 16 40\nSERVICE 1\nRESCAN 0\n" + kTwoListed;
  const std::string bus = kBusStart + device(kGarage) + device(kCellar) + device(kAttic, "absent time 0..100\n") +
                          "signal TERM at 700\n";
  const E2eRun run = quillmar::test::run(service_args({"-a", "-d60", "-o2", "-l", "rows.tsv"}),
                                         {{"test.bus", bus}, {"quillmar.cfg", config}});
  SCOPED_TRACE(run.describe());
  EXPECT_EQ(run.file("quillmar.cfg"), config);
  EXPECT_EQ(run.err, started(60) + stopped("SIGTERM", 12));
}

// --- A sensor that leaves and comes back -----------------------------------

// The cellar's probe is away from 1000 s to 3000 s. The search of 1200 s
// misses it, its reading of 1260 s fails too, it is said gone once, keeps its column (empty while it is
// away) and its number, and is back with its first reading; the metrics
// give it absent, then present, and when it was last seen.
TEST(Rescan, ASensorThatLeavesIsGoneWithinAnIntervalAndBackByItself) {
  const std::string config = "TTY 1\nSERVICE 1\nMETRICS bus.prom\n" + sensor_lines({kGarage, kCellar});
  const std::string bus = kBusStart + device(kGarage) + device(kCellar, "absent time 1000..3000\n") +
                          "signal TERM at 3630\n";
  const E2eRun run = quillmar::test::run(service_args({"-a", "-d60", "-o2", "-l", "rows.tsv"}),
                                         {{"test.bus", bus}, {"quillmar.cfg", config}});
  SCOPED_TRACE(run.describe());
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, started(60) + "quillmar: sensor 1 (" + hex(kCellar) +
                         ") is gone: the search at 2024-03-05 14:27:01 did not find it, and its reading after it "
                         "failed; it keeps its number, and its readings fail until it is back\n"
                         "quillmar: sensor 1 (" + hex(kCellar) + ") is back, 29 min after it was found gone\n" +
                         stopped("SIGTERM", 61));
  std::string rows;
  for (int elapsed = 0; elapsed <= 3600; elapsed += 60) {
    const bool away = elapsed > 1000 && elapsed < 3000;
    rows += std::to_string(elapsed) + "\t21.50\t" + (away ? "" : "-4.75") + "\n";
  }
  EXPECT_EQ(run.file("rows.tsv"), rows);
  EXPECT_EQ(run.file("quillmar.cfg"), config);
  const std::string prom = run.file("bus.prom").value_or("");
  EXPECT_EQ(metric(prom, "quillmar_sensor_present", kCellar), "1") << prom;
  // 2024-03-05 14:07:00 UTC is 1709647620; the last sample began at 3600 s.
  EXPECT_EQ(metric(prom, "quillmar_sensor_last_seen_timestamp_seconds", kCellar).substr(0, 7), "1709651") << prom;
}

// What the metrics say while it is away.
TEST(Rescan, TheMetricsOfASensorGoneSayItIsAbsent) {
  const std::string config = "TTY 1\nSERVICE 1\nMETRICS bus.prom\n" + sensor_lines({kGarage, kCellar});
  const std::string bus = kBusStart + device(kGarage) + device(kCellar, "absent time 100..\n") +
                          "signal TERM at 630\n";
  const E2eRun run = quillmar::test::run(service_args({"-a", "-d60", "-o2", "-l", "rows.tsv"}),
                                         {{"test.bus", bus}, {"quillmar.cfg", config}});
  SCOPED_TRACE(run.describe());
  const std::string prom = run.file("bus.prom").value_or("");
  EXPECT_EQ(metric(prom, "quillmar_sensor_present", kCellar), "0") << prom;
  EXPECT_EQ(metric(prom, "quillmar_sensor_present", kGarage), "1") << prom;
  // Last seen by the reading of the sample at 60 s.
  EXPECT_EQ(metric(prom, "quillmar_sensor_last_seen_timestamp_seconds", kCellar), "1709647681") << prom;
  EXPECT_EQ(metric(prom, "quillmar_reading_success", kCellar), "0") << prom;
}

// On a bus where the search itself fails (the adapter cut off), the
// failed readings are what tell: the sensor is gone once they have failed
// for one interval, and back with the bus.
TEST(Rescan, ReadingsThatFailForAnIntervalMakeASensorGone) {
  const std::string config = "TTY 1\nSERVICE 1\nRESCAN 120\n" + sensor_lines({kGarage});
  const std::string bus = kBusStart + device(kGarage, "bad-crc time 100..400\n") + "signal TERM at 530\n";
  const E2eRun run = quillmar::test::run(service_args({"-a", "-d60", "-o2", "-l", "rows.tsv"}),
                                         {{"test.bus", bus}, {"quillmar.cfg", config}});
  SCOPED_TRACE(run.describe());
  EXPECT_EQ(run.err, started(60) + "quillmar: sensor 0 (" + hex(kGarage) +
                         ") is gone: its readings have failed since 2024-03-05 14:09:00 (2 min); it keeps its "
                         "number, and its readings fail until it is back\n"
                         "quillmar: sensor 0 (" + hex(kGarage) + ") is back, 3 min after it was found gone\n" +
                         stopped("SIGTERM", 9));
}

// --- Columns ----------------------------------------------------------------

// The cellar leaves for a while and the attic's probe comes mid-run: in
// each format every value stands in its own sensor's column or under its
// own sensor's name, never another's.
struct ColumnsCase {
  const char* name;
  std::vector<std::string> args;
  std::string output_line;  // of quillmar.cfg
};

void PrintTo(const ColumnsCase& c, std::ostream* os) { *os << c.name; }

const std::vector<ColumnsCase> kColumnsCases = {
    {"Format2", {"-o2"}, ""},
    {"Format3", {"-o3"}, ""},
    {"Csv", {}, "OUTPUT csv\n"},
    {"Json", {}, "OUTPUT json\n"},
    {"Influx", {}, "OUTPUT influx\n"},
};

class RescanColumns : public testing::TestWithParam<ColumnsCase> {};

std::string fahrenheit_of(const std::string& celsius) {
  char text[16];
  snprintf(text, sizeof text, "%3.2f", std::stod(celsius) * 9 / 5 + 32);
  return text;
}

TEST_P(RescanColumns, NoValueUnderAnotherSensor) {
  const ColumnsCase& c = GetParam();
#if !QUILLMAR_HAVE_JSON
  if (c.output_line == "OUTPUT json\n") GTEST_SKIP() << "built without nlohmann-json3-dev";
#endif
  const std::vector<Rom> order = {kGarage, kCellar, kAttic};
  const std::string config =
      "TTY 1\nFAMILIES 16 40\nSERVICE 1\n" + c.output_line + "NAME " + hex(kCellar) + " Cellar\n" + kTwoListed;
  const std::string bus = kBusStart + device(kGarage) + device(kCellar, "absent time 500..1300\n") +
                          device(kAttic, "absent time 0..800\n") + "signal TERM at 1830\n";
  std::vector<std::string> args = {"-a", "-d60", "-l", "readings.log"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  const E2eRun run = quillmar::test::run(service_args(args), {{"test.bus", bus}, {"quillmar.cfg", config}});
  SCOPED_TRACE(run.describe());
  ASSERT_EQ(run.status, 0);
  const std::vector<std::string> lines = lines_of(run.file("readings.log").value_or(""));
  ASSERT_FALSE(lines.empty());
  int attic_values = 0;
  int cellar_gaps = 0;
  auto expect_value = [&](const Rom& rom, const std::string& value, const std::string& line) {
    if (value.empty()) {
      if (rom == kCellar) ++cellar_gaps;
      return;
    }
    if (rom == kAttic) ++attic_values;
    const std::string celsius = kValues.at(rom);
    const bool fahrenheit = c.args == std::vector<std::string>{"-o3"};
    // JSON's numbers have no trailing zeros.
    const bool json = c.output_line == "OUTPUT json\n";
    EXPECT_TRUE(fahrenheit ? value == fahrenheit_of(celsius) : json ? std::stod(value) == std::stod(celsius)
                                                                    : value == celsius)
        << hex(rom) << " shows " << value << " in: " << line;
  };
  if (c.output_line.empty()) {
    for (const std::string& line : lines) {
      const std::vector<std::string> fields = fields_of(line, '\t');
      ASSERT_LE(fields.size(), 4u) << line;
      for (size_t column = 1; column < fields.size(); ++column) expect_value(order[column - 1], fields[column], line);
    }
  } else if (c.output_line == "OUTPUT csv\n") {
    std::vector<std::string> header;
    int headers = 0;
    for (const std::string& line : lines) {
      const std::vector<std::string> fields = fields_of(line, ',');
      if (fields[0] == "time") {
        header = fields;
        ++headers;
        continue;
      }
      ASSERT_EQ(fields.size(), header.size()) << line;
      for (size_t column = 1; column < fields.size(); ++column) {
        const std::string& name = header[column];
        const Rom& rom = name == "Cellar" ? kCellar : name == hex(kGarage) ? kGarage : kAttic;
        EXPECT_TRUE(name == "Cellar" || name == hex(kGarage) || name == hex(kAttic)) << name;
        expect_value(rom, fields[column], line);
      }
    }
    EXPECT_EQ(headers, 2) << "the first, and one when the attic's column came";
  } else {
    const bool json = c.output_line == "OUTPUT json\n";
    for (const std::string& line : lines) {
      for (const Rom& rom : order) {
        const size_t at = line.find(hex(rom));
        if (at == std::string::npos) {
          if (rom == kCellar && json) ADD_FAILURE() << "a record without the cellar: " << line;
          if (rom == kCellar) ++cellar_gaps;
          continue;
        }
        const std::string key = json ? "\"celsius\":" : "celsius=";
        const size_t value_at = line.find(key, at) + key.size();
        const std::string value = line.substr(value_at, line.find_first_of(",} ", value_at) - value_at);
        expect_value(rom, value == "null" ? "" : value, line);
      }
    }
  }
  EXPECT_GT(attic_values, 0) << "the attic's probe was read";
  EXPECT_GT(cellar_gaps, 0) << "the cellar's gap shows";
}

INSTANTIATE_TEST_SUITE_P(Rescan, RescanColumns, testing::ValuesIn(kColumnsCases),
                         [](const testing::TestParamInfo<ColumnsCase>& info) { return info.param.name; });

// --- RESOLUTION catching up ------------------------------------------------

// The first probe is away at the service's first samples and gets its
// resolution once it reads; the second is a clone whose EEPROM does not
// keep the configuration: its copy fails once, it is set in its scratchpad
// for the run, and when it comes back from an absence (power-on, 12 bits
// again) it is set in its scratchpad alone. Each gets one Copy Scratchpad.
TEST(RescanResolution, AbsentAtStartAndLostAfterAnAbsenceWithOneCopyEach) {
  const Rom late = sensor_rom(0x28, 0x61);
  const Rom forgetful = sensor_rom(0x28, 0x62);
  const std::string config = "TTY 1\nFAMILIES 40\nSERVICE 1\nRESOLUTION " + hex(late) + " 9\nRESOLUTION " +
                             hex(forgetful) + " 10\n" + sensor_lines({late, forgetful});
  const std::string bus = kBusStart + device_line(late) + "temperature 20.5\nabsent time 0..200\n" +
                          device_line(forgetful) + "temperature 19.25\nclone config-not-copied\n"
                          "absent time 1000..2000\nsignal TERM at 2430\n";
  Invocation call = service_args({"-a", "-d300", "-o2", "-l", "rows.tsv"});
  call.env["QUILLMAR_SIM_TRACE"] = "trace.txt";
  const E2eRun run = quillmar::test::run(call, {{"test.bus", bus}, {"quillmar.cfg", config}});
  SCOPED_TRACE(run.describe());
  const std::string late_who = "sensor 0 (" + hex(late) + ")";
  const std::string forgetful_who = "sensor 1 (" + hex(forgetful) + ")";
  EXPECT_EQ(run.err,
            started(300) + "quillmar: " + late_who +
                ": its resolution cannot be checked; it is checked again before its next reading\n"
                "quillmar: " + forgetful_who +
                ": the copy to its EEPROM did not take: it still holds 12 bits; set to 10 bits in its scratchpad "
                "for this run, and its EEPROM is not written again in this run\n"
                "quillmar: " + late_who + ": resolution set from 12 to 9 bits and stored in its EEPROM\n"
                "quillmar: " + forgetful_who + " is gone: the search at 2024-03-05 14:27:00 did not find it, and "
                "its reading after it failed; it keeps its number, and its readings fail until it is back\n"
                "quillmar: " + forgetful_who + ": resolution set from 12 to 10 bits in its scratchpad; its EEPROM "
                "is not written again in this run, as the copy to it did not take\n"
                "quillmar: " + forgetful_who + " is back, 10 min after it was found gone\n" + stopped("SIGTERM", 9));
  // Every reading but those while the clone was away, at the resolution
  // asked for (9 bits show halves, 10 bits quarters).
  EXPECT_EQ(run.file("rows.tsv"), "0\t\t19.25\n300\t20.50\t19.25\n600\t20.50\t19.25\n900\t20.50\t19.25\n"
                                  "1200\t20.50\t\n1500\t20.50\t\n1800\t20.50\t\n2100\t20.50\t19.25\n"
                                  "2400\t20.50\t19.25\n");
  const std::string trace = run.file("trace.txt").value_or("");
  EXPECT_EQ(times_received(trace, late, "0x48"), 1);
  EXPECT_EQ(times_received(trace, forgetful, "0x48"), 1);
  // Write Scratchpad: the late one's once; the clone's at the start, after
  // its failed copy, and after its comeback.
  EXPECT_EQ(times_received(trace, late, "0x4E"), 1);
  EXPECT_EQ(times_received(trace, forgetful, "0x4E"), 3);
}

// A probe plugged in for which the user wrote a RESOLUTION line first gets
// its resolution before its first reading.
TEST(RescanResolution, ANewSensorGetsItsResolution) {
  const std::string config = "TTY 1\nFAMILIES 16 40\nSERVICE 1\nRESOLUTION " + hex(kAttic) + " 9\n" +
                             sensor_lines({kGarage});
  const std::string bus = kBusStart + device(kGarage) + device_line(kAttic) +
                          "temperature 30.3125\nabsent time 0..100\nsignal TERM at 390\n";
  const E2eRun run = quillmar::test::run(service_args({"-a", "-d60", "-o2", "-l", "rows.tsv"}),
                                         {{"test.bus", bus}, {"quillmar.cfg", config}});
  SCOPED_TRACE(run.describe());
  EXPECT_EQ(run.err, started(60) + "quillmar: sensor 1 (" + hex(kAttic) +
                         ") is new on the bus: quillmar.cfg lists it, and it is read from the next sample on\n"
                         "quillmar: sensor 1 (" + hex(kAttic) +
                         "): resolution set from 12 to 9 bits and stored in its EEPROM\n" + stopped("SIGTERM", 7));
  // 9 bits show halves: 30.3125 reads 30.00.
  EXPECT_EQ(run.file("rows.tsv"), "0\t21.50\n60\t21.50\n120\t21.50\n180\t21.50\n240\t21.50\n300\t21.50\n"
                                  "360\t21.50\t30.00\n");
}

// --- MAX_STEP ------------------------------------------------------------------

// A spike of one conversion, a real step that lasts, and a sensor that
// keeps jumping: a spike's window covers the start of one sample's first
// conversion and not that of the second reading right after it (a
// DS1820's conversion measures as it starts; 85 degrees would be taken for
// its power-on value and converted again anyway).
std::string spikes_at(const std::vector<int>& seconds, const std::string& spike) {
  std::string lines;
  for (int at : seconds) {
    lines += "temperature " + spike + " from " + std::to_string(at) + "\ntemperature 21.5 from " + std::to_string(at) +
             ".3\n";
  }
  return lines;
}

struct StepCase {
  const char* name;
  std::string config_line;
  std::string temperatures;  // the garage's, after its steady 21.5
  std::string rows;
  std::string err;
  std::string implausible;   // the count in the metrics; empty: none
};

void PrintTo(const StepCase& c, std::ostream* os) { *os << c.name; }

const std::string kWho = "quillmar: sensor 0 (" + hex(kGarage) + ")";

const std::vector<StepCase> kStepCases = {
    {"ASpikeFails", "MAX_STEP 5\n", spikes_at({120}, "60"), "0\t21.50\n60\t21.50\n120\t\n180\t21.50\n",
     kWho + ": 60.00 C, 38.50 from its last reading taken (21.50 C), read 21.50 C once more: it is not counted "
            "(implausible), nor are the readings like it that follow until one counts\n" +
         kWho + " reads 21.50 C, and it counts again after 1 reading not counted\n",
     "1"},
    {"ARealStepStands", "MAX_STEP 5\n", "temperature 40 from 100\n", "0\t21.50\n60\t21.50\n120\t40.00\n180\t40.00\n",
     kWho + ": 40.00 C, 18.50 from its last reading taken (21.50 C), read 40.00 C once more: it stands\n", ""},
    {"ASmallStepIsNoJump", "MAX_STEP 5\n", "temperature 25 from 100\n", "0\t21.50\n60\t21.50\n120\t25.00\n180\t25.00\n",
     "", ""},
    {"ASensorThatKeepsJumpingFailsEachTimeSaidOnce", "MAX_STEP 2.5\n", spikes_at({60, 120, 180}, "-40"),
     "0\t21.50\n60\t\n120\t\n180\t\n",
     kWho + ": -40.00 C, 61.50 from its last reading taken (21.50 C), read 21.50 C once more: it is not counted "
            "(implausible), nor are the readings like it that follow until one counts\n",
     "3"},
    {"WithoutTheLineEveryReadingCounts", "", spikes_at({120}, "60"), "0\t21.50\n60\t21.50\n120\t60.00\n180\t21.50\n",
     "", ""},
};

class RescanMaxStep : public testing::TestWithParam<StepCase> {};

TEST_P(RescanMaxStep, RowsMessagesAndMetrics) {
  const StepCase& c = GetParam();
  const std::string config = "TTY 1\nSERVICE 1\nMETRICS bus.prom\n" + c.config_line + sensor_lines({kGarage});
  // The DS1820's conversion takes all of the read time (500 ms): the
  // second reading must wait longer, or it would find the first one's
  // value still in the scratchpad.
  const std::string bus = kBusStart + device(kGarage, c.temperatures) + "signal TERM at 230\n";
  const E2eRun run = quillmar::test::run(service_args({"-a", "-d60", "-o2"}),
                                         {{"test.bus", bus}, {"quillmar.cfg", config}});
  SCOPED_TRACE(run.describe());
  EXPECT_EQ(run.out, kBanner + c.rows);
  EXPECT_EQ(run.err, started(60) + c.err + stopped("SIGTERM", 4));
  const std::string prom = run.file("bus.prom").value_or("");
  const bool counted = prom.find("cause=\"implausible\"} " + c.implausible + "\n") != std::string::npos;
  EXPECT_EQ(counted || c.implausible.empty(), true) << prom;
  EXPECT_EQ(prom.find("implausible") == std::string::npos, c.implausible.empty()) << prom;
}

INSTANTIATE_TEST_SUITE_P(Rescan, RescanMaxStep, testing::ValuesIn(kStepCases),
                         [](const testing::TestParamInfo<StepCase>& info) { return info.param.name; });

// The lines that -i writes back.
TEST(RescanSettings, InitKeepsRescanAndMaxStep) {
  const std::string bus = kBusStart + device(kGarage);
  const E2eRun run = quillmar::test::run(service_args({"-i"}),
                                         {{"test.bus", bus}, {"quillmar.cfg", "TTY 1\nRESCAN 600\nMAX_STEP 2.50\n"}});
  SCOPED_TRACE(run.describe());
  EXPECT_EQ(run.file("quillmar.cfg"), "TTY 1\nFAIL_TIME 5\nREAD_TIME 500\n" + sensor_lines({kGarage}) +
                                          "RESCAN 600\nMAX_STEP 2.50\n");
}

struct BrokenLineCase {
  const char* name;
  std::string line;
};

void PrintTo(const BrokenLineCase& c, std::ostream* os) { *os << c.name; }

class RescanBrokenLine : public testing::TestWithParam<BrokenLineCase> {};

TEST_P(RescanBrokenLine, IsABrokenFile) {
  const E2eRun run = quillmar::test::run(service_args({"-a"}), {{"test.bus", kBusStart + device(kGarage)},
                                                               {"quillmar.cfg", "TTY 1\n" + GetParam().line + "\n"}});
  EXPECT_EQ(run.out, std::string(kBanner) + "Error reading .quillmarrc\n") << run.describe();
}

INSTANTIATE_TEST_SUITE_P(Rescan, RescanBrokenLine,
                         testing::Values(BrokenLineCase{"RescanNegative", "RESCAN -5"},
                                         BrokenLineCase{"RescanMoreThanADay", "RESCAN 86401"},
                                         BrokenLineCase{"RescanTwoValues", "RESCAN 60 120"},
                                         BrokenLineCase{"RescanNoValue", "RESCAN"},
                                         BrokenLineCase{"MaxStepZero", "MAX_STEP 0"},
                                         BrokenLineCase{"MaxStepNegative", "MAX_STEP -1"},
                                         BrokenLineCase{"MaxStepWord", "MAX_STEP five"}),
                         [](const testing::TestParamInfo<BrokenLineCase>& info) { return info.param.name; });

}  // namespace
