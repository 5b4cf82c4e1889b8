// The fuzzing tools of fuzz/ as fuzz/run uses them.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "e2e_support.h"

namespace {

using quillmar::test::Invocation;

struct SummaryCase {
  const char* name;
  const char* log;
  const char* line;  // RUNS RATE
};

void PrintTo(const SummaryCase& c, std::ostream* os) { *os << c.name; }

class FuzzSummary : public testing::TestWithParam<SummaryCase> {};

// One line per target says how much fuzzing it got; in fork mode it once
// said "? runs 0 exec/s" for every target, however long they ran.
TEST_P(FuzzSummary, GivesTheRunsAndTheirRate) {
  const SummaryCase& c = GetParam();
  Invocation call;
  call.program = "/bin/bash";
  call.argv0 = "bash";
  call.args = {quillmar::test::source_path("fuzz/summary"), "target.log"};
  quillmar::test::Run run = quillmar::test::run(call, {{"target.log", c.log}});
  EXPECT_EQ(run.status, 0) << run.describe();
  EXPECT_EQ(run.out, std::string(c.line) + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Logs, FuzzSummary,
    testing::Values(
        SummaryCase{"FinalStatistics",
                    "#14319\tDONE   cov: 600 ft: 900 corp: 120/4Kb lim: 4096 exec/s: 3579 rss: 205Mb\n"
                    "Done 14319 runs in 4 second(s)\n"
                    "stat::number_of_executed_units: 14319\n"
                    "stat::average_exec_per_sec:     3579\n"
                    "stat::new_units_added:          50\n",
                    "14319 3579"},
        SummaryCase{"ForkModeStatusLines",
                    "INFO: -fork=2: fuzzing in separate process(s)\n"
                    "#27823: cov: 644 ft: 1003 corp: 136 exec/s 4977 oom/timeout/crash: 0/0/0 time: 3s job: 2 dft_time: 0\n"
                    "#75589: cov: 653 ft: 1155 corp: 186 exec/s 4574 oom/timeout/crash: 0/0/0 time: 8s job: 4 dft_time: 0\n"
                    "INFO: fuzzed for 8 seconds, wrapping up soon\n"
                    "INFO: exiting: 0 time: 8s\n",
                    "75589 9448"},
        SummaryCase{"ForkModeWithinItsFirstSecond",
                    "#120: cov: 10 ft: 10 corp: 3 exec/s 120 oom/timeout/crash: 0/0/0 time: 0s job: 1 dft_time: 0\n",
                    "120 120"},
        SummaryCase{"NothingRan", "INFO: Seed: 1\n", "? ?"}),
    [](const testing::TestParamInfo<SummaryCase>& info) { return std::string(info.param.name); });

// The quillmar.cfg target mutates with the words of its dictionary: every
// keyword the program writes must be one of them, or the fuzzer seldom
// builds the lines of a setting added later.
TEST(FuzzDictionary, HoldsEveryKeywordOfAFileTheProgramWrites) {
  std::ifstream dictionary(quillmar::test::source_path("fuzz/rcfile.dict"));
  ASSERT_TRUE(dictionary.good());
  std::set<std::string> words;
  for (std::string line; std::getline(dictionary, line);)
    if (line.size() > 2 && line.front() == '"' && line.back() == '"') words.insert(line.substr(1, line.size() - 2));

  Invocation call;
  call.args = {"-i"};
  call.env = {{"QUILLMAR_COM1", "sim:" + quillmar::test::source_path("examples/demo.bus")}};
  // Every setting there is, each away from its default.
  quillmar::test::Run run = quillmar::test::run(
      call, {{"quillmar.cfg",
              "TTY 1\nLOG x.log\nFAIL_TIME 6\nREAD_TIME 600\nFAMILIES 16 40\nCONVERT_ALL 1\n"
              "MQTT 127.0.0.1 1883 quillmar\nMQTT_AUTH user pw.file\nMQTT_TLS ca.pem\nMQTT_EXPIRE 180\n"
              "MQTT_DISCOVERY ha\nMETRICS m.prom\nSERVICE 1\nKEEP_NUMBERS 1\nOUTPUT csv\n"}});
  ASSERT_EQ(run.status, 0) << run.describe();
  const std::string written = run.file("quillmar.cfg").value_or("");
  std::istringstream lines(written);
  int keywords = 0;
  for (std::string line; std::getline(lines, line); ++keywords) {
    const std::string keyword = line.substr(0, line.find(' '));
    EXPECT_TRUE(words.count(keyword)) << keyword << " is not in fuzz/rcfile.dict";
  }
  EXPECT_GE(keywords, 17) << written;
}

}  // namespace
