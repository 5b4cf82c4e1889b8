// A quillmar.cfg with a broken line: -i reads the whole file and writes the
// sensor list first, then every other line as the file had it, so that no
// typo costs the user a line, and KEEP_NUMBERS behind the broken line still
// keeps the numbers; a run without -i still stops reading at the line, and
// names it where it costs the sensor list.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e_support.h"
#include "support/expected_texts.h"

namespace {

using quillmar::test::Invocation;
using quillmar::test::kBanner;

// The demo bus's three DS1820s, listed in another order than the search's
// (1007..., 105A..., 10C8...): only KEEP_NUMBERS keeps it.
const char kList[] =
    "SENSORS 3\n"
    "ROM 0 16 200 47 150 2 8 0 131 \n"
    "ROM 1 16 90 60 33 7 0 0 58 \n"
    "ROM 2 16 7 161 178 3 8 0 132 \n";
const char kListed[] =
    "ROM #0 : 10C82F9602080083\n"
    "ROM #1 : 105A3C210700003A\n"
    "ROM #2 : 1007A1B203080084\n";

// A file as a user keeps it, the line under test at line 5: after the
// settings, before KEEP_NUMBERS and the list.
std::string file_with(const std::string& line) {
  return "# the demo bus, outside first\nTTY 1\nFAIL_TIME 5\nREAD_TIME 500\n" + line +
         "\nKEEP_NUMBERS 1\nNAME 105A3C210700003A Living room\nMQTT_EXPIRE 180\n" + kList + "\n# end\n";
}

// As -i writes it: the first six keywords' lines, the list among them, then
// every other line in its order, the one under test as it was.
std::string written_with(const std::string& line) {
  return std::string("TTY 1\nFAIL_TIME 5\nREAD_TIME 500\n") + kList + "# the demo bus, outside first\n" + line +
         "\nKEEP_NUMBERS 1\nNAME 105A3C210700003A Living room\nMQTT_EXPIRE 180\n\n# end\n";
}

Invocation on_the_demo_bus(const std::vector<std::string>& args) {
  Invocation call;
  call.args = args;
  call.env = {{"QUILLMAR_COM1", "sim:" + quillmar::test::source_path("examples/demo.bus")}};
  return call;
}

struct BrokenLineCase {
  const char* name;
  std::string line;
  std::string why;  // what standard error says of it after "quillmar.cfg line 5 "; empty: the line is sound
};

const std::vector<BrokenLineCase> kLines = {
    {"BadRomOnName", "NAME 105A3C210700003B Boiler",
     "NAME has the ROM code 105A3C210700003B, whose last two digits are not its CRC-8: a digit is mistyped"},
    {"ResolutionOutOfRange", "RESOLUTION 28A2D984000002EA 13",
     "RESOLUTION needs a resolution of 9 to 12 bits after the ROM code, and nothing after it"},
    {"BadFamilies", "FAMILIES 16 99",
     "FAMILIES names family 99 (0x63), which holds no thermometer the program reads; the codes it takes are 16 "
     "(DS1820), 40 (DS18B20), 34 (DS1822), 59 (DS1825/MAX31850), 66 (DS28EA00)"},
    {"UnknownKeyword", "TEMPERATURE_UNIT F", "is not understood: \"TEMPERATURE_UNIT F\""},
    {"IndentedComment", "  # not a comment: it does not begin the line",
     "is not understood: \"  # not a comment: it does not begin the line\""},
    {"BlanksOnly", "   \t ", "holds only blanks and tabs"},
    {"Comment", "# the outside probe hangs in the shade", ""},
};

void PrintTo(const BrokenLineCase& c, std::ostream* os) { *os << c.name; }

class BrokenLine : public testing::TestWithParam<BrokenLineCase> {};

TEST_P(BrokenLine, SearchKeepsEveryLineAndTheNumbers) {
  const BrokenLineCase& c = GetParam();
  const quillmar::test::Run found =
      quillmar::test::run(on_the_demo_bus({"-s1", "-i"}), {{"quillmar.cfg", file_with(c.line)}});
  SCOPED_TRACE(found.describe());
  EXPECT_EQ(found.status, 0);
  // The first reading still stops at the line, as it always did.
  const std::string printed = c.why.empty() ? "" : "Error reading .quillmarrc\n";
  EXPECT_EQ(found.out, kBanner + printed + kListed);
  EXPECT_EQ(found.file("quillmar.cfg"), written_with(c.line));
  if (!c.why.empty()) {
    EXPECT_NE(found.err.find("quillmar: quillmar.cfg line 5 " + c.why +
                             "; it is kept as it is, unread, and -i writes it back after the sensor list\n"),
              std::string::npos);
  }
  // The next run reads the list, and the names behind the line count.
  const quillmar::test::Outcome read = found.folder->run(on_the_demo_bus({"-a"}));
  EXPECT_EQ(read.out, kBanner + printed +
                          "Sensor 0 C: -4.75 F: 23.45\nSensor 1 C: 21.19 F: 70.14\nSensor 2 C: 61.25 F: 142.25\n");
  EXPECT_EQ(read.err.find("run -i first"), std::string::npos) << read.err;
  // And a second -i writes the same file again.
  found.folder->run(on_the_demo_bus({"-i"}));
  EXPECT_EQ(found.folder->read("quillmar.cfg"), written_with(c.line));
}

INSTANTIATE_TEST_SUITE_P(Kinds, BrokenLine, testing::ValuesIn(kLines),
                         [](const testing::TestParamInfo<BrokenLineCase>& info) { return info.param.name; });

std::vector<BrokenLineCase> broken_lines() {
  std::vector<BrokenLineCase> broken;
  for (const BrokenLineCase& c : kLines)
    if (!c.why.empty()) broken.push_back(c);
  return broken;
}

class LineBeforeTheList : public testing::TestWithParam<BrokenLineCase> {};

// Before the list, the broken line stops a run's reading: the run names the
// line and why, not "run -i first", and prints what it always printed.
TEST_P(LineBeforeTheList, ReadingNamesTheLineThatHidesTheList) {
  const BrokenLineCase& c = GetParam();
  const quillmar::test::Run read = quillmar::test::run(on_the_demo_bus({"-a"}), {{"quillmar.cfg", file_with(c.line)}});
  EXPECT_EQ(read.status, 0);
  EXPECT_EQ(read.out, kBanner + std::string("Error reading .quillmarrc\n"));
  EXPECT_EQ(read.err, "quillmar: quillmar.cfg line 5 " + c.why + "; the lines after it are not read\n" +
                          "quillmar: no sensors read: quillmar.cfg line 5 " + c.why +
                          ", and the reading stopped there, before the sensor list; mend that line (-i keeps it as it "
                          "is, after the list it stores)\n");
  EXPECT_EQ(read.file("quillmar.cfg"), file_with(c.line));
}

INSTANTIATE_TEST_SUITE_P(Kinds, LineBeforeTheList, testing::ValuesIn(broken_lines()),
                         [](const testing::TestParamInfo<BrokenLineCase>& info) { return info.param.name; });

// A file of the first six keywords alone is written in their form and
// order, byte for byte what it always was.
TEST(ConfigKept, FileOfTheFirstSixAloneIsWrittenAsItAlwaysWas) {
  const std::string file = "TTY 1\nLOG day.log\nFAIL_TIME 5\nREAD_TIME 500\nSENSORS 1\nROM 0 16 7 161 178 3 8 0 132 \n";
  const quillmar::test::Run found = quillmar::test::run(on_the_demo_bus({"-i"}), {{"quillmar.cfg", file}});
  EXPECT_EQ(found.file("quillmar.cfg"),
            "TTY 1\nLOG day.log\nFAIL_TIME 5\nREAD_TIME 500\nSENSORS 3\nROM 0 16 7 161 178 3 8 0 132 \n"
            "ROM 1 16 90 60 33 7 0 0 58 \nROM 2 16 200 47 150 2 8 0 131 \n");
  EXPECT_EQ(found.err, "");
}

// Lines added before the list by an older -i come after it now, where a
// line that breaks later cannot hide the list.
TEST(ConfigKept, AddedLinesMoveBehindTheList) {
  const std::string file = "TTY 1\nFAIL_TIME 5\nREAD_TIME 500\nMQTT_EXPIRE 180\nSENSORS 1\nROM 0 16 7 161 178 3 8 0 132 \n";
  const quillmar::test::Run found = quillmar::test::run(on_the_demo_bus({"-i"}), {{"quillmar.cfg", file}});
  EXPECT_EQ(found.file("quillmar.cfg"),
            "TTY 1\nFAIL_TIME 5\nREAD_TIME 500\nSENSORS 3\nROM 0 16 7 161 178 3 8 0 132 \n"
            "ROM 1 16 90 60 33 7 0 0 58 \nROM 2 16 200 47 150 2 8 0 131 \nMQTT_EXPIRE 180\n");
}

// Several broken lines: each is kept, each is said, and the command line
// still wins over the file.
TEST(ConfigKept, EveryBrokenLineIsKeptAndSaid) {
  const std::string file = "TTY 3\nbogus one\nSENSORS 1\nROM 0 16 7 161 178 3 8 0 132 \nbogus two\nKEEP_NUMBERS 1\n";
  const quillmar::test::Run found = quillmar::test::run(on_the_demo_bus({"-s1", "-i"}), {{"quillmar.cfg", file}});
  EXPECT_EQ(found.file("quillmar.cfg"),
            "TTY 1\nFAIL_TIME 5\nREAD_TIME 500\nSENSORS 3\nROM 0 16 7 161 178 3 8 0 132 \n"
            "ROM 1 16 90 60 33 7 0 0 58 \nROM 2 16 200 47 150 2 8 0 131 \nbogus one\nbogus two\nKEEP_NUMBERS 1\n");
  for (const char* line : {"line 2 is not understood: \"bogus one\"; it is kept", "line 5 is not understood: "
                                                                                  "\"bogus two\"; it is kept"}) {
    EXPECT_NE(found.err.find(line), std::string::npos) << line << "\n" << found.err;
  }
}

// A ROM line that could not be read where it stood (before its SENSORS line)
// would be read anew after the list -i writes, and replace the sensor it
// names there: it goes back as a comment, its text kept, and the sensors
// that -i found stay what a later run reads.
TEST(ConfigKept, BrokenLineOfTheListGoesBackAsAComment) {
  const std::string rom_first = "ROM 0 16 90 60 33 7 0 0 58 ";
  const std::string file = "TTY 1\n" + rom_first + "\nSENSORS 1\nROM 0 16 7 161 178 3 8 0 132 \n";
  const quillmar::test::Run found = quillmar::test::run(on_the_demo_bus({"-i"}), {{"quillmar.cfg", file}});
  SCOPED_TRACE(found.describe());
  const std::string written = "TTY 1\nFAIL_TIME 5\nREAD_TIME 500\nSENSORS 3\nROM 0 16 7 161 178 3 8 0 132 \n"
                              "ROM 1 16 90 60 33 7 0 0 58 \nROM 2 16 200 47 150 2 8 0 131 \n# " + rom_first + "\n";
  EXPECT_EQ(found.file("quillmar.cfg"), written);
  EXPECT_NE(found.err.find("quillmar: quillmar.cfg: the line \"" + rom_first +
                           "\", which could not be read, goes back as a comment, since after the sensor list it would "
                           "be read anew\n"),
            std::string::npos);
  found.folder->run(on_the_demo_bus({"-i"}));
  EXPECT_EQ(found.folder->read("quillmar.cfg"), written);
  const quillmar::test::Outcome read = found.folder->run(on_the_demo_bus({"-a"}));
  EXPECT_EQ(read.out, kBanner + std::string("Sensor 0 C: 61.25 F: 142.25\nSensor 1 C: 21.19 F: 70.14\n"
                                            "Sensor 2 C: -4.75 F: 23.45\n"));
}

}  // namespace
