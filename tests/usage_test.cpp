// The start-up of the program, run in this process: banner, defaults,
// configuration file, option scan and every early end.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/expected_texts.h"
#include "getopt.h"
#include "quillmar.h"
#include "support/in_process_run.h"
#include "test_folder.h"

namespace {

using quillmar::test::TestFolder;

using quillmar::test::kBanner;
using quillmar::test::kUsage;

// The whole output is compared first, then its layout is measured line by line, so a wrong column
// is reported with the option line it is in.
TEST(Usage, PrintsTheSeventeenTextsExactly) {
  testing::internal::CaptureStdout();
  quillmar::usage();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, kUsage);
  // Every option line puts its description at column 46.
  size_t lines_checked = 0;
  // The pattern is a line break, 16 spaces and a dash, so only lines that begin an option match;
  // continuation lines of a description are passed over.
  for (size_t at = out.find("\n                -"); at != std::string::npos;
       at = out.find("\n                -", at + 1)) {
    const size_t start = at + 1;
    // The dash stands at start + 16. The search for a space begins there, so it finds the end of
    // the option's own text and not the indentation before it.
    const size_t gap = out.find(' ', start + 16);
    const size_t text = out.find_first_not_of(' ', gap);
    EXPECT_EQ(text - start, 46u) << out.substr(start, 60);
    ++lines_checked;
  }
  // Without this count the loop would pass silently if no line matched the pattern.
  EXPECT_EQ(lines_checked, 11u);
}

// The values a run is expected to leave behind. The initial values are the start-up's own
// defaults, so a case names only what differs. The numbers are plain int, wider than the program's
// variables, so an expectation that was not cut down to their width fails to match.
struct Settings {
  int serial_port = 0;
  std::string log_file;
  int fail_time = 5;
  int read_time = 500;
  int log_format = 1;
};

struct StartCase {
  const char* name;
  std::vector<std::string> args;  // after argv[0]
  const char* config;             // quillmar.cfg, or null for none
  std::string printed;            // between the banner and the usage text
  std::string messages;           // handle 2
  Settings settings;
};

// TTY, LOG and READ_TIME show up in Settings as 3, from.cfg and 100. There is no line for the fail
// time, which therefore keeps its default of 5.
const char kConfig[] = "TTY 3\nLOG from.cfg\nREAD_TIME 100\nSENSORS 2\nROM 0 16 1 2 3 4 5 6 7\n";
const char kBrokenConfig[] = "TTY 3\nbogus\nREAD_TIME 100\n";

Settings from_config() {
  Settings s;
  s.serial_port = 3;
  s.log_file = "from.cfg";
  s.read_time = 100;
  return s;
}

// The value each setting has before a case runs, so that a case shows what
// the start-up set and what it left alone.
Settings stale() {
  Settings s;
  s.serial_port = 77;
  s.log_file = "stale.log";
  s.fail_time = 11;
  s.read_time = 22;
  s.log_format = 3;
  return s;
}

// What most cases expect: the port, log file and both times are back at their defaults, but the
// format is still the stale 3, because the start-up changes it only for -o.
Settings stale_except_format_and_defaults() {
  Settings s;
  s.log_format = 3;
  return s;
}

// The longest path -l accepts. It must be defined above kStartCases, which copies it while being
// initialized; within one file, initialization follows the order of definition.
const std::string kLongest(1023, 'p');

const std::vector<StartCase> kStartCases = {
    // Nothing is set and the file is not read when there are no arguments.
    {"NoArguments", {}, kBrokenConfig, "", "", stale()},
    {"NotAnOption", {"foo"}, nullptr, "", "", stale_except_format_and_defaults()},
    {"NotAnOptionReadsTheFile", {"foo"}, kBrokenConfig, "Error reading .quillmarrc\n",
     "quillmar: quillmar.cfg line 2 is not understood: \"bogus\"; the lines after it are not read\n",
     [] { Settings s = stale_except_format_and_defaults(); s.serial_port = 3; return s; }()},
    {"Help", {"-h"}, kConfig, "", "", [] { Settings s = from_config(); s.log_format = 3; return s; }()},
    {"QuestionMark", {"-?"}, nullptr, "", "", stale_except_format_and_defaults()},
    {"HelpEndsBeforeLaterOptions", {"-h", "-s2", "-a"}, nullptr, "", "", stale_except_format_and_defaults()},
    {"UnlistedP", {"-p"}, nullptr, "", "quillmar: illegal option -- p\n", stale_except_format_and_defaults()},
    {"WrongOptionEndsEvenAfterAnAction", {"-a", "-x", "-s2"}, nullptr, "", "quillmar: illegal option -- x\n",
     stale_except_format_and_defaults()},
    {"SettingBeforeWrongOptionTakesEffect", {"-s2", "-x"}, nullptr, "", "quillmar: illegal option -- x\n",
     [] { Settings s = stale_except_format_and_defaults(); s.serial_port = 2; return s; }()},
    {"ArgumentMissing", {"-s"}, nullptr, "", "quillmar: option requires an argument -- s\n",
     stale_except_format_and_defaults()},
    {"OnlySettings", {"-s2", "-n5"}, nullptr, "", "",
     [] { Settings s = stale_except_format_and_defaults(); s.serial_port = 2; return s; }()},
    {"OptionsOverrideTheFile", {"-s2", "-lcmd.log", "-d5"}, kConfig, "", "",
     [] { Settings s = from_config(); s.serial_port = 2; s.log_file = "cmd.log"; s.log_format = 3; return s; }()},
    {"LastValueWins", {"-s1", "-s 4", "-r1", "-r", "2"}, nullptr, "", "",
     [] { Settings s = stale_except_format_and_defaults(); s.serial_port = 4; s.read_time = 2; return s; }()},
    {"NumbersAreTruncated", {"-s257", "-r70000", "-f-1", "-o7", "-n99999", "-d-5"}, nullptr, "",
     "quillmar: -s 257 is taken as 1: only its low 8 bits are kept\n"
     "quillmar: -r 70000 is taken as 4464: only its low 16 bits are kept\n"
     "quillmar: -o 7 is no output format (1, 2 or 3): format 1 is used\n"
     "quillmar: -n 99999 is taken as -31073: only its low 16 bits are kept\n",
     [] {
       // Starts from the plain defaults because -o replaces the stale format. 257 - 256 = 1 and
       // 70000 - 65536 = 4464, while -1 fits and brings no message.
       Settings s;
       s.serial_port = 1;
       s.read_time = 4464;
       s.fail_time = -1;
       // The 7 is stored as given, although the message says that format 1 is used.
       s.log_format = 7;
       return s;
     }()},
    {"WrappedNumbersAreSaid", {"-d40000", "-o65538", "-f", "1e3", "-r-1"}, nullptr, "",
     "quillmar: -d 40000 is taken as -25536: only its low 16 bits are kept\n"
     "quillmar: -o 65538 is taken as 2: only its low 16 bits are kept\n"
     "quillmar: -f \"1e3\" is taken as 1\n",
     [] {
       Settings s = stale_except_format_and_defaults();
       // 65538 - 65536 = 2, which is a valid format, so only the lost bits are reported and not a
       // wrong format.
       s.log_format = 2;
       // Reading 1e3 as a whole number stops at the e, which leaves 1.
       s.fail_time = 1;
       s.read_time = -1;
       return s;
     }()},
    {"TextThatIsNoNumberIsZero", {"-sx", "-fabc", "-o"}, nullptr, "",
     "quillmar: -s \"x\" is taken as 0\nquillmar: -f \"abc\" is taken as 0\n"
     "quillmar: option requires an argument -- o\n",
     [] { Settings s = stale_except_format_and_defaults(); s.fail_time = 0; return s; }()},
    {"LogTakesTheNextWordWhateverItIs", {"-l", "-v"}, nullptr, "", "",
     [] { Settings s = stale_except_format_and_defaults(); s.log_file = "-v"; return s; }()},
    {"ScanStopsAtDoubleDash", {"--", "-a"}, nullptr, "", "", stale_except_format_and_defaults()},
    {"LongestLogPathIsTaken", {"-l" + kLongest, "-s4"}, nullptr, "", "",
     [] { Settings s = stale_except_format_and_defaults(); s.log_file = kLongest; s.serial_port = 4; return s; }()},
    // A path log_file cannot hold is refused like a wrong option; nothing
    // behind it is looked at.
    {"LogPathTooLongIsRefused", {"-l", kLongest + "q", "-s4"}, kConfig, "",
     "quillmar: the log path of -l has 1024 characters, more than the 1023 it may have\n",
     [] { Settings s = from_config(); s.log_format = 3; return s; }()},
    {"LogPathFarTooLongIsRefused", {"-s2", "-l" + std::string(5000, 'q'), "-a"}, nullptr, "",
     "quillmar: the log path of -l has 5000 characters, more than the 1023 it may have\n",
     [] { Settings s = stale_except_format_and_defaults(); s.serial_port = 2; return s; }()},
};

// GoogleTest finds this by argument type, so it has to stay in the namespace of StartCase.
// Failures then show the case's name.
void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

class StartTest : public testing::TestWithParam<StartCase> {
 protected:
  // The option scanner keeps its place between calls, so a case must not begin where an earlier
  // scan ended.
  void SetUp() override { quillmar::getopt_reset(); }
  void TearDown() override {
    quillmar::getopt_reset();
    // A run without -o leaves the format alone, so the stale 3 would otherwise reach the tests
    // that follow.
    quillmar::log_format = 1;
  }
};

TEST_P(StartTest, EndsEarlyWithUsage) {
  const StartCase& c = GetParam();
  TestFolder folder;
  // Written before the run, since the file is read during start-up. A null config leaves the
  // folder without one, which must bring no message.
  if (c.config != nullptr) folder.write("quillmar.cfg", c.config);
  const Settings before = stale();
  // The stale values fit the narrower types, so these casts lose nothing. They differ from the
  // defaults, which is how a setting left alone can be told from one set to its default.
  quillmar::serial_port = static_cast<uint8_t>(before.serial_port);
  strcpy(quillmar::log_file, before.log_file.c_str());
  quillmar::fail_time = static_cast<int16_t>(before.fail_time);
  quillmar::read_time = static_cast<int16_t>(before.read_time);
  quillmar::log_format = static_cast<int16_t>(before.log_format);

  // Called as is: the stale settings above are what the run must find.
  const quillmar::test::InProcessRun run = quillmar::test::call_main_captured(c.args);

  EXPECT_EQ(run.status, -1);
  // Compared as a whole, so the order counts too: banner, then what reading the file printed, then
  // the usage text, with nothing from an action such as -a between them.
  EXPECT_EQ(run.out, kBanner + c.printed + kUsage);
  EXPECT_EQ(run.err, c.messages);
  EXPECT_EQ(quillmar::serial_port, c.settings.serial_port);
  EXPECT_EQ(quillmar::log_file, c.settings.log_file);
  EXPECT_EQ(quillmar::fail_time, c.settings.fail_time);
  EXPECT_EQ(quillmar::read_time, c.settings.read_time);
  EXPECT_EQ(quillmar::log_format, c.settings.log_format);
  // The start-up must leave the configuration file as it was. Where a case has none, the expected
  // text is empty.
  EXPECT_EQ(folder.read("quillmar.cfg"), c.config != nullptr ? c.config : "");
}

// The case names become part of the test names, so each must be unique and made of letters, digits
// and underscores only.
INSTANTIATE_TEST_SUITE_P(Start, StartTest, testing::ValuesIn(kStartCases),
                         [](const testing::TestParamInfo<StartCase>& info) { return info.param.name; });

}  // namespace

namespace {

// Fuzzers and tests run the program many times in one process: after a
// reset of the scanner, each call starts from the same state.
TEST(Start, CallableAgainAfterScannerReset) {
  // No configuration file is written, so both runs start from the defaults alone.
  TestFolder folder;
  quillmar::getopt_reset();
  // The grouped -as gives -a and then -s, which takes the next word, 3, as its argument. The scan
  // goes on to -x and ends there, so the scanner is left in the middle of its work.
  const quillmar::test::InProcessRun first = quillmar::test::call_main_captured({"-as", "3", "-x"});
  quillmar::getopt_reset();
  // These words are read from the first one only because of the reset above.
  const quillmar::test::InProcessRun second = quillmar::test::call_main_captured({"-s2", "-n5"});
  EXPECT_EQ(first.status, -1);
  EXPECT_EQ(second.status, -1);
  EXPECT_EQ(first.err, "quillmar: illegal option -- x\n");
  EXPECT_EQ(second.err, "");
  EXPECT_EQ(first.out, std::string(kBanner) + kUsage);
  EXPECT_EQ(second.out, std::string(kBanner) + kUsage);
  // The second run's port has replaced the 3 that the first one set.
  EXPECT_EQ(quillmar::serial_port, 2);
  // Reached even when a check above fails, since EXPECT does not end the test.
  quillmar::getopt_reset();
}

}  // namespace
