// The reports without a bus: log_line's file handling and time stamp, and
// read_all on an empty list.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "quillmar.h"
#include "test_folder.h"

namespace {

using quillmar::test::FileSizeLimit;
using quillmar::test::TestFolder;

// "Mmm DD HH:MM:SS " as strftime's "%b %d %H:%M:%S " writes it in the C
// locale, in front of `text`.
bool stamped(const std::string& line, const std::string& text) {
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::string pattern = "    99 99:99:99 ";
  if (line.size() != pattern.size() + text.size() || line.compare(pattern.size(), std::string::npos, text) != 0) {
    return false;
  }
  bool month = false;
  for (const char* name : kMonths) month = month || line.compare(0, 3, name) == 0;
  if (!month) return false;
  for (size_t i = 3; i < pattern.size(); ++i) {
    const bool digit = line[i] >= '0' && line[i] <= '9';
    if (pattern[i] == '9' ? !digit : line[i] != pattern[i]) return false;
  }
  return true;
}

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
    const std::string log = TestFolder::read("day.log");
    const size_t first_end = log.find('\n') + 1;
    EXPECT_TRUE(stamped(log.substr(0, first_end), "Sensor 0 C: 25.00 F: 77.00\n")) << log;
    EXPECT_TRUE(stamped(log.substr(first_end), "  Sign          : 0x00\n")) << log;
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

// The console's line never says why; standard error does, once for an
// outage, and again for one after the file was written again.
TEST_F(Reports, CauseOfAnUnopenableLogFileIsSaidOncePerOutage) {
  const std::string said =
      "quillmar: the log file no/such/folder/day.log cannot be opened: No such file or directory; its texts are "
      "lost until it can\n";
  std::string err;
  for (int16_t format : {1, 2}) {
    quillmar::log_format = format;
    log_to("day.log");
    ASSERT_EQ(quillmar::log_line("0"), 0);
    log_to("no/such/folder/day.log");
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(quillmar::log_line("Sensor 0 C: 25.00 F: 77.00\n"), -1);
    EXPECT_EQ(quillmar::log_line("Sensor 1 C: 25.00 F: 77.00\n"), -1);
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), std::string("Error opening logfile: no/such/folder/day.log\n") +
                                                          "Error opening logfile: no/such/folder/day.log\n");
    EXPECT_EQ(err, said) << format;
  }
}

// A text the disk takes only part of, or none of, is reported as not
// written, and the file keeps whole texts only.
TEST_F(Reports, FullDiskIsReportedAndLeavesNoPartOfTheText) {
  struct Case {
    int16_t format;
    rlim_t room;  // bytes the file may have
    const char* text;
    bool fits;
  } cases[] = {
      {2, 10, "\t25.00", false},  // no room at all
      {2, 13, "\t25.00", false},  // room for half of it
      {2, 16, "\t25.00", true},
      {1, 20, "Sensor 0 C: 25.00 F: 77.00\n", false},  // the stamp fits, the text not
      {3, 11, "\n", true},
  };
  log_to("day.log");
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "format " << c.format << ", room " << c.room);
    quillmar::log_format = c.format;
    TestFolder::write("day.log", "0123456789");
    testing::internal::CaptureStdout();
    int16_t result;
    {
      FileSizeLimit full(c.room);
      result = quillmar::log_line(c.text);
    }
    const std::string printed = testing::internal::GetCapturedStdout();
    const std::string log = TestFolder::read("day.log");
    if (c.fits) {
      EXPECT_EQ(result, 0);
      EXPECT_EQ(printed, "");
      EXPECT_EQ(log, std::string("0123456789") + c.text);
    } else {
      EXPECT_EQ(result, -1);
      EXPECT_EQ(printed, "Error writing logfile: day.log\n");
      EXPECT_EQ(log, "0123456789");
    }
  }
}

TEST_F(Reports, ReadAllOnAnEmptyListReadsNothing) {
  quillmar::_roms empty = {nullptr, 0};
  testing::internal::CaptureStdout();
  EXPECT_EQ(quillmar::read_all(1, &empty, 0), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

}  // namespace
