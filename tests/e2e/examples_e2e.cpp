// The example buses of examples/ show what the README says they show.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "e2e_support.h"

namespace {

using quillmar::test::Invocation;

std::string example(const std::string& name) { return quillmar::test::source_file("examples/" + name); }

std::vector<std::string> fields(const std::string& line) {
  std::vector<std::string> result;
  std::stringstream in(line);
  for (std::string field; std::getline(in, field, '\t');) result.push_back(field);
  if (!line.empty() && line.back() == '\t') result.push_back("");
  return result;
}

// Every device on its own supply: one conversion for the whole bus, with
// no note that a device is parasite-powered, and every sensor read.
TEST(ExampleBuses, ConvertAllConvertsTheWholeBusAtOnce) {
  Invocation call;
  call.args = {"-a", "-o2", "-n3", "-d0"};
  call.env = {{"QUILLMAR_COM1", "sim:convert-all.bus"}};
  quillmar::test::Run run = quillmar::test::run(
      call, {{"convert-all.bus", example("convert-all/convert-all.bus")},
             {"quillmar.cfg", example("convert-all/quillmar.cfg")}});
  ASSERT_EQ(run.status, 0) << run.describe();
  EXPECT_EQ(run.err, "");
  std::stringstream out(run.out);
  std::vector<std::string> samples;
  for (std::string line; std::getline(out, line);)
    if (!line.empty() && line != "Quillmar v1.1") samples.push_back(line);
  ASSERT_EQ(samples.size(), 3u) << run.out;
  for (const std::string& sample : samples) {
    const std::vector<std::string> columns = fields(sample);
    ASSERT_EQ(columns.size(), 13u) << sample;
    for (size_t i = 1; i < columns.size(); ++i) EXPECT_FALSE(columns[i].empty()) << sample;
  }
  // One sensor after the other, three samples take some 25 s of bus time.
  EXPECT_LE(std::stoi(fields(samples.back())[0]), 2) << "the sensors were converted one at a time";
}

// The plot's day: the outside sensor is gone for half an hour, and its
// column of the log is empty then, and only then.
TEST(ExampleBuses, SerialDayHasAGapInOneColumn) {
  Invocation call;
  call.args = {"-a", "-d60", "-n360", "-o2", "-l", "day.tsv"};
  call.env = {{"QUILLMAR_COM1", "sim:serial-day.bus"}};
  quillmar::test::Run run = quillmar::test::run(
      call, {{"serial-day.bus", example("serial-day.bus")},
             {"quillmar.cfg", "TTY 1\nSENSORS 3\nROM 0 16 1 2 3 4 5 6 123 \nROM 1 16 90 60 33 7 0 0 58 \n"
                              "ROM 2 16 200 47 150 2 8 0 131 \n"}});
  ASSERT_EQ(run.status, 0) << run.describe();
  std::stringstream log(run.file("day.tsv").value_or(""));
  int lines = 0;
  int gaps = 0;
  for (std::string line; std::getline(log, line); ++lines) {
    const std::vector<std::string> columns = fields(line);
    ASSERT_EQ(columns.size(), 4u) << line;
    const int seconds = std::stoi(columns[0]);
    const bool gone = seconds >= 9000 && seconds < 10800;
    EXPECT_EQ(columns[1].empty(), gone) << line;
    EXPECT_FALSE(columns[2].empty()) << line;
    EXPECT_FALSE(columns[3].empty()) << line;
    gaps += columns[1].empty();
  }
  EXPECT_EQ(lines, 360);
  EXPECT_EQ(gaps, 30);
}

// The plotting block of docs/sensors.md, run twice as a user may: the log
// it plots holds the one day, not two of them one after the other.
TEST(ExampleBuses, PlottingBlockMakesTheSameLogWhenRunAgain) {
  const std::string text = quillmar::test::source_file("docs/sensors.md");
  const size_t heading = text.find("## Plotting a format 2 log");
  ASSERT_NE(heading, std::string::npos) << "docs/sensors.md no longer plots a log";
  const size_t begin = text.find("```sh\n", heading) + 6;
  const std::string block = text.substr(begin, text.find("```\n", begin) - begin);
  // Everything before gnuplot, which need not be installed here.
  const std::string script = block.substr(0, block.find("gnuplot"));
  ASSERT_NE(script.find("-l day.tsv"), std::string::npos) << block;
  quillmar::test::Folder folder({{"examples/serial-day.bus", example("serial-day.bus")}});
  ASSERT_EQ(mkdir((folder.path() + "/build").c_str(), 0755), 0);
  ASSERT_EQ(symlink(QUILLMAR_BINARY, (folder.path() + "/build/quillmar").c_str()), 0);
  Invocation call;
  call.program = "/bin/sh";
  call.argv0 = "sh";
  call.args = {"-e", "-c", script};
  call.timeout = std::chrono::seconds(60);
  for (int run = 0; run < 2; ++run) {
    const quillmar::test::Outcome done = folder.run(call);
    ASSERT_EQ(done.status, 0) << done.describe();
  }
  const std::string log = folder.read("day.tsv").value_or("");
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 360);
}

}  // namespace
