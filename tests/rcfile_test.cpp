#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "quillmar.h"
#include "test_folder.h"

namespace {

using quillmar::_roms;
using quillmar::read_rcfile;
using quillmar::write_rcfile;
using quillmar::test::FileSizeLimit;
using quillmar::test::TestFolder;

// The text is the same whichever line is broken; the line is named on standard error. A result of
// -1 does not imply it: a missing file and a SENSORS count of 0 both fail without a word here.
const char kMessage[] = "Error reading .quillmarrc\n";

// The settings as main leaves them before it reads the file: all of them,
// the publishing ones too, or a line read by an earlier test in the same
// process would come back in the files that later tests write.
void set_defaults() { quillmar::reset_settings(); }

// What the lines of the sensor list and those read with them set, with
// the defaults as fields' defaults, so that a row names what it changes.
struct Settings {
  int serial_port = 0;
  std::string log_file = "";
  int fail_time = 5;
  int read_time = 500;
  std::vector<int> families = {16};
  int convert_all = 0;
  bool operator==(const Settings&) const = default;
};

void PrintTo(const Settings& s, std::ostream* os) {
  *os << "{TTY " << s.serial_port << ", LOG \"" << s.log_file << "\", FAIL_TIME " << s.fail_time << ", READ_TIME "
      << s.read_time << ", FAMILIES" << testing::PrintToString(s.families) << ", CONVERT_ALL " << s.convert_all << "}";
}

Settings settings_now() {
  return {quillmar::serial_port,
          quillmar::log_file,
          quillmar::fail_time,
          quillmar::read_time,
          std::vector<int>(quillmar::settings.families, quillmar::settings.families + quillmar::settings.family_count),
          quillmar::settings.convert_all};
}

void set(const Settings& s) {
  quillmar::serial_port = static_cast<uint8_t>(s.serial_port);
  strcpy(quillmar::log_file, s.log_file.c_str());
  quillmar::fail_time = static_cast<int16_t>(s.fail_time);
  quillmar::read_time = static_cast<int16_t>(s.read_time);
  ASSERT_LE(s.families.size(), sizeof quillmar::settings.families);
  for (size_t i = 0; i < s.families.size(); ++i) quillmar::settings.families[i] = static_cast<uint8_t>(s.families[i]);
  quillmar::settings.family_count = static_cast<int16_t>(s.families.size());
  quillmar::settings.convert_all = static_cast<int16_t>(s.convert_all);
}

// Owns the block that read_rcfile allocates and gives it back with free. A copy would free the
// same block twice, so it is handed on by pointer, and the tests that write their own bytes use a
// plain _roms over a vector instead.
struct List {
  _roms list = {nullptr, 0};
  ~List() { free(list.roms); }
  std::vector<uint8_t> bytes() const {
    // A count of 0 comes with a null pointer, which must not be turned into a range. Otherwise
    // each sensor takes 8 bytes, so a count of 2 gives 16.
    if (list.max <= 0) return {};
    return std::vector<uint8_t>(list.roms, list.roms + 8 * list.max);
  }
};

struct ReadOutcome {
  int16_t result;
  std::string printed;
  std::string warned;  // standard error
};

// Reads `bytes` as quillmar.cfg from a fresh folder into `list`.
ReadOutcome read_file_holding(const std::string& bytes, List* list) {
  TestFolder folder;
  folder.write("quillmar.cfg", bytes);
  // googletest allows one capture per stream at a time, so a test that calls this must not have
  // its own open. Both are ended below before the outcome is returned, and the list outlives the
  // folder because its bytes are in memory.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const int16_t result = read_rcfile("quillmar.cfg", &list->list);
  const std::string warned = testing::internal::GetCapturedStderr();
  return {result, testing::internal::GetCapturedStdout(), warned};
}

// Every test starts from the defaults and leaves them behind, so that no
// setting it read reaches a later test in the same process.
class RcfileTest : public testing::Test {
 protected:
  void SetUp() override { set_defaults(); }
  void TearDown() override { set_defaults(); }
};

// The same for a table of cases, one fixture per kind of row.
template <typename Case>
class RcfileCases : public RcfileTest, public testing::WithParamInterface<Case> {};

// A file read from the defaults, and all it leaves: the result, the
// message on standard output, every setting and the list.
struct ReadCase {
  const char* name;
  std::string file;
  int16_t result = 0;
  bool message = false;  // "Error reading .quillmarrc"
  Settings settings = {};
  std::vector<uint8_t> roms = {};  // the whole block; empty for no list at all
};

void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

using ReadTest = RcfileCases<ReadCase>;

TEST_P(ReadTest, Effect) {
  const ReadCase& c = GetParam();
  List list;
  const ReadOutcome got = read_file_holding(c.file, &list);
  EXPECT_EQ(got.result, c.result);
  EXPECT_EQ(got.printed, c.message ? kMessage : "");
  EXPECT_EQ(settings_now(), c.settings);
  EXPECT_EQ(list.bytes(), c.roms);
  EXPECT_EQ(list.list.max, static_cast<int16_t>(c.roms.size() / 8));
  if (c.roms.empty()) {
    EXPECT_EQ(list.list.roms, nullptr);
  }
}

std::string name_of(const testing::TestParamInfo<ReadCase>& info) { return info.param.name; }

// --- Single lines -----------------------------------------------------------

const std::vector<ReadCase> kLineCases = {
    {"LowerCaseKeyword", "tty 2\n", 0, false, {2, "", 5, 500}},
    {"LongerTokenMatches", "TTYS 2\n", 0, false, {2, "", 5, 500}},
    {"MixedCaseLongerToken", "Ttyx 4\n", 0, false, {4, "", 5, 500}},
    {"ShortTokenIsUnknown", "TT 2\n", -1, true, {0, "", 5, 500}},
    {"PortKeepsLowEightBits", "TTY 258\n", 0, false, {2, "", 5, 500}},
    {"NegativePortWraps", "TTY -1\n", 0, false, {255, "", 5, 500}},
    {"MissingNumberIsZero", "TTY\n", 0, false, {0, "", 5, 500}},
    {"RestOfLineIgnored", "TTY 1 extra words\n", 0, false, {1, "", 5, 500}},
    {"LeadingSeparatorsAllowed", " \t TTY 3\n", 0, false, {3, "", 5, 500}},
    {"TabsBetweenTokens", "TTY\t\t3\n", 0, false, {3, "", 5, 500}},
    {"LastLineWithoutLineEnd", "TTY 3", 0, false, {3, "", 5, 500}},
    {"NumberEndsAtFirstNonDigit", "READ_TIME 750ms\n", 0, false, {0, "", 5, 750}},
    {"NotANumberIsZero", "FAIL_TIME x\n", 0, false, {0, "", 0, 500}},
    {"SignedNumber", "FAIL_TIME -7\n", 0, false, {0, "", -7, 500}},
    {"TimeKeepsLowSixteenBits", "READ_TIME 65537\n", 0, false, {0, "", 5, 1}},
    {"TimeWrapsToNegative", "READ_TIME 40000\n", 0, false, {0, "", 5, -25536}},
    {"HugeNumberWrapsAtThirtyTwoBits", "READ_TIME 4294967297\n", 0, false, {0, "", 5, 1}},
    {"NineCharactersCompared", "FAIL_TIM 9\n", -1, true, {0, "", 5, 500}},
    {"LogTakesFirstTokenOnly", "LOG c:\\my logs\\day.log\n", 0, false, {0, "c:\\my", 5, 500}},
    {"LogWithoutTokenIsEmpty", "LOG\n", 0, false, {0, "", 5, 500}},
    {"CommentSkipped", "# note\n", 0, false, {0, "", 5, 500}},
    {"CommentOnlyAsFirstCharacter", "  # note\n", -1, true, {0, "", 5, 500}},
    {"BlanksOnlyIsAnError", "   \n", -1, true, {0, "", 5, 500}},
    {"TabsOnlyIsAnError", "\t\n", -1, true, {0, "", 5, 500}},
    {"EmptyLineSkipped", "\n", 0, false, {0, "", 5, 500}},
    {"EmptyFile", "", 0, false, {0, "", 5, 500}},
    {"CarriageReturnDropped", "TTY 3\r\n", 0, false, {3, "", 5, 500}},
    {"LoneCarriageReturnIsAnEmptyLine", "\r\n", 0, false, {0, "", 5, 500}},
    {"CtrlZEndsTheFile", "TTY 3\n\x1A" "TTY 4\nbogus\n", 0, false, {3, "", 5, 500}},
    {"CtrlZInsideALine", "TTY 3\x1A" "4\n", 0, false, {3, "", 5, 500}},
    // 79 characters fill one read; the line end left over is an empty line.
    {"LineOfSeventyNineCharacters", "LOG " + std::string(75, 'p') + "\n", 0, false,
     {0, "ppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppp", 5, 500}},
    // The 80th character starts a line of its own: here an unknown keyword.
    {"LongerLineComesInPieces", "# " + std::string(77, 'x') + "TTY 7\n", 0, false, {7, "", 5, 500}},
    {"LongCommentRestIsUnknown", "# " + std::string(77, 'x') + "more words\n", -1, true, {0, "", 5, 500}},
    {"UnknownKeyword", "BAUD 9600\n", -1, true, {0, "", 5, 500}},
};

INSTANTIATE_TEST_SUITE_P(Lines, ReadTest, testing::ValuesIn(kLineCases), name_of);

// --- Whole files ------------------------------------------------------------

const char kExample[] =
    "TTY 1\n"
    "LOG a:\\temp.log\n"
    "FAIL_TIME 5\n"
    "READ_TIME 500\n"
    "SENSORS 2\n"
    "ROM 0 16 90 60 33 7 0 0 58 \n"
    "ROM 1 16 200 47 150 2 8 0 131 \n";

// The same bytes as the two ROM lines of kExample, there in decimal: 90 is 0x5A and 131 is 0x83.
// Sensor 1 starts at index 8.
const std::vector<uint8_t> kExampleRoms = {0x10, 0x5A, 0x3C, 0x21, 0x07, 0x00, 0x00, 0x3A,
                                           0x10, 0xC8, 0x2F, 0x96, 0x02, 0x08, 0x00, 0x83};

const Settings kExampleSettings = {.serial_port = 1, .log_file = "a:\\temp.log"};

std::string with_crlf(const std::string& text) {
  std::string crlf;
  for (char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  return crlf;
}

const std::vector<ReadCase> kFileCases = {
    {"TheExampleFile", kExample, 0, false, kExampleSettings, kExampleRoms},
    {"CrLfFileReadsLikeLfFile", with_crlf(kExample), 0, false, kExampleSettings, kExampleRoms},
    {"ErrorKeepsEarlierLinesAndReadsNoFurther", "TTY 3\nSENSORS 1\nROM 0 1 2 3 4 5 6 7 8\nWHAT\nREAD_TIME 9\n", -1,
     true, {.serial_port = 3}, {1, 2, 3, 4, 5, 6, 7, 8}},
};

INSTANTIATE_TEST_SUITE_P(Files, ReadTest, testing::ValuesIn(kFileCases), name_of);

// --- Writing ----------------------------------------------------------------

// The settings and list that -i stores, the file it writes, and what reading
// that file back gives: the same settings and list.
struct WriteCase {
  const char* name;
  Settings settings;
  std::vector<uint8_t> roms;
  std::string file;
  int16_t read_back = 0;  // an empty list reads back as a failure, silently
};

void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.name; }

using WriteTest = RcfileCases<WriteCase>;

TEST_P(WriteTest, FileByteForByteAndReadBack) {
  const WriteCase& c = GetParam();
  TestFolder folder;
  set(c.settings);
  std::vector<uint8_t> roms = c.roms;
  const _roms list = {roms.empty() ? nullptr : roms.data(), static_cast<int16_t>(roms.size() / 8)};
  ASSERT_EQ(write_rcfile("quillmar.cfg", &list), 0);
  EXPECT_EQ(folder.read("quillmar.cfg"), c.file);
  EXPECT_EQ(folder.names(), std::vector<std::string>{"quillmar.cfg"});

  set_defaults();
  List back;
  testing::internal::CaptureStdout();
  EXPECT_EQ(read_rcfile("quillmar.cfg", &back.list), c.read_back);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(settings_now(), c.settings);
  EXPECT_EQ(back.bytes(), c.roms);
  if (c.roms.empty()) {
    EXPECT_EQ(back.list.roms, nullptr);
  }
}

const std::string kExampleRomLines = "SENSORS 2\nROM 0 16 90 60 33 7 0 0 58 \nROM 1 16 200 47 150 2 8 0 131 \n";

const std::vector<WriteCase> kWriteCases = {
    {"TheExampleFile", kExampleSettings, kExampleRoms, kExample},
    {"EmptyListAsCountZero", {.serial_port = 2}, {}, "TTY 2\nFAIL_TIME 5\nREAD_TIME 500\nSENSORS 0\n", -1},
    // The lines added since come after the sensor list, where none can hide
    // it from a later run.
    {"FamiliesAfterTheList", {.serial_port = 1, .families = {16, 40, 34, 59, 66}}, kExampleRoms,
     "TTY 1\nFAIL_TIME 5\nREAD_TIME 500\n" + kExampleRomLines + "FAMILIES 16 40 34 59 66\n"},
    {"ConvertAllAfterTheListAndFamilies", {.serial_port = 1, .families = {16, 40}, .convert_all = 1}, kExampleRoms,
     "TTY 1\nFAIL_TIME 5\nREAD_TIME 500\n" + kExampleRomLines + "FAMILIES 16 40\nCONVERT_ALL 1\n"},
};

INSTANTIATE_TEST_SUITE_P(Rcfile, WriteTest, testing::ValuesIn(kWriteCases),
                         [](const testing::TestParamInfo<WriteCase>& info) { return info.param.name; });

// A file read and written back: the first six keywords' lines anew, first,
// and every other line as the file had it, in its order, also one that says
// what the default is.
struct RewriteCase {
  const char* name;
  std::string before;
  std::string after;
};

void PrintTo(const RewriteCase& c, std::ostream* os) { *os << c.name; }

using RewriteTest = RcfileCases<RewriteCase>;

TEST_P(RewriteTest, WrittenAsRead) {
  TestFolder folder;
  folder.write("quillmar.cfg", GetParam().before);
  List list;
  ASSERT_EQ(read_rcfile("quillmar.cfg", &list.list), 0);
  ASSERT_EQ(write_rcfile("quillmar.cfg", &list.list), 0);
  EXPECT_EQ(folder.read("quillmar.cfg"), GetParam().after);
}

const std::string kOneSensorWritten = "TTY 1\nFAIL_TIME 5\nREAD_TIME 500\nSENSORS 1\nROM 0 16 90 60 33 7 0 0 58 \n";

INSTANTIATE_TEST_SUITE_P(
    Rcfile, RewriteTest,
    testing::Values(
        RewriteCase{"FamiliesOfTheDs1820AloneStayAsWritten",
                    "TTY 1\nFAMILIES 16 16\nSENSORS 1\nROM 0 16 90 60 33 7 0 0 58 \n",
                    kOneSensorWritten + "FAMILIES 16 16\n"},
        RewriteCase{"ConvertAllOfZeroStaysAsWritten", "TTY 1\nCONVERT_ALL 0\nSENSORS 1\nROM 0 16 90 60 33 7 0 0 58 \n",
                    kOneSensorWritten + "CONVERT_ALL 0\n"},
        RewriteCase{"CommentsAndEmptyLinesStayInTheirOrder",
                    "# the boiler room\nTTY 1\n\nconvert_all 1\n# end\nSENSORS 1\nROM 0 16 90 60 33 7 0 0 58 \n",
                    kOneSensorWritten + "# the boiler room\n\nconvert_all 1\n# end\n"},
        // The first six, however spelt, are written in their own form.
        RewriteCase{"FirstSixInTheirOwnForm", "tty 1\nREAD_TIMES 700\nSENSORS 1\nROMs 0 16 90 60 33 7 0 0 58\n",
                    "TTY 1\nFAIL_TIME 5\nREAD_TIME 700\nSENSORS 1\nROM 0 16 90 60 33 7 0 0 58 \n"},
        RewriteCase{"CarriageReturnsGo", "TTY 1\r\n# note\r\nSENSORS 1\r\nROM 0 16 90 60 33 7 0 0 58\r\n",
                    kOneSensorWritten + "# note\n"}),
    [](const testing::TestParamInfo<RewriteCase>& info) { return info.param.name; });

TEST_F(RcfileTest, EmptyLogFileWritesNoLogLineAndReadingKeepsThePath) {
  TestFolder folder;
  quillmar::serial_port = 255;
  quillmar::fail_time = -3;
  quillmar::read_time = 32767;
  // Bytes of 0xFF have to be written as 255; treated as signed characters they would come out as
  // -1.
  std::vector<uint8_t> roms(8, 0xFF);
  const _roms list = {roms.data(), 1};
  ASSERT_EQ(write_rcfile("quillmar.cfg", &list), 0);
  EXPECT_EQ(folder.read("quillmar.cfg"),
            "TTY 255\nFAIL_TIME -3\nREAD_TIME 32767\nSENSORS 1\nROM 0 255 255 255 255 255 255 255 255 \n");

  // Set after the write, so the file has no LOG line to replace it. Reading changes just the
  // settings whose lines it finds, which is why a caller resets them first when it wants a clean
  // start.
  strcpy(quillmar::log_file, "kept.log");
  List back;
  EXPECT_EQ(read_rcfile("quillmar.cfg", &back.list), 0);
  EXPECT_STREQ(quillmar::log_file, "kept.log");
}

// Each row is written, the globals are reset, and the file is read into a new list. The rows cover
// both ends of the 16-bit times, the highest port, 40 sensors, and log paths around the length of
// one read.
TEST_F(RcfileTest, WrittenFileReadsBackToTheSameSettingsAndList) {
  TestFolder folder;
  struct Case {
    uint8_t port;
    const char* log;
    int16_t fail;
    int16_t read;
    int16_t count;
  };
  // "LOG " and 75 characters fill one read of a line; a longer path (as
  // -i -l PATH stores it) runs on into the next reads, up to all that
  // log_file holds.
  static const std::string kOneRead(75, 'L');
  // 5 + 71 makes 76 characters, one more than fits behind "LOG " in a read of 79. The next path
  // has 204, so its line of 208 takes three reads: 79, 79 and 50. The rows below keep pointers
  // into these strings, so they must stay alive and unchanged.
  static const std::string kOneMore = "/srv/" + std::string(71, 'm');
  static const std::string kThreeReads = "/home/user/" + std::string(189, 'c') + ".log";
  static const std::string kLongest(1023, 'z');
  const Case cases[] = {{1, "a:\\temp.log", 5, 500, 2},
                        {4, "/var/log/quillmar/house.log", -32768, 32767, 1},
                        {0, "", 0, -1, 40},
                        {255, kOneRead.c_str(), 1, 2, 3},
                        {2, kOneMore.c_str(), 7, 750, 2},
                        {3, kThreeReads.c_str(), 5, 500, 5},
                        {1, kLongest.c_str(), -1, 0, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.log);
    std::vector<uint8_t> roms(8 * c.count);
    // Gives neighbouring bytes different values, so that a shifted or swapped ROM shows. With a
    // count of 2 the first sensor starts 2, 39, 76, and the second starts with 8 * 37 + 2 = 298,
    // cut to 42.
    for (size_t i = 0; i < roms.size(); ++i) roms[i] = static_cast<uint8_t>(i * 37 + c.count);
    quillmar::serial_port = c.port;
    strcpy(quillmar::log_file, c.log);
    quillmar::fail_time = c.fail;
    quillmar::read_time = c.read;
    const _roms written = {roms.data(), c.count};
    ASSERT_EQ(write_rcfile("quillmar.cfg", &written), 0);

    // Wipes what was just written from memory, so that the values compared below can come only
    // from the file.
    set_defaults();
    List back;
    EXPECT_EQ(read_rcfile("quillmar.cfg", &back.list), 0);
    EXPECT_EQ(quillmar::serial_port, c.port);
    EXPECT_STREQ(quillmar::log_file, c.log);
    EXPECT_EQ(quillmar::fail_time, c.fail);
    EXPECT_EQ(quillmar::read_time, c.read);
    EXPECT_EQ(back.list.max, c.count);
    EXPECT_EQ(back.bytes(), roms);
  }
}

// A "LOG" line longer than one read of 79 characters: its further pieces
// belong to it, and the lines after it are read as usual.
const std::string kPath200 = "/var/log/" + std::string(187, 'q') + ".log";
const std::string kPath1023(1023, 'k');

const std::vector<ReadCase> kLongLogCases = {
    {"PathOfTwoHundredCharacters", "LOG " + kPath200 + "\nTTY 3\n", 0, false, {3, kPath200}},
    {"PathEndingExactlyAtTheEndOfARead", "LOG " + std::string(154, 'e') + "\nTTY 3\n", 0, false,
     {3, std::string(154, 'e')}},
    {"CrLfLineEnds", "LOG " + kPath200 + "\r\nTTY 3\r\n", 0, false, {3, kPath200}},
    {"LastLineWithoutLineEnd", "TTY 3\nLOG " + kPath200, 0, false, {3, kPath200}},
    {"BlanksBeforeThePathRunPastARead", "LOG" + std::string(120, ' ') + "\tday.log\nTTY 3\n", 0, false,
     {3, "day.log"}},
    {"LongKeywordTokenRunsPastARead", "LOG" + std::string(100, 'x') + " day.log\nTTY 3\n", 0, false,
     {3, "day.log"}},
    {"WordsAfterThePathAreIgnoredAcrossReads",
     "LOG " + kPath200 + " " + std::string(300, 'w') + " TTY 9\nTTY 3\n", 0, false, {3, kPath200}},
    {"LongLineWithoutPathIsEmpty", "LOG" + std::string(200, ' ') + "\nTTY 3\n", 0, false, {3, ""}},
    {"PathThatFillsLogFile", "LOG " + kPath1023 + "\nTTY 3\n", 0, false, {3, kPath1023}},
    {"PathLongerThanLogFileIsAnError", "LOG " + kPath1023 + "k\nTTY 3\n", -1, true, {0, ""}},
    {"MuchLongerPathIsAnError", "LOG " + std::string(100000, 'k') + "\nTTY 3\n", -1, true, {0, ""}},
    {"CtrlZEndsThePathAndTheFile", "LOG " + std::string(100, 'p') + "\x1A" "more\nTTY 3\n", 0, false,
     {0, std::string(100, 'p')}},
    // Other lines keep their pieces: the rest of a long comment is a line of
    // its own.
    {"LongCommentBeforeStillComesInPieces", "# " + std::string(77, 'x') + "TTY 7\nLOG " + kPath200 + "\n",
     0, false, {7, kPath200}},
    // The lines that used to be lost behind a long path: timings and sensors.
    {.name = "TimingsAndSensorsAfterALongPathAreRead",
     .file = "TTY 2\nLOG " + kPath200 + "\nFAIL_TIME 7\nREAD_TIME 750\nSENSORS 1\nROM 0 16 1 2 3 4 5 6 7 \n",
     .settings = {.serial_port = 2, .log_file = kPath200, .fail_time = 7, .read_time = 750},
     .roms = {16, 1, 2, 3, 4, 5, 6, 7}},
    {.name = "PathTooLongKeepsTheOneBeforeAndEndsTheFile",
     .file = "LOG first.log\nLOG " + std::string(2000, 'k') + "\nFAIL_TIME 7\n",
     .result = -1,
     .message = true,
     .settings = {.log_file = "first.log"}},
};

INSTANTIATE_TEST_SUITE_P(LongLog, ReadTest, testing::ValuesIn(kLongLogCases), name_of);

TEST_F(RcfileTest, LogPathWithALineEndOrCtrlZIsStoredUpToItAndLosesNoLineAfterIt) {
  // -l takes any word, and a word may hold these; written as they are, the
  // reader would end the line or the file there and lose the sensors.
  const std::pair<const char*, const char*> cases[] = {
      {"day\nTTY 9\nlog", "day"}, {"day\rlog", "day"}, {"day\x1A" "log", "day"}, {"\nlog", ""}};
  // In the first row a path written as it stands would also put a line "TTY 9" into the file; the
  // port of 3 read back shows that this does not happen. The last row has its line end in front,
  // so nothing of the path is left and log_file comes back empty.
  for (const auto& [path, stored] : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(path)));
    TestFolder folder;
    quillmar::serial_port = 3;
    strcpy(quillmar::log_file, path);
    quillmar::fail_time = 7;
    quillmar::read_time = 750;
    std::vector<uint8_t> roms = kExampleRoms;
    const _roms written = {roms.data(), 2};
    ASSERT_EQ(write_rcfile("quillmar.cfg", &written), 0);

    // Clears the path and the times as well, so an empty log_file afterwards means that the file
    // gave none.
    set_defaults();
    List back;
    testing::internal::CaptureStdout();
    EXPECT_EQ(read_rcfile("quillmar.cfg", &back.list), 0);
    // Silence here means that the rest of the path was not left in the file as a line the reader
    // does not know.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(quillmar::serial_port, 3);
    EXPECT_STREQ(quillmar::log_file, stored);
    EXPECT_EQ(quillmar::fail_time, 7);
    EXPECT_EQ(quillmar::read_time, 750);
    EXPECT_EQ(back.bytes(), kExampleRoms);
  }
}

TEST_F(RcfileTest, LogPathWithBlankComesBackCut) {
  TestFolder folder;
  strcpy(quillmar::log_file, "c:\\my logs\\day.log");
  const _roms written = {nullptr, 0};
  ASSERT_EQ(write_rcfile("quillmar.cfg", &written), 0);
  set_defaults();
  List back;
  // The result is not checked, because a list of no sensors makes the read return -1 even though
  // the LOG line before it was taken.
  read_rcfile("quillmar.cfg", &back.list);
  EXPECT_STREQ(quillmar::log_file, "c:\\my");
}

// The port is set to a value that is no default, so a reader that reset the settings before
// opening the file would be noticed. A missing file is not reported on standard output, only by
// the result.
TEST_F(RcfileTest, MissingFileChangesNothingSilently) {
  TestFolder folder;
  quillmar::serial_port = 9;
  List list;
  testing::internal::CaptureStdout();
  EXPECT_EQ(read_rcfile("quillmar.cfg", &list.list), -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(quillmar::serial_port, 9);
  EXPECT_EQ(list.list.roms, nullptr);
}

// --- What standard error says of a file -------------------------------------

// The message on standard output names no line; standard error names the
// one that stopped the reading, and a LOG line that sends the readings to
// a shorter path than it seems to hold.
struct WordsCase {
  const char* name;
  std::string file;
  // The whole of standard error in the order it is said; empty when the file gives no cause for a
  // word.
  std::string warned;
};

// Ends the messages about a line that stops the reading. A warning about a line that is still
// taken goes without it.
const std::string kNotRead = "; the lines after it are not read\n";

// A second piece starts at character 80 and a third at 159, since each read takes 79: "TTY 1" and
// 74 blanks fill the first, "READ_TIME 9" and 68 blanks the second. Where a value is cut, the
// message gives what is left: -40000 + 65536 is 25536, and 300 - 256 is 44. In "0x10" the number
// ends at the x, so it counts as 0. A piece that is understood is reported as split off; one that
// is not gives just the error with its position.
const std::vector<WordsCase> kWordsCases = {
    {"SoundFileSaysNothing", kExample, ""},
    {"UnknownKeywordNamesItsLine", "TTY 1\n\n# note\nbogus\tline  \nTTY 2\n",
     "quillmar: quillmar.cfg line 4 is not understood: \"bogus\\tline  \"" + kNotRead},
    {"LineOfBlanks", "TTY 1\n   \n", "quillmar: quillmar.cfg line 2 holds only blanks and tabs" + kNotRead},
    {"CrLfLinesCountLikeLfLines", "TTY 1\r\nFAIL_TIME 3\r\nWHAT\r\n",
     "quillmar: quillmar.cfg line 3 is not understood: \"WHAT\"" + kNotRead},
    {"RomOutsideTheList", "SENSORS 1\nROM 1 1 2 3 4 5 6 7 8\n",
     "quillmar: quillmar.cfg line 2 is not understood: \"ROM 1 1 2 3 4 5 6 7 8\"" + kNotRead},
    // The rest of a long line is read as a line of its own.
    {"PieceOfALongLine", "TTY 1\n# " + std::string(77, 'x') + "more words\n",
     "quillmar: quillmar.cfg line 2 from character 80 is not understood: \"more words\"" + kNotRead},
    // A long LOG line is one line, however many reads it takes.
    {"LineAfterALongLogPath", "LOG " + kPath200 + "\nbogus\n",
     "quillmar: quillmar.cfg line 2 is not understood: \"bogus\"" + kNotRead},
    {"LogPathTooLong", "TTY 1\nLOG " + std::string(2000, 'k') + "\nTTY 2\n",
     "quillmar: quillmar.cfg line 2 has a log path longer than 1023 characters" + kNotRead},
    {"LogPathWithABlank", "TTY 1\nLOG c:\\my logs\\day.log\nTTY 2\n",
     "quillmar: quillmar.cfg line 2: a log path ends at its first blank or tab, so LOG sends the readings to "
     "\"c:\\my\"; the rest of the line is ignored\n"},
    {"LogPathWithATab", "LOG day\tlog\n",
     "quillmar: quillmar.cfg line 1: a log path ends at its first blank or tab, so LOG sends the readings to "
     "\"day\"; the rest of the line is ignored\n"},
    {"WordsAfterALongLogPath", "TTY 1\nLOG " + kPath200 + " " + std::string(300, 'w') + "\nbogus\n",
     "quillmar: quillmar.cfg line 2: a log path ends at its first blank or tab, so LOG sends the readings to \"" +
         kPath200 + "\"; the rest of the line is ignored\n"
         "quillmar: quillmar.cfg line 3 is not understood: \"bogus\"" + kNotRead},
    {"BlanksAfterTheLogPathAreNoMore", "LOG day.log \t \nLOG" + std::string(200, ' ') + "\n", ""},
    // A longer token is still read as the keyword it begins with, and said.
    {"TokenLongerThanItsKeyword", "TTYX 2\n",
     "quillmar: quillmar.cfg line 1: \"TTYX\" is read as TTY, as only its first 3 letters count\n"},
    {"RomanceIsARomLine", "SENSORS 1\nROMANCE 0 16 1 2 3 4 5 6 7\n",
     "quillmar: quillmar.cfg line 2: \"ROMANCE\" is read as ROM, as only its first 3 letters count\n"},
    {"FirstKeywordInOrderDecides", "LOGFILE day.log\nread_timeout 900\n",
     "quillmar: quillmar.cfg line 1: \"LOGFILE\" is read as LOG, as only its first 3 letters count\n"
     "quillmar: quillmar.cfg line 2: \"read_timeout\" is read as READ_TIME, as only its first 9 letters count\n"},
    {"KeywordsOfAnyCaseSayNothing", "tty 2\nFail_Time 3\nsensors 1\nrom 0 1 2 3 4 5 6 7 8\n", ""},
    {"PieceOfALongLineReadAsAKeyword", "# " + std::string(77, 'x') + "TTYS 7\n",
     "quillmar: quillmar.cfg line 1 from character 80: \"TTYS\" is read as TTY, as only its first 3 letters "
     "count\nquillmar: quillmar.cfg line 1 is longer than 79 characters; from character 80 it is read as a line of its "
     "own\n"},
    {"PieceOfALongTtyLine", "TTY 1" + std::string(74, ' ') + "FAIL_TIME 9\n",
     "quillmar: quillmar.cfg line 1 is longer than 79 characters; from character 80 it is read as a line of its "
     "own\n"},
    {"ThirdPieceOfALongLine", "TTY 1" + std::string(74, ' ') + "READ_TIME 9" + std::string(68, ' ') + "FAIL_TIME 7\n",
     "quillmar: quillmar.cfg line 1 is longer than 79 characters; from character 80 it is read as a line of its "
     "own\nquillmar: quillmar.cfg line 1 is longer than 79 characters; from character 159 it is read as a line of its "
     "own\n"},
    // A number the setting cannot hold, or text that is no number, is
    // taken as the file format says; standard error says as what.
    {"PortThatWraps", "TTY 257\n",
     "quillmar: quillmar.cfg line 1: TTY 257 is taken as 1: only its low 8 bits are kept\n"},
    {"TimesThatWrap", "READ_TIME 65537\nFAIL_TIME -40000\n",
     "quillmar: quillmar.cfg line 1: READ_TIME 65537 is taken as 1: only its low 16 bits are kept\n"
     "quillmar: quillmar.cfg line 2: FAIL_TIME -40000 is taken as 25536: only its low 16 bits are kept\n"},
    {"SensorNumberThatWraps", "SENSORS 1\nROM 65536 16 1 2 3 4 5 6 7\n",
     "quillmar: quillmar.cfg line 2: ROM 65536 is taken as 0: only its low 16 bits are kept\n"},
    {"RomByteInHexadecimal", "SENSORS 1\nROM 0 0x10 1 2 3 4 5 6 300\n",
     "quillmar: quillmar.cfg line 2: a ROM byte \"0x10\" is taken as 0\n"
     "quillmar: quillmar.cfg line 2: a ROM byte 300 is taken as 44: only its low 8 bits are kept\n"},
    {"NumberWithAUnit", "READ_TIME 750ms\n", "quillmar: quillmar.cfg line 1: READ_TIME \"750ms\" is taken as 750\n"},
    {"NumbersAsTheyAreStoredSayNothing", "TTY 255\nFAIL_TIME -32768\nREAD_TIME +32767\nSENSORS 01\n"
     "ROM 0 0 255 1 2 3 4 5 6\nTTY\n", ""},
    // A Ctrl-Z ends the file; text behind it is said to be left unread.
    {"CtrlZAtTheEndSaysNothing", "TTY 1\n\x1A", ""},
    {"CtrlZWithLineEndsAfterItSaysNothing", "TTY 1\n\x1A\r\n\n", ""},
    {"CtrlZBeforeALine", "TTY 1\n\x1ATTY 2\n",
     "quillmar: quillmar.cfg line 2 holds a Ctrl-Z, which ends the file: the rest of the file is not read\n"},
    {"CtrlZInsideALine", "TTY 1\x1A 2\nSENSORS 1\n",
     "quillmar: quillmar.cfg line 1 holds a Ctrl-Z, which ends the file: the rest of the file is not read\n"},
    {"CtrlZInAComment", "TTY 1\n# old\x1A\nTTY 2\n",
     "quillmar: quillmar.cfg line 2 holds a Ctrl-Z, which ends the file: the rest of the file is not read\n"},
    {"CtrlZInALongAddedLine", "METRICS " + std::string(100, 'm') + "\x1A" "\nTTY 2\n",
     "quillmar: quillmar.cfg line 1 holds a Ctrl-Z, which ends the file: the rest of the file is not read\n"},
};

void PrintTo(const WordsCase& c, std::ostream* os) { *os << c.name; }

using WordsTest = RcfileCases<WordsCase>;

// Compares standard error alone. What such lines do to the result, the settings and standard
// output is left to the other tables.
TEST_P(WordsTest, OnStandardError) {
  List list;
  EXPECT_EQ(read_file_holding(GetParam().file, &list).warned, GetParam().warned);
}

INSTANTIATE_TEST_SUITE_P(Rcfile, WordsTest, testing::ValuesIn(kWordsCases),
                         [](const testing::TestParamInfo<WordsCase>& info) { return info.param.name; });

// A path that quillmar.cfg cannot carry whole is stored as today; standard
// error names the path that the next run will find there, which is what
// reading the file back gives.
TEST_F(RcfileTest, LogPathStoredCutSaysWhereTheNextRunLogs) {
  // The start that the warnings share. Behind it come the path in quotes, with control characters
  // written as escapes, and what the next run would do.
  const std::string cut = "quillmar: quillmar.cfg cannot hold the log path ";
  const struct {
    const char* path;
    std::string warned;
    // Has to agree with the path named in the warning. Where it is empty, the warning says that
    // the readings would be printed instead of logged.
    const char* read_back;
  } cases[] = {
      {"day.log", "", "day.log"},
      {"c:\\temp.log", "", "c:\\temp.log"},
      {"my logs/day.log", cut + "\"my logs/day.log\" whole: the next run without -l would log to \"my\"\n", "my"},
      {"day\tlog", cut + "\"day\\tlog\" whole: the next run without -l would log to \"day\"\n", "day"},
      {" day.log", cut + "\" day.log\" whole: the next run without -l would log to \"day.log\"\n", "day.log"},
      {"day.log ", cut + "\"day.log \" whole: the next run without -l would log to \"day.log\"\n", "day.log"},
      {"day\nTTY 9", cut + "\"day\\nTTY 9\" whole: the next run without -l would log to \"day\"\n", "day"},
      {"my day\rlog", cut + "\"my day\\rlog\" whole: the next run without -l would log to \"my\"\n", "my"},
      {"day\x1A" "log", cut + "\"day\\x1Alog\" whole: the next run without -l would log to \"day\"\n", "day"},
      {"\nlog", cut + "\"\\nlog\" whole: the next run without -l would print its readings instead\n", ""},
      {"  ", cut + "\"  \" whole: the next run without -l would print its readings instead\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.path)));
    TestFolder folder;
    strcpy(quillmar::log_file, c.path);
    std::vector<uint8_t> roms = kExampleRoms;
    const _roms written = {roms.data(), 2};
    testing::internal::CaptureStderr();
    // Storing a cut path is still a success: the writer returns 0 and the words on standard error
    // are the only sign of it.
    ASSERT_EQ(write_rcfile("quillmar.cfg", &written), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.warned);

    set_defaults();
    List back;
    // The reader may have its own words about such a line. They are caught here to keep them out
    // of the test's output and are not compared.
    testing::internal::CaptureStderr();
    EXPECT_EQ(read_rcfile("quillmar.cfg", &back.list), 0);
    testing::internal::GetCapturedStderr();
    EXPECT_STREQ(quillmar::log_file, c.read_back);
    EXPECT_EQ(back.bytes(), kExampleRoms);
  }
}

const std::vector<ReadCase> kListCases = {
    {"RomBytesKeepLowEightBits", "SENSORS 1\nROM 0 16 258 -1 3 4 5 6 7\nREAD_TIME 9\n", 0, false,
     {.read_time = 9}, {16, 2, 255, 3, 4, 5, 6, 7}},
    {"NinthNumberIgnored", "SENSORS 1\nROM 0 1 2 3 4 5 6 7 8 99\nREAD_TIME 9\n", 0, false, {.read_time = 9}, {1, 2, 3, 4, 5, 6, 7, 8}},
    {"MissingRomBytesAreZero", "SENSORS 1\nROM 0 1 2\nREAD_TIME 9\n", 0, false, {.read_time = 9}, {1, 2, 0, 0, 0, 0, 0, 0}},
    {"RomKeywordPrefixMatches", "SENSORS 1\nroms 0 1 2 3 4 5 6 7 8\nREAD_TIME 9\n", 0, false,
     {.read_time = 9}, {1, 2, 3, 4, 5, 6, 7, 8}},
    {"SecondSensorsLineReplacesTheBlock", "SENSORS 1\nROM 0 1 2 3 4 5 6 7 8\nSENSORS 2\nROM 1 9 9 9 9 9 9 9 9\nREAD_TIME 9\n",
     0, false, {.read_time = 9}, {0, 0, 0, 0, 0, 0, 0, 0, 9, 9, 9, 9, 9, 9, 9, 9}},
    {"CountZeroEndsWithEmptyList", "SENSORS 0\nREAD_TIME 9\n", -1, false, {}, {}},
    {"CountZeroDropsAnEarlierList", "SENSORS 1\nROM 0 1 2 3 4 5 6 7 8\nSENSORS 0\nREAD_TIME 9\n", -1, false, {}, {}},
    {"MissingCountIsZero", "SENSORS\nREAD_TIME 9\n", -1, false, {}, {}},
    // A negative count describes no list: it ends the reading like a count of 0.
    {"NegativeCountIsLikeZero", "SENSORS -2\nROM 0 1 2 3 4 5 6 7 8\nREAD_TIME 9\n", -1, false, {}, {}},
    {"CountWrappingNegativeIsLikeZero", "SENSORS 40000\nREAD_TIME 9\n", -1, false, {}, {}},
    {"NegativeCountDropsAnEarlierList", "SENSORS 1\nROM 0 1 2 3 4 5 6 7 8\nSENSORS -1\nREAD_TIME 9\n", -1, false, {}, {}},
    // A ROM line must name a sensor of the list before it; otherwise the file
    // is rejected like an unknown keyword, and nothing is written anywhere.
    {"RomBeforeSensors", "ROM 0 1 2 3 4 5 6 7 8\nREAD_TIME 9\n", -1, true, {}, {}},
    {"RomNumberEqualToCount", "SENSORS 2\nROM 2 1 2 3 4 5 6 7 8\nREAD_TIME 9\n", -1, true,
     {}, std::vector<uint8_t>(16, 0)},
    {"RomNumberFarBeyondCount", "SENSORS 1\nROM 30000 1 2 3 4 5 6 7 8\nREAD_TIME 9\n", -1, true,
     {}, std::vector<uint8_t>(8, 0)},
    {"NegativeRomNumber", "SENSORS 1\nROM -1 1 2 3 4 5 6 7 8\nREAD_TIME 9\n", -1, true, {}, std::vector<uint8_t>(8, 0)},
    {"RomNumberWrappingNegative", "SENSORS 1\nROM 65535 1 2 3 4 5 6 7 8\nREAD_TIME 9\n", -1, true,
     {}, std::vector<uint8_t>(8, 0)},
    {"RomNumberWrappingIntoRange", "SENSORS 1\nROM 65536 1 2 3 4 5 6 7 8\nREAD_TIME 9\n", 0, false,
     {.read_time = 9}, {1, 2, 3, 4, 5, 6, 7, 8}},
    {"RomWithoutNumberIsSensorZero", "SENSORS 1\nROM\nREAD_TIME 9\n", 0, false, {.read_time = 9}, std::vector<uint8_t>(8, 0)},
    {"RomAfterFailedCountIsNeverReached", "SENSORS 0\nROM 0 1 2 3 4 5 6 7 8\n", -1, false, {}, {}},
};

INSTANTIATE_TEST_SUITE_P(List, ReadTest, testing::ValuesIn(kListCases), name_of);


TEST_F(RcfileTest, SensorWithoutRomLineIsZeroNotStaleMemory) {
  // Leave a freed block of the same size full of garbage, where a fresh
  // allocation would find it again.
  for (int round = 0; round < 4; ++round) {
    // 24 bytes is what three sensors need. An allocator often hands a block just freed to the next
    // request of that size, but need not, so the test tries it four times.
    void* stale = malloc(24);
    memset(stale, 0xA5, 24);
    free(stale);
    List list;
    ASSERT_EQ(read_file_holding("SENSORS 3\nROM 1 1 2 3 4 5 6 7 8\n", &list).result, 0);
    std::vector<uint8_t> want(24, 0);
    // Only sensor 1 has a ROM line, so bytes 8 to 15 are 1 to 8, and sensors 0 and 2 around it
    // must be zero.
    for (int i = 0; i < 8; ++i) want[8 + i] = static_cast<uint8_t>(i + 1);
    EXPECT_EQ(list.bytes(), want);
  }
}

// --- Writing that fails -----------------------------------------------------

const char kOldFile[] = "TTY 2\nSENSORS 1\nROM 0 16 1 2 3 4 5 6 7 \n";

// 200 sensors with bytes of 119 give ROM lines of about 40 characters, several thousand in all, so
// the limit of 100 bytes strikes in the middle of the list. The old file has to survive that
// unchanged.
TEST_F(RcfileTest, FullDiskLeavesTheOldFileAndFails) {
  TestFolder folder;
  folder.write("quillmar.cfg", kOldFile);
  std::vector<uint8_t> roms(8 * 200, 0x77);
  const _roms list = {roms.data(), 200};
  quillmar::serial_port = 1;
  int16_t result;
  testing::internal::CaptureStderr();
  {
    // Lives in a block of its own, so that it covers the write and is gone before the outcome is
    // looked at.
    FileSizeLimit full(100);
    result = write_rcfile("quillmar.cfg", &list);
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "quillmar: the sensor list was not stored in quillmar.cfg: writing it failed (File too large)\n");
  EXPECT_EQ(result, -1);
  EXPECT_EQ(folder.read("quillmar.cfg"), kOldFile);
  EXPECT_EQ(folder.names(), std::vector<std::string>{"quillmar.cfg"});
}

TEST_F(RcfileTest, FullDiskEvenForTheSmallestFileFails) {
  TestFolder folder;
  folder.write("quillmar.cfg", kOldFile);
  const _roms list = {nullptr, 0};
  int16_t result;
  {
    // The whole file would be 42 bytes. A text this short can wait in an output buffer until it is
    // flushed, so the failure may show only then, and it still has to come back as -1.
    FileSizeLimit full(10);
    result = write_rcfile("quillmar.cfg", &list);
  }
  EXPECT_EQ(result, -1);
  EXPECT_EQ(folder.read("quillmar.cfg"), kOldFile);
  EXPECT_EQ(folder.names(), std::vector<std::string>{"quillmar.cfg"});
}

// A folder bearing the file's name stands for a target that cannot be replaced. The write is
// refused when the target is opened, and the names afterwards show that nothing was left beside
// it.
TEST_F(RcfileTest, TargetThatCannotBeReplacedFailsAndLeavesNoTemporaryFile) {
  TestFolder folder;
  ASSERT_EQ(mkdir("quillmar.cfg", 0755), 0);
  mkdir("quillmar.cfg/inside", 0755);  // a folder that is not empty cannot be renamed over
  const _roms list = {nullptr, 0};
  testing::internal::CaptureStderr();
  EXPECT_EQ(write_rcfile("quillmar.cfg", &list), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "quillmar: the sensor list was not stored in quillmar.cfg: cannot open it for writing (Is a directory)\n");
  EXPECT_EQ(folder.names(), std::vector<std::string>{"quillmar.cfg"});
  // The inner folder goes first, since rmdir removes only empty ones.
  rmdir("quillmar.cfg/inside");
  rmdir("quillmar.cfg");
}

// A writer killed half-way leaves its temporary file; the next write removes
// it, but never one that a run still writing holds, nor a file that merely
// looks alike.
TEST_F(RcfileTest, TemporaryFileThatNobodyHoldsGoesAndOneStillWrittenStays) {
  TestFolder folder;
  folder.write("quillmar.cfg", kOldFile);
  folder.write("quillmar.cfg.writing-Ab12Cd", "TTY 1\nSENS");  // its writer was killed
  folder.write("quillmar.cfg.writing-Xy34Zw", "TTY 3\n");      // its writer is at work
  // A lock from flock belongs to this one opening of the file, so the writer is kept out even
  // though it runs in the same process and opens the file anew.
  const int held = open("quillmar.cfg.writing-Xy34Zw", O_RDWR);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  // Each name misses the pattern in one way: another ending, something behind the six characters,
  // or another file's name in front.
  const std::vector<std::string> others = {"quillmar.cfg.backup", "quillmar.cfg.writing-Ab12Cd.old",
                                           "other.cfg.writing-Ab12Cd"};
  for (const std::string& name : others) folder.write(name, kOldFile);
  // This name does fit the pattern, but it is a link, and removing links is not the cleanup's
  // business. It leads to quillmar.cfg itself, which has to stay as well.
  ASSERT_EQ(symlink("quillmar.cfg", "quillmar.cfg.writing-Link01"), 0);

  quillmar::serial_port = 1;
  const _roms list = {nullptr, 0};
  EXPECT_EQ(write_rcfile("quillmar.cfg", &list), 0);

  std::vector<std::string> expected = others;
  expected.insert(expected.end(), {"quillmar.cfg", "quillmar.cfg.writing-Link01", "quillmar.cfg.writing-Xy34Zw"});
  std::vector<std::string> names = folder.names();
  // The folder gives its names in no fixed order, so both lists are sorted before they are
  // compared.
  std::sort(expected.begin(), expected.end());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, expected);
  EXPECT_EQ(folder.read("quillmar.cfg.writing-Xy34Zw"), "TTY 3\n");
  EXPECT_EQ(folder.read("quillmar.cfg"), "TTY 1\nFAIL_TIME 5\nREAD_TIME 500\nSENSORS 0\n");

  // Once its writer is gone, it goes too.
  close(held);
  EXPECT_EQ(write_rcfile("quillmar.cfg", &list), 0);
  names = folder.names();
  EXPECT_EQ(std::count(names.begin(), names.end(), "quillmar.cfg.writing-Xy34Zw"), 0);
  // One name fewer than before: the other files have to outlast the second cleanup too.
  EXPECT_EQ(names.size(), expected.size() - 1);
}

// Runs that store their lists at the same time each clean up after killed
// writers, and none may take another's file, which is locked until renamed.
TEST_F(RcfileTest, WritersAtTheSameTimeAllStoreTheirLists) {
  TestFolder folder;
  constexpr int kWriters = 4;
  constexpr int kWrites = 200;
  std::vector<pid_t> children;
  for (int writer = 0; writer < kWriters; ++writer) {
    // Each child is a process of its own, with its own globals and the same working folder, so the
    // four meet only in the files they write.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      quillmar::serial_port = static_cast<uint8_t>(writer + 1);
      const _roms list = {nullptr, 0};
      for (int i = 0; i < kWrites; ++i)
        if (write_rcfile("quillmar.cfg", &list) != 0) _exit(1);
      // _exit leaves without running destructors or googletest's own ending, so a child cannot
      // clear away the folder that the others still use.
      _exit(0);
    }
    children.push_back(child);
  }
  for (const pid_t child : children) {
    int status = 0;
    // Every child is waited for before the folder is looked at; a writer still at work would have
    // its temporary file there. Which writer's list ends up in quillmar.cfg is left open, as any
    // of them may be the last.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a write failed";
  }
  EXPECT_EQ(folder.names(), std::vector<std::string>{"quillmar.cfg"});
}

// A writer's temporary file is not locked yet for a moment after it is
// made, and looks abandoned; the writer holds the folder shared meanwhile,
// and a clean-up then leaves every temporary file alone. Taking it made the
// writer fail ("cannot create a file in its folder") when runs stored
// their lists at the same time.
TEST_F(RcfileTest, TemporaryFileNotYetLockedByItsWriterStays) {
  TestFolder folder;
  folder.write("quillmar.cfg", kOldFile);
  folder.write("quillmar.cfg.writing-Ab12Cd", "");  // just made by its writer
  const int writers_folder = open(".", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(writers_folder, 0);
  ASSERT_EQ(flock(writers_folder, LOCK_SH), 0);

  quillmar::serial_port = 1;
  const _roms list = {nullptr, 0};
  EXPECT_EQ(write_rcfile("quillmar.cfg", &list), 0);
  std::vector<std::string> names = folder.names();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"quillmar.cfg", "quillmar.cfg.writing-Ab12Cd"}));
  EXPECT_EQ(folder.read("quillmar.cfg"), "TTY 1\nFAIL_TIME 5\nREAD_TIME 500\nSENSORS 0\n");

  // Left by a writer that was killed before its lock: the next write takes it.
  close(writers_folder);
  EXPECT_EQ(write_rcfile("quillmar.cfg", &list), 0);
  EXPECT_EQ(folder.names(), std::vector<std::string>{"quillmar.cfg"});
}

// The name on standard error is the path as it was given, and the reason is that no file can be
// created there. The writer does not make the missing folders.
TEST_F(RcfileTest, FolderThatDoesNotExistFails) {
  TestFolder folder;
  const _roms list = {nullptr, 0};
  testing::internal::CaptureStderr();
  EXPECT_EQ(write_rcfile("no/such/folder/quillmar.cfg", &list), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "quillmar: the sensor list was not stored in no/such/folder/quillmar.cfg: cannot create a file in its "
            "folder (No such file or directory)\n");
  EXPECT_TRUE(folder.names().empty());
}

TEST_F(RcfileTest, ReplacedFileKeepsItsPermissions) {
  TestFolder folder;
  folder.write("quillmar.cfg", kOldFile);
  // 0640 differs from what a new file would usually get, so a replacement that did not take over
  // the old permissions would show.
  ASSERT_EQ(chmod("quillmar.cfg", 0640), 0);
  const _roms list = {nullptr, 0};
  ASSERT_EQ(write_rcfile("quillmar.cfg", &list), 0);
  struct stat st;
  ASSERT_EQ(stat("quillmar.cfg", &st), 0);
  // The mask drops the bits for the kind of file and keeps the permissions with the set-user,
  // set-group and sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// The new contents have to arrive in kept/real.cfg. A rename onto the link's own name would put a
// plain file in its place and leave the real one old.
TEST_F(RcfileTest, LinkIsWrittenThroughAndStays) {
  TestFolder folder;
  ASSERT_EQ(mkdir("kept", 0755), 0);
  folder.write("kept/real.cfg", kOldFile);
  ASSERT_EQ(symlink("kept/real.cfg", "quillmar.cfg"), 0);
  quillmar::serial_port = 4;
  const _roms list = {nullptr, 0};
  ASSERT_EQ(write_rcfile("quillmar.cfg", &list), 0);
  struct stat st;
  // lstat looks at the link itself; stat would follow it and report a regular file either way.
  ASSERT_EQ(lstat("quillmar.cfg", &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(folder.read("kept/real.cfg"), "TTY 4\nFAIL_TIME 5\nREAD_TIME 500\nSENSORS 0\n");
  unlink("quillmar.cfg");
  unlink("kept/real.cfg");
  rmdir("kept");
}

// A link that leads nowhere yet gets its file, as opening it would; the
// link itself is not replaced by a file.
TEST_F(RcfileTest, LinkToNoFileYetCreatesTheFileItNames) {
  TestFolder folder;
  ASSERT_EQ(mkdir("kept", 0755), 0);
  // The folder kept exists but new.cfg does not, so opening quillmar.cfg to read would fail as if
  // there were no file, although its name is taken by the link.
  ASSERT_EQ(symlink("kept/new.cfg", "quillmar.cfg"), 0);
  const _roms list = {nullptr, 0};
  ASSERT_EQ(write_rcfile("quillmar.cfg", &list), 0);
  struct stat st;
  ASSERT_EQ(lstat("quillmar.cfg", &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(folder.read("kept/new.cfg"), "TTY 0\nFAIL_TIME 5\nREAD_TIME 500\nSENSORS 0\n");
  unlink("quillmar.cfg");
  unlink("kept/new.cfg");
  rmdir("kept");
}

// What a link leads to that is no regular file is written into, as opening
// it would, and stays what it is: a file renamed over it would take the
// place of a device (with a link to /dev/null, the system's own).
struct SpecialFile {
  const char* name;
  bool needs_root;  // to make a device node
  // The bits for the kind of file, S_IFCHR or S_IFIFO, compared after the write with what the node
  // has become.
  mode_t type;
};

void PrintTo(const SpecialFile& c, std::ostream* os) { *os << c.name; }

using LinkToSpecialFile = RcfileCases<SpecialFile>;

TEST_P(LinkToSpecialFile, IsWrittenInPlaceAndStaysWhatItWas) {
  const SpecialFile& c = GetParam();
  if (c.needs_root && geteuid() != 0) GTEST_SKIP() << "only root makes device nodes";
  TestFolder folder;
  // The same device as /dev/null, made here, so that a fault cannot touch
  // the system's.
  ASSERT_EQ(c.type == S_IFIFO ? mkfifo("special", 0666) : mknod("special", S_IFCHR | 0666, makedev(1, 3)), 0);
  ASSERT_EQ(symlink("special", "quillmar.cfg"), 0);
  // A pipe gives the contents to whoever reads it.
  pid_t reader = -1;
  if (c.type == S_IFIFO) {
    // Opening a pipe for writing waits until someone opens it for reading, so the reader has to be
    // a second process, started before the write.
    reader = fork();
    ASSERT_GE(reader, 0);
    if (reader == 0) {
      // Ends the child after five seconds if nothing ever comes through the pipe, for example
      // because a file took its place. Without it the parent would wait for the child for ever.
      alarm(5);
      TestFolder::write("received", TestFolder::read("special"));
      _exit(0);
    }
  }
  const _roms list = {nullptr, 0};
  EXPECT_EQ(write_rcfile("quillmar.cfg", &list), 0);
  if (reader > 0) {
    int status = 0;
    // The file received is complete only once the child has ended, so the wait comes before it is
    // read. Removing it afterwards leaves just the link and the node for the list of names.
    ASSERT_EQ(waitpid(reader, &status, 0), reader);
    EXPECT_EQ(folder.read("received"), "TTY 0\nFAIL_TIME 5\nREAD_TIME 500\nSENSORS 0\n");
    unlink("received");
  }
  struct stat st;
  ASSERT_EQ(lstat("special", &st), 0);
  EXPECT_EQ(st.st_mode & S_IFMT, c.type);
  // A node of the same kind could still be another device, so its numbers are compared too.
  if (c.type == S_IFCHR) {
    EXPECT_EQ(st.st_rdev, makedev(1, 3));
  }
  ASSERT_EQ(lstat("quillmar.cfg", &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  std::vector<std::string> names = folder.names();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"quillmar.cfg", "special"}));
}

INSTANTIATE_TEST_SUITE_P(Rcfile, LinkToSpecialFile,
                         testing::Values(SpecialFile{"DeviceNode", true, S_IFCHR},
                                         SpecialFile{"NamedPipe", false, S_IFIFO}),
                         [](const testing::TestParamInfo<SpecialFile>& info) { return info.param.name; });

// A file its owner made read-only cannot be opened for writing, so it is
// not replaced: -1, the old contents, no temporary file left behind. Root
// may write anything, so as root the writer runs as another user.
TEST_F(RcfileTest, WriteProtectedFileStaysAndFails) {
  TestFolder folder;
  folder.write("quillmar.cfg", kOldFile);
  // Takes away the right to write for everyone, the owner included. The folder stays writable, so
  // a temporary file and a rename would still succeed; the refusal has to come from the file's own
  // permissions.
  ASSERT_EQ(chmod("quillmar.cfg", 0444), 0);
  int16_t result = 0;
  std::string said;
  if (geteuid() != 0) {
    const _roms list = {nullptr, 0};
    testing::internal::CaptureStderr();
    result = write_rcfile("quillmar.cfg", &list);
    said = testing::internal::GetCapturedStderr();
  } else {
    constexpr uid_t kNobody = 65534;
    ASSERT_EQ(chmod(folder.path().c_str(), 0777), 0);  // the folder itself lets anyone create files
    // The file is given to the user the child becomes, so that it is the mode 0444 that stands in
    // the way and not somebody else's ownership.
    ASSERT_EQ(chown("quillmar.cfg", kNobody, kNobody), 0);
    // A process that has given up root this way cannot take it back, so a child does it and the
    // tests after this one keep their rights.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Beside the folder, which must hold quillmar.cfg alone.
      const int err = open((folder.path() + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      // The file for the messages is opened while the child is still root, and dup2 puts it in
      // place of standard error. Exit code 2 means that the preparation failed, not the write.
      if (err < 0 || dup2(err, 2) < 0) _exit(2);
      // The order counts: groups first, then the group, then the user, because after setuid the
      // process may no longer change its groups.
      if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(2);
      const _roms list = {nullptr, 0};
      // An exit code cannot carry -1, so 1 stands for the expected refusal and 0 for a write that
      // went through. The parent turns them back into the writer's results.
      _exit(write_rcfile("quillmar.cfg", &list) == -1 ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // Without this check a child that failed before it wrote would be taken for a writer that
    // returned 0.
    ASSERT_NE(WEXITSTATUS(status), 2) << "could not become another user";
    result = WEXITSTATUS(status) == 1 ? -1 : 0;
    const std::string err_file = folder.path() + ".err";
    said = TestFolder::read(err_file);
    unlink(err_file.c_str());
  }
  EXPECT_EQ(said, "quillmar: the sensor list was not stored in quillmar.cfg: cannot write it (Permission denied)\n");
  EXPECT_EQ(result, -1);
  EXPECT_EQ(folder.read("quillmar.cfg"), kOldFile);
  EXPECT_EQ(folder.names(), std::vector<std::string>{"quillmar.cfg"});
}

TEST_F(RcfileTest, ReplacedFileKeepsItsOwner) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can hand a file to another user";
  TestFolder folder;
  folder.write("quillmar.cfg", kOldFile);
  // User and group get different numbers, neither of them root's, so a swap of the two or a
  // missing change of owner would show.
  ASSERT_EQ(chown("quillmar.cfg", 4321, 4322), 0);
  const _roms list = {nullptr, 0};
  ASSERT_EQ(write_rcfile("quillmar.cfg", &list), 0);
  struct stat st;
  ASSERT_EQ(stat("quillmar.cfg", &st), 0);
  EXPECT_EQ(st.st_uid, 4321u);
  EXPECT_EQ(st.st_gid, 4322u);
}

TEST_F(RcfileTest, NewFileGetsTheUsualPermissions) {
  TestFolder folder;
  // A known mask makes the outcome certain: 0666 without the bits of 022 is 0644. A file created
  // for its owner alone and then merely renamed would show as 0600.
  const mode_t previous = umask(022);
  const _roms list = {nullptr, 0};
  const int16_t result = write_rcfile("quillmar.cfg", &list);
  // The mask belongs to the whole process, so it is put back before the first check that could
  // leave the test early.
  umask(previous);
  ASSERT_EQ(result, 0);
  struct stat st;
  ASSERT_EQ(stat("quillmar.cfg", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}


// --- The FAMILIES line ------------------------------------------------------

// `line`, then a TTY line, which is read only when `line` is sound: what
// `line` sets and the port; or the message, and nothing set.
ReadCase sound(const char* name, const std::string& line, Settings settings) {
  settings.serial_port = 3;
  return {name, line + "TTY 3\n", 0, false, settings};
}
ReadCase refused(const char* name, const std::string& line) { return {name, line + "TTY 3\n", -1, true}; }

const std::vector<ReadCase> kFamiliesCases = {
    sound("EveryReadableFamily", "FAMILIES 16 40 34 59 66\n", {.families = {16, 40, 34, 59, 66}}),
    sound("OrderOfTheFileKept", "FAMILIES 40 16\n", {.families = {40, 16}}),
    sound("WithoutTheDs1820", "families 40\n", {.families = {40}}),
    sound("CodeGivenTwiceCountsOnce", "FAMILIES 40 16 40 16\n", {.families = {40, 16}}),
    sound("TabsBetweenCodes", "FAMILIES\t40\t34\n", {.families = {40, 34}}),
    refused("NoCodesIsAnError", "FAMILIES\n"),
    refused("UnknownCodeIsAnError", "FAMILIES 16 1\n"),
    refused("CodeAboveAByteIsAnError", "FAMILIES 296\n"),
    refused("NegativeNumberIsAnError", "FAMILIES 16 -40\n"),
    refused("HexadecimalIsAnError", "FAMILIES 0x28\n"),
    refused("WordAfterTheCodesIsAnError", "FAMILIES 16 40 thermometers\n"),
    refused("NumberWithUnitIsAnError", "FAMILIES 40ms\n"),
};

INSTANTIATE_TEST_SUITE_P(FamiliesLine, ReadTest, testing::ValuesIn(kFamiliesCases), name_of);

// A broken FAMILIES line says on standard error what is wrong with it, and
// which codes it takes.
struct FamiliesRefusal {
  const char* name;
  const char* line;
  const char* why;  // after "FAMILIES "
};

void PrintTo(const FamiliesRefusal& c, std::ostream* os) { *os << c.name; }

#define KNOWN "16 (DS1820), 40 (DS18B20), 34 (DS1822), 59 (DS1825/MAX31850), 66 (DS28EA00)"
const FamiliesRefusal kFamiliesRefusals[] = {
    {"NoCodes", "FAMILIES\n", "names no family; the codes it takes are " KNOWN},
    {"Hexadecimal", "FAMILIES 16 0x28\n",
     "has \"0x28\" where a family code in decimal belongs; the codes it takes are " KNOWN},
    {"Word", "FAMILIES 16 40 thermometers\n",
     "has \"thermometers\" where a family code in decimal belongs; the codes it takes are " KNOWN},
    {"AboveAByte", "FAMILIES 296\n", "has \"296\" where a family code in decimal belongs; the codes it takes are " KNOWN},
    {"FamilyOfNoThermometer", "FAMILIES 16 1\n",
     "names family 1 (0x01), which holds no thermometer the program reads; the codes it takes are " KNOWN},
    {"ControlCharacter", "FAMILIES 4\x1B" "0\n",
     "has \"4\\x1B0\" where a family code in decimal belongs; the codes it takes are " KNOWN},
};
#undef KNOWN

class FamiliesLineRefused : public testing::TestWithParam<FamiliesRefusal> {};

TEST_P(FamiliesLineRefused, SaysWhy) {
  const FamiliesRefusal& c = GetParam();
  set_defaults();
  TestFolder folder;
  folder.write("quillmar.cfg", c.line);
  List list;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_EQ(read_rcfile("quillmar.cfg", &list.list), -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), kMessage);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            std::string("quillmar: quillmar.cfg line 1 FAMILIES ") + c.why + "; the lines after it are not read\n");
}

INSTANTIATE_TEST_SUITE_P(Families, FamiliesLineRefused, testing::ValuesIn(kFamiliesRefusals),
                         [](const testing::TestParamInfo<FamiliesRefusal>& info) { return std::string(info.param.name); });


// --- The CONVERT_ALL line ---------------------------------------------------

const std::vector<ReadCase> kConvertAllCases = {
    sound("One", "CONVERT_ALL 1\n", {.convert_all = 1}),
    sound("Zero", "CONVERT_ALL 0\n", {.convert_all = 0}),
    sound("LowerCaseKeyword", "convert_all\t1\n", {.convert_all = 1}),
    refused("NoValueIsAnError", "CONVERT_ALL\n"),
    refused("TwoIsAnError", "CONVERT_ALL 2\n"),
    refused("NegativeIsAnError", "CONVERT_ALL -1\n"),
    refused("LeadingZeroIsAnError", "CONVERT_ALL 01\n"),
    refused("WordIsAnError", "CONVERT_ALL yes\n"),
    refused("WordAfterTheValueIsAnError", "CONVERT_ALL 1 always\n"),
};

INSTANTIATE_TEST_SUITE_P(ConvertAllLine, ReadTest, testing::ValuesIn(kConvertAllCases), name_of);

}  // namespace
