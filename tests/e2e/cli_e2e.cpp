// The program's command line from outside: banner, usage text, the scanner's
// messages, exit statuses, and what it does to quillmar.cfg on the way.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/expected_texts.h"
#include "e2e_support.h"

namespace {

using quillmar::test::Files;
using quillmar::test::Invocation;

using quillmar::test::kBanner;
using quillmar::test::kUsage;

// A file the reader gives up on at its second line, so that its message
// shows whether the program read it at all.
const char kBrokenConfig[] = "TTY 1\nbogus line\n";

struct CliCase {
  const char* name;
  std::vector<std::string> args;
  std::string argv0;
  std::string out;
  std::string err;
  int status;
};

const std::string kUsageOnly = std::string(kBanner) + kUsage;
const std::string kAfterReading = std::string(kBanner) + "Error reading .quillmarrc\n" + kUsage;
// Standard error names the line behind that message, before anything the
// option scan says.
const std::string kBrokenLine =
    "quillmar: quillmar.cfg line 2 is not understood: \"bogus line\"; the lines after it are not read\n";

const std::vector<CliCase> kCliCases = {
    {"NoArgumentsDoesNotReadTheFile", {}, "quillmar", kUsageOnly, "", 255},
    {"NotAnOption", {"foo"}, "quillmar", kAfterReading, kBrokenLine, 255},
    {"Help", {"-h"}, "quillmar", kAfterReading, kBrokenLine, 255},
    {"QuestionMark", {"-?"}, "quillmar", kAfterReading, kBrokenLine, 255},
    {"UnlistedOptionP", {"-p"}, "quillmar", kAfterReading, kBrokenLine + "quillmar: illegal option -- p\n", 255},
    {"MessageNamesTheProgramAsStarted", {"-p"}, "/usr/local/bin/quillmar", kAfterReading,
     kBrokenLine + "/usr/local/bin/quillmar: illegal option -- p\n", 255},
    {"PortWithoutArgument", {"-s"}, "quillmar", kAfterReading,
     kBrokenLine + "quillmar: option requires an argument -- s\n", 255},
    {"OnlySettings", {"-s2", "-n5"}, "quillmar", kAfterReading, kBrokenLine, 255},
    {"ActionAfterWrongOptionIsNotReached", {"-x", "-a"}, "quillmar", kAfterReading,
     kBrokenLine + "quillmar: illegal option -- x\n", 255},
    {"ScanStopsAtFirstWord", {"foo", "-a"}, "quillmar", kAfterReading, kBrokenLine, 255},
    {"ScanStopsAtDoubleDash", {"--", "-a"}, "quillmar", kAfterReading, kBrokenLine, 255},
    // The two long words: what was asked for, and status 0.
    {"LongHelp", {"--help"}, "quillmar", kAfterReading, kBrokenLine, 0},
    {"LongVersionIsTheBanner", {"--version"}, "quillmar", kBanner + std::string("Error reading .quillmarrc\n"),
     kBrokenLine, 0},
    {"LongHelpAfterOptions", {"-s1", "-a", "--help"}, "quillmar", kAfterReading, kBrokenLine, 0},
    {"LongHelpAsAnArgumentIsTheArgument", {"-s", "--help"}, "quillmar", kAfterReading,
     kBrokenLine + "quillmar: -s \"--help\" is taken as 0\n", 255},
    {"LongHelpBehindAWordIsNotLookedAt", {"foo", "--help"}, "quillmar", kAfterReading, kBrokenLine, 255},
    {"AnotherLongWordIsStillIllegal", {"--hel"}, "quillmar", kAfterReading,
     kBrokenLine + "quillmar: illegal option -- -\n", 255},
    // The usage text alone would not say why it came.
    {"LogPathTooLong", {"-a", "-l", std::string(1024, 'x')}, "quillmar", kAfterReading,
     kBrokenLine + "quillmar: the log path of -l has 1024 characters, more than the 1023 it may have\n", 255},
};

void PrintTo(const CliCase& c, std::ostream* os) { *os << c.name; }

class CliTest : public testing::TestWithParam<CliCase> {};

TEST_P(CliTest, OutputAndStatus) {
  const CliCase& c = GetParam();
  Invocation call;
  call.args = c.args;
  call.argv0 = c.argv0;
  const quillmar::test::Run run = quillmar::test::run(call, {{"quillmar.cfg", kBrokenConfig}});
  SCOPED_TRACE(run.describe());
  EXPECT_EQ(run.out, c.out);
  EXPECT_EQ(run.err, c.err);
  EXPECT_EQ(run.status, c.status);
  EXPECT_EQ(run.file("quillmar.cfg"), kBrokenConfig);
  EXPECT_EQ(run.folder->names(), std::vector<std::string>{"quillmar.cfg"});
}

INSTANTIATE_TEST_SUITE_P(Cli, CliTest, testing::ValuesIn(kCliCases),
                         [](const testing::TestParamInfo<CliCase>& info) { return info.param.name; });

TEST(Cli, NoConfigurationFileIsNoError) {
  Invocation call;
  call.args = {"-h"};
  const quillmar::test::Run run = quillmar::test::run(call);
  EXPECT_EQ(run.out, kUsageOnly);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.status, 255);
  EXPECT_TRUE(run.folder->names().empty());
}

// Both streams in one file, as a cron job or a service logs them: the lines
// keep the order in which the program wrote them.
TEST(Cli, OneFileForBothStreamsKeepsTheOrderOfTheLines) {
  Invocation call;
  call.program = "/bin/sh";
  call.argv0 = "sh";
  call.args = {"-c", "exec \"$QUILLMAR\" -p 2>&1"};
  call.env = {{"QUILLMAR", QUILLMAR_BINARY}};
  const quillmar::test::Run run = quillmar::test::run(call);
  SCOPED_TRACE(run.describe());
  EXPECT_EQ(run.out, std::string(kBanner) + QUILLMAR_BINARY + ": illegal option -- p\n" + kUsage);
  EXPECT_EQ(run.status, 255);
}

// --- The harness itself -------------------------------------------------------

Invocation shell(const std::string& script) {
  Invocation call;
  call.program = "/bin/sh";
  call.argv0 = "sh";
  call.args = {"-c", script};
  return call;
}

TEST(Harness, RunsInAFreshFolderWithTheGivenFilesAndKeepsWhatTheProgramWrote) {
  const quillmar::test::Run run = quillmar::test::run(
      shell("cat seed.txt sub/inner.txt; printf 'made\\r\\n' > made.txt; printf 'x' >&2; exit 3"),
      {{"seed.txt", "one\n"}, {"sub/inner.txt", std::string("two\0\xF8\n", 6)}});
  EXPECT_EQ(run.out, std::string("one\ntwo\0\xF8\n", 10));
  EXPECT_EQ(run.err, "x");
  EXPECT_EQ(run.status, 3);
  EXPECT_EQ(run.file("made.txt"), "made\r\n");
  EXPECT_EQ(run.file("missing.txt"), std::nullopt);
  EXPECT_EQ(run.folder->names(), (std::vector<std::string>{"made.txt", "seed.txt", "sub/inner.txt"}));
}

TEST(Harness, CleansTheEnvironmentAndAddsTheGivenVariables) {
  setenv("QUILLMAR_COM2", "sim:leaked.bus", 1);
  setenv("TZ", "Europe/Berlin", 1);
  setenv("LC_TIME", "de_DE.UTF-8", 1);
  Invocation call = shell("env | grep -E '^(QUILLMAR_COM|TZ=|LC_|LANG)' | sort");
  call.env = {{"QUILLMAR_COM1", "sim:demo.bus"}, {"TZ", "UTC"}};
  const quillmar::test::Run run = quillmar::test::run(call);
  unsetenv("QUILLMAR_COM2");
  unsetenv("TZ");
  unsetenv("LC_TIME");
  EXPECT_EQ(run.out, "LC_ALL=C\nQUILLMAR_COM1=sim:demo.bus\nTZ=UTC\n");
}

TEST(Harness, ReportsTheSignalThatEndedTheProgram) {
  const quillmar::test::Run run = quillmar::test::run(shell("kill -SEGV $$"));
  EXPECT_EQ(run.signal, SIGSEGV);
  EXPECT_EQ(run.status, -1);
  EXPECT_FALSE(run.timed_out);
}

// True once process `pid` is gone or only a zombie waiting for its parent.
bool has_ended(const std::string& pid) {
  std::ifstream stat("/proc/" + pid + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const size_t close = line.rfind(')');
  return close != std::string::npos && line.compare(close + 2, 1, "Z") == 0;
}

TEST(Harness, KillsAHangingProgramWithEverythingItStartedAndFailsTheTest) {
  // The background sleep keeps the output open: the program counts as
  // running until all of its group is gone.
  Invocation call = shell("sleep 60 & echo $! > background.pid; echo started; sleep 60");
  call.timeout = std::chrono::milliseconds(300);
  quillmar::test::Run run;
  EXPECT_NONFATAL_FAILURE(run = quillmar::test::run(call), "still running after 300 ms");
  EXPECT_TRUE(run.timed_out);
  EXPECT_EQ(run.out, "started\n");
  EXPECT_EQ(run.status, -1);

  const std::optional<std::string> background = run.file("background.pid");
  ASSERT_TRUE(background.has_value());
  const std::string pid = background->substr(0, background->find('\n'));
  bool ended = has_ended(pid);
  for (int tries = 0; !ended && tries < 500; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ended = has_ended(pid);
  }
  EXPECT_TRUE(ended) << "process " << pid << " outlived the run";
}

}  // namespace
