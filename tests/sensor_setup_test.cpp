// The lines of quillmar.cfg that set sensors up by ROM code (NAME, OFFSET,
// RESOLUTION) and choose how -i keeps the list and how readings come out
// (KEEP_NUMBERS, OUTPUT): read, written back by -i as they read, and
// refused with a message when they do not say what they need.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "quillmar.h"
#include "test_folder.h"

namespace {

using quillmar::_roms;
using quillmar::test::TestFolder;

// Codes with their CRC-8: two DS18B20s, a DS1825 and a DS1820.
const std::string kDs18b20 = "28A2D984000002EA";
const std::string kParasite = "2817B3400A00004B";
const std::string kDs1825 = "3B7E302C000000CF";
const std::string kDs1820 = "105A3C210700003A";

const char kHead[] = "TTY 1\nFAIL_TIME 5\nREAD_TIME 500\n";
const char kList[] = "SENSORS 1\nROM 0 40 162 217 132 0 0 2 234 \n";

struct Outcome {
  int16_t result;
  std::string printed;
  std::string warned;
  std::string written;    // what -i writes back after reading it
  std::string rewritten;  // what it writes of the settings alone, the file gone
};

// Reads `lines` between the head and the list, then writes the file back;
// then, the file removed, writes the settings alone.
Outcome read_and_write_back(const std::string& lines) {
  TestFolder folder;
  quillmar::reset_settings();
  folder.write("quillmar.cfg", kHead + lines + kList);
  _roms list = {nullptr, 0};
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const int16_t result = quillmar::read_rcfile("quillmar.cfg", &list);
  const std::string warned = testing::internal::GetCapturedStderr();
  const std::string printed = testing::internal::GetCapturedStdout();
  std::string written;
  std::string rewritten;
  if (list.max > 0) {
    quillmar::write_rcfile("quillmar.cfg", &list);
    written = folder.read("quillmar.cfg");
    unlink("quillmar.cfg");
    quillmar::write_rcfile("quillmar.cfg", &list);
    rewritten = folder.read("quillmar.cfg");
  }
  free(list.roms);
  quillmar::reset_settings();
  return {result, printed, warned, written, rewritten};
}

struct GoodCase {
  const char* name;
  std::string lines;    // as the user writes them, and -i writes them back
  std::string written;  // as the settings alone write them, where the file held none
};

const std::vector<GoodCase> kGoodCases = {
    {"Name", "NAME " + kDs18b20 + " Living room\n", "NAME " + kDs18b20 + " Living room\n"},
    {"NameWithQuotesCommasAndUtf8", "NAME " + kDs18b20 + " \"Küche\", Nord=1 \\ Süd\n",
     "NAME " + kDs18b20 + " \"Küche\", Nord=1 \\ Süd\n"},
    {"NameLowerCaseRomTrimmed", "name " + std::string("28a2d984000002ea") + "\t  Attic \t\n",
     "NAME " + kDs18b20 + " Attic\n"},
    {"LaterLineWins", "NAME " + kDs18b20 + " one\nNAME " + kDs18b20 + " two\n", "NAME " + kDs18b20 + " two\n"},
    {"NameLongerThanOneRead", "NAME " + kDs18b20 + " " + std::string(70, 'x') + " Überlänge\n",
     "NAME " + kDs18b20 + " " + std::string(70, 'x') + " Überlänge\n"},
    {"Offset", "OFFSET " + kDs18b20 + " -0.25\n", "OFFSET " + kDs18b20 + " -0.25\n"},
    {"OffsetWithPlusKeptAsGiven", "OFFSET " + kDs18b20 + " +1.5\n", "OFFSET " + kDs18b20 + " +1.5\n"},
    {"Resolution", "RESOLUTION " + kDs18b20 + " 9\n", "RESOLUTION " + kDs18b20 + " 9\n"},
    {"ResolutionOfADs1825", "RESOLUTION " + kDs1825 + " 11\n", "RESOLUTION " + kDs1825 + " 11\n"},
    // A sensor's lines come together, in the order the file first names it.
    {"LinesGroupedBySensor",
     "RESOLUTION " + kParasite + " 10\nNAME " + kDs18b20 + " Hall\nOFFSET " + kParasite + " 0.5\n",
     "OFFSET " + kParasite + " 0.5\nRESOLUTION " + kParasite + " 10\nNAME " + kDs18b20 + " Hall\n"},
    {"KeepNumbers", "KEEP_NUMBERS 1\n", "KEEP_NUMBERS 1\n"},
    {"KeepNumbersOff", "KEEP_NUMBERS 0\n", ""},
    {"OutputCsv", "OUTPUT csv\n", "OUTPUT csv\n"},
    {"OutputJsonAnyCase", "output JSON\n", "OUTPUT json\n"},
    {"OutputInflux", "OUTPUT influx\n", "OUTPUT influx\n"},
    // A name kept for a sensor the list does not hold: it may come back.
    {"NameOfASensorNotListed", "NAME " + kDs1820 + " Cellar\n", "NAME " + kDs1820 + " Cellar\n"},
};

void PrintTo(const GoodCase& c, std::ostream* os) { *os << c.name; }

class GoodLine : public testing::TestWithParam<GoodCase> {};

// -i writes the lines back as the file had them, after the sensor list;
// the settings alone write them in their own form.
TEST_P(GoodLine, IsReadAndWrittenBackByI) {
  const GoodCase& c = GetParam();
  const Outcome got = read_and_write_back(c.lines);
  EXPECT_EQ(got.result, 0);
  EXPECT_EQ(got.printed, "");
  EXPECT_EQ(got.warned, "");
  EXPECT_EQ(got.written, kHead + std::string(kList) + c.lines);
  EXPECT_EQ(got.rewritten, kHead + std::string(kList) + c.written);
  // What the settings write reads back to itself.
  EXPECT_EQ(read_and_write_back(c.written).rewritten, got.rewritten);
}

INSTANTIATE_TEST_SUITE_P(SensorSetup, GoodLine, testing::ValuesIn(kGoodCases),
                         [](const testing::TestParamInfo<GoodCase>& info) { return info.param.name; });

struct BadCase {
  const char* name;
  std::string line;
  std::string why;  // on standard error, after the line's place
};

const std::vector<BadCase> kBadCases = {
    {"NameWithoutRom", "NAME\n", "NAME names no ROM code"},
    {"NameWithShortRom", "NAME 28A2D98400 Hall\n",
     "NAME has \"28A2D98400\" where a ROM code of 16 hex digits belongs, as -i lists it"},
    {"NameWithControlCharacterInTheRom", "NAME 28A2\x1B[2J Hall\n",
     "NAME has \"28A2\\x1B[2J\" where a ROM code of 16 hex digits belongs, as -i lists it"},
    {"NameWithWrongCrc", "NAME 28A2D984000002EB Hall\n",
     "NAME has the ROM code 28A2D984000002EB, whose last two digits are not its CRC-8: a digit is mistyped"},
    {"NameEmpty", "NAME " + kDs18b20 + "   \n", "NAME gives the sensor no name"},
    {"NameNotUtf8", "NAME " + kDs18b20 + " K\xFC" "che\n",
     "NAME has a name that is not UTF-8 text, or holds a control character"},
    {"NameWithControlCharacter", "NAME " + kDs18b20 + " a\x1B[2Jb\n",
     "NAME has a name that is not UTF-8 text, or holds a control character"},
    {"OffsetNotANumber", "OFFSET " + kDs18b20 + " half\n",
     "OFFSET needs the offset in degrees Celsius after the ROM code, such as -0.25, and nothing after it"},
    {"OffsetWithUnit", "OFFSET " + kDs18b20 + " 0.5 C\n",
     "OFFSET needs the offset in degrees Celsius after the ROM code, such as -0.25, and nothing after it"},
    {"OffsetWithoutDigitsAfterPoint", "OFFSET " + kDs18b20 + " 1.\n",
     "OFFSET needs the offset in degrees Celsius after the ROM code, such as -0.25, and nothing after it"},
    {"ResolutionOutOfRange", "RESOLUTION " + kDs18b20 + " 8\n",
     "RESOLUTION needs a resolution of 9 to 12 bits after the ROM code, and nothing after it"},
    {"ResolutionWithLeadingZero", "RESOLUTION " + kDs18b20 + " 09\n",
     "RESOLUTION needs a resolution of 9 to 12 bits after the ROM code, and nothing after it"},
    {"ResolutionOfADs1820", "RESOLUTION " + kDs1820 + " 9\n",
     "RESOLUTION names a sensor of family 16, whose resolution cannot be set"},
    {"KeepNumbersTwo", "KEEP_NUMBERS 2\n", "KEEP_NUMBERS needs 1 (or 0) and nothing after it"},
    {"KeepNumbersEmpty", "KEEP_NUMBERS\n", "KEEP_NUMBERS needs 1 (or 0) and nothing after it"},
    {"OutputUnknown", "OUTPUT xml\n", "OUTPUT needs one of csv, json and influx, and nothing after it"},
    {"OutputTwoWords", "OUTPUT csv json\n", "OUTPUT needs one of csv, json and influx, and nothing after it"},
};

void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

class BadLine : public testing::TestWithParam<BadCase> {};

// The fixed message, the line and why on standard error, and the lines
// after it unread: the list behind it is lost to the run, as for any line
// the file cannot carry.
TEST_P(BadLine, IsRefusedWithAMessage) {
  const BadCase& c = GetParam();
  const Outcome got = read_and_write_back(c.line);
  EXPECT_EQ(got.result, -1);
  EXPECT_EQ(got.printed, "Error reading .quillmarrc\n");
  EXPECT_EQ(got.warned, "quillmar: quillmar.cfg line 4 " + c.why + "; the lines after it are not read\n");
  EXPECT_EQ(got.written, "");
}

INSTANTIATE_TEST_SUITE_P(SensorSetup, BadLine, testing::ValuesIn(kBadCases),
                         [](const testing::TestParamInfo<BadCase>& info) { return info.param.name; });

// Only the whole word is one of these keywords: a longer word is a line
// the file does not know, as a mistyped keyword should be.
TEST(SensorSetupKeywords, LongerWordIsNotTheKeyword) {
  const Outcome got = read_and_write_back("NAMES " + kDs18b20 + " Hall\n");
  EXPECT_EQ(got.result, -1);
  EXPECT_EQ(got.printed, "Error reading .quillmarrc\n");
}

// A run that reads the lines and one that does not leave nothing behind for
// the next: a file without them writes none.
TEST(SensorSetupKeywords, SettingsDoNotOutliveTheirRun) {
  read_and_write_back("NAME " + kDs18b20 + " Hall\nKEEP_NUMBERS 1\nOUTPUT csv\n");
  EXPECT_EQ(read_and_write_back("").written, std::string(kHead) + kList);
  EXPECT_EQ(read_and_write_back("").rewritten, std::string(kHead) + kList);
}

}  // namespace
