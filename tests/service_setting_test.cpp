// The SERVICE line of quillmar.cfg: what it reads as, and that -i writes it
// back only where it is set, so that files without it stay as they were.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "quillmar.h"
#include "test_folder.h"

namespace {

using quillmar::test::TestFolder;

// Every case starts from the defaults and leaves them behind.
class ServiceSettingTest : public testing::Test {
 protected:
  // The settings are globals that a read changes, so without this reset one test's SERVICE or TTY
  // value would leak into the next.
  void SetUp() override { quillmar::reset_settings(); }
  void TearDown() override { quillmar::reset_settings(); }
};

struct ServiceLineCase {
  const char* name;
  std::string line;
  int16_t result;
  int service;  // the setting afterwards
};

// A refused line must leave the setting at 0. "SERVICE 0" also ends at 0, so its result of 0 and
// the TTY line read after it show that it was accepted.
const std::vector<ServiceLineCase> kServiceLineCases = {
    {"One", "SERVICE 1\n", 0, 1},
    {"Zero", "SERVICE 0\n", 0, 0},
    {"LowerCaseKeyword", "service\t1\n", 0, 1},
    {"NoValueIsAnError", "SERVICE\n", -1, 0},
    {"TwoIsAnError", "SERVICE 2\n", -1, 0},
    {"LeadingZeroIsAnError", "SERVICE 01\n", -1, 0},
    {"WordIsAnError", "SERVICE yes\n", -1, 0},
    {"WordAfterTheValueIsAnError", "SERVICE 1 always\n", -1, 0},
};

// GoogleTest finds this by argument lookup and prints the case's name in failure messages instead
// of the raw bytes of the struct.
void PrintTo(const ServiceLineCase& c, std::ostream* os) { *os << c.name; }

class ServiceLineTest : public ServiceSettingTest, public testing::WithParamInterface<ServiceLineCase> {};

TEST_P(ServiceLineTest, Effect) {
  const ServiceLineCase& c = GetParam();
  TestFolder folder;
  // The line after it is read only when the SERVICE line is sound.
  folder.write("quillmar.cfg", c.line + "TTY 3\n");
  quillmar::_roms list = {nullptr, 0};
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const int16_t result = quillmar::read_rcfile("quillmar.cfg", &list);
  const std::string warned = testing::internal::GetCapturedStderr();
  const std::string printed = testing::internal::GetCapturedStdout();
  free(list.roms);
  EXPECT_EQ(result, c.result);
  EXPECT_EQ(printed, c.result < 0 ? "Error reading .quillmarrc\n" : "");
  if (c.result < 0) {
    EXPECT_NE(warned.find("quillmar.cfg line 1 is not understood"), std::string::npos) << warned;
  }
  EXPECT_EQ(quillmar::settings.service, c.service);
  EXPECT_EQ(quillmar::serial_port, c.result < 0 ? 0 : 3);
}

INSTANTIATE_TEST_SUITE_P(ServiceSetting, ServiceLineTest, testing::ValuesIn(kServiceLineCases),
                         [](const testing::TestParamInfo<ServiceLineCase>& info) { return info.param.name; });

// -i writes the sensor list before the lines added since.
const char kWithService[] =
    "TTY 1\nFAIL_TIME 5\nREAD_TIME 500\nSENSORS 1\nROM 0 16 90 60 33 7 0 0 58 \nCONVERT_ALL 1\nSERVICE 1\n";
const char kWithout[] = "TTY 1\nFAIL_TIME 5\nREAD_TIME 500\nSENSORS 1\nROM 0 16 90 60 33 7 0 0 58 \n";

TEST_F(ServiceSettingTest, WrittenAfterConvertAllAndReadBack) {
  TestFolder folder;
  folder.write("quillmar.cfg", kWithService);
  quillmar::_roms list = {nullptr, 0};
  ASSERT_EQ(quillmar::read_rcfile("quillmar.cfg", &list), 0);
  ASSERT_EQ(quillmar::write_rcfile("quillmar.cfg", &list), 0);
  free(list.roms);
  EXPECT_EQ(folder.read("quillmar.cfg"), kWithService);
}

// SERVICE 0 is the default: the settings alone write no line for it, and a
// file that has one gets it back as it was.
TEST_F(ServiceSettingTest, ZeroWritesNoLine) {
  TestFolder folder;
  folder.write("quillmar.cfg", "TTY 1\nSERVICE 0\nSENSORS 1\nROM 0 16 90 60 33 7 0 0 58 \n");
  quillmar::_roms list = {nullptr, 0};
  ASSERT_EQ(quillmar::read_rcfile("quillmar.cfg", &list), 0);
  ASSERT_EQ(quillmar::write_rcfile("quillmar.cfg", &list), 0);
  EXPECT_EQ(folder.read("quillmar.cfg"), std::string(kWithout) + "SERVICE 0\n");
  unlink("quillmar.cfg");
  ASSERT_EQ(quillmar::write_rcfile("quillmar.cfg", &list), 0);
  free(list.roms);
  EXPECT_EQ(folder.read("quillmar.cfg"), kWithout);
}

}  // namespace
