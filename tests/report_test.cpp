// The reports without a bus: log_line's file handling and time stamp, and
// read_all on an empty list.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>

#include "quillmar.h"
#include "test_folder.h"

namespace {

using quillmar_test::TestFolder;

// Every test starts with console output in format 1 and leaves it so.
class Reports : public testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }
  static void reset() {
    quillmar::log_file[0] = '\0';
    quillmar::log_format = 1;
  }
  static void log_to(const std::string& path) { strcpy(quillmar::log_file, path.c_str()); }
  TestFolder folder_;
};

TEST_F(Reports, PerSampleFormatsAppendTheTextUnchanged) {
  log_to("day.log");
  for (int16_t format : {2, 3}) {
    quillmar::log_format = format;
    TestFolder::write("day.log", "0");
    EXPECT_EQ(quillmar::log_line("\t25.00"), 0);
    EXPECT_EQ(quillmar::log_line("\n"), 0);
    EXPECT_EQ(TestFolder::read("day.log"), "0\t25.00\n") << "format " << format;
  }
}

TEST_F(Reports, OtherFormatsStampEveryText) {
  log_to("day.log");
  for (int16_t format : {1, 0, 7, -1}) {
    quillmar::log_format = format;
    TestFolder::write("day.log", "");
    EXPECT_EQ(quillmar::log_line("Sensor 0 C: 25.00 F: 77.00\n"), 0);
    EXPECT_EQ(quillmar::log_line("  Sign          : 0x00\n"), 0);
    const std::regex stamped(
        "[A-Z][a-z][a-z] [0-3][0-9] [0-2][0-9]:[0-5][0-9]:[0-6][0-9] Sensor 0 C: 25.00 F: 77.00\n"
        "[A-Z][a-z][a-z] [0-3][0-9] [0-2][0-9]:[0-5][0-9]:[0-6][0-9]   Sign          : 0x00\n");
    EXPECT_TRUE(std::regex_match(TestFolder::read("day.log"), stamped)) << TestFolder::read("day.log");
  }
}

TEST_F(Reports, TheFileIsCreatedAndClosedAroundEachText) {
  log_to("new.log");
  quillmar::log_format = 2;
  EXPECT_EQ(quillmar::log_line("12"), 0);
  // Closed again: what was written is in the file without any flush.
  EXPECT_EQ(TestFolder::read("new.log"), "12");
  EXPECT_EQ(quillmar::log_line("\t1.00"), 0);
  EXPECT_EQ(TestFolder::read("new.log"), "12\t1.00");
}

TEST_F(Reports, UnopenableLogFileIsReportedOnTheConsole) {
  log_to("no/such/folder/day.log");
  for (int16_t format : {1, 2}) {
    quillmar::log_format = format;
    testing::internal::CaptureStdout();
    EXPECT_EQ(quillmar::log_line("Sensor 0 C: 25.00 F: 77.00\n"), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error opening logfile: no/such/folder/day.log\n");
  }
}

TEST_F(Reports, ReadAllOnAnEmptyListReadsNothing) {
  quillmar::_roms empty = {nullptr, 0};
  testing::internal::CaptureStdout();
  EXPECT_EQ(quillmar::read_all(1, &empty, 0), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

}  // namespace
