// The lines added to quillmar.cfg beside its first six keywords: each is
// read whole however long it is, the lines after it are read, and -i
// writes its values back so that they read back the same.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "publish/publish.h"
#include "quillmar.h"
#include "test_folder.h"

namespace {

quillmar::publish::Settings& settings = quillmar::settings.publishing;
using quillmar::test::TestFolder;

const char kMessage[] = "Error reading .quillmarrc\n";

// Every setting an added line may set, as one text: broker | login | CA |
// metrics | families | convert_all.
std::string added_settings() {
  std::string text = settings.mqtt_host + " " + std::to_string(settings.mqtt_port) + " " + settings.mqtt_prefix +
                     " | " + settings.mqtt_user + " " + settings.mqtt_password_file + " | " +
                     settings.mqtt_ca_file + " | " + settings.metrics_path + " |";
  for (int16_t i = 0; i < quillmar::settings.family_count; ++i) text += " " + std::to_string(quillmar::settings.families[i]);
  return text + " | " + std::to_string(quillmar::settings.convert_all);
}

struct Outcome {
  int16_t result;
  std::string printed;
  std::string warned;
};

Outcome read_holding(const std::string& bytes) {
  TestFolder folder;
  folder.write("quillmar.cfg", bytes);
  quillmar::_roms list = {nullptr, 0};
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const int16_t result = quillmar::read_rcfile("quillmar.cfg", &list);
  const std::string warned = testing::internal::GetCapturedStderr();
  free(list.roms);
  return {result, testing::internal::GetCapturedStdout(), warned};
}

// Values as long as a path may be, and the lengths around one read of 79
// characters.
const std::string kPath1023 = "/srv/" + std::string(1014, 'p') + ".pem";
const std::string kPath4095 = "/var/lib/" + std::string(4081, 'm') + ".prom";
const std::string kPath80 = "/etc/" + std::string(75, 'c');
const std::string kPrefix300 = "home/" + std::string(295, 't');
const std::string kNothing = " 0  |   |  |  | 16 | 0";

struct LongLineCase {
  const char* name;
  std::string line;  // the added line; "TTY 3\n" follows it
  std::string settings;  // added_settings() afterwards
};

const std::vector<LongLineCase> kLongLineCases = {
    {"BrokerWithALongPrefix", "MQTT broker.lan 1883 " + kPrefix300 + "\n",
     "broker.lan 1883 " + kPrefix300 + " |   |  |  | 16 | 0"},
    {"LongBrokerName", "MQTT " + std::string(250, 'b') + ".lan 8883 q\n",
     std::string(250, 'b') + ".lan 8883 q |   |  |  | 16 | 0"},
    {"LoginWithAPasswordFileOfAPathsLength", "MQTT_AUTH quillmar " + kPath4095 + "\n",
     " 0  | quillmar " + kPath4095 + " |  |  | 16 | 0"},
    {"LoginWhoseValuesEachFillARead", "MQTT_AUTH " + std::string(80, 'u') + " " + kPath80 + "\n",
     " 0  | " + std::string(80, 'u') + " " + kPath80 + " |  |  | 16 | 0"},
    {"CaFileOfTheLogPathsLength", "MQTT_TLS " + kPath1023 + "\n", " 0  |   | " + kPath1023 + " |  | 16 | 0"},
    {"MetricsFileOfAPathsLength", "METRICS " + kPath4095 + "\n", " 0  |   |  | " + kPath4095 + " | 16 | 0"},
    {"MetricsPathStartingInTheNextRead", "METRICS" + std::string(100, ' ') + kPath80 + "\n",
     " 0  |   |  | " + kPath80 + " | 16 | 0"},
    {"FamiliesSpreadOverReads", "FAMILIES" + std::string(90, ' ') + "16" + std::string(90, '\t') + "40\n",
     " 0  |   |  |  | 16 40 | 0"},
    {"ConvertAllAfterManyBlanks", "CONVERT_ALL" + std::string(200, ' ') + "1\n", " 0  |   |  |  | 16 | 1"},
    {"CrLfLineEnd", "METRICS " + kPath1023 + "\r\n", " 0  |   |  | " + kPath1023 + " | 16 | 0"},
    {"KeywordOfAnyCase", "metrics " + kPath80 + "\n", " 0  |   |  | " + kPath80 + " | 16 | 0"},
};

void PrintTo(const LongLineCase& c, std::ostream* os) { *os << c.name; }

class LongAddedLine : public testing::TestWithParam<LongLineCase> {
 protected:
  void SetUp() override { quillmar::reset_settings(); }
  void TearDown() override { quillmar::reset_settings(); }
};

TEST_P(LongAddedLine, IsReadWholeAndTheNextLineToo) {
  const LongLineCase& c = GetParam();
  const Outcome got = read_holding(c.line + "TTY 3\n");
  EXPECT_EQ(got.result, 0);
  EXPECT_EQ(got.printed, "");
  EXPECT_EQ(got.warned, "");
  EXPECT_EQ(added_settings(), c.settings);
  EXPECT_EQ(quillmar::serial_port, 3);
}

// -i writes every value back; a second run reads what the first one read.
TEST_P(LongAddedLine, ReadsBackTheSameAfterItIsWritten) {
  const LongLineCase& c = GetParam();
  TestFolder folder;
  folder.write("quillmar.cfg", c.line + "TTY 3\nSENSORS 1\nROM 0 16 90 60 33 7 0 0 58 \n");
  quillmar::_roms list = {nullptr, 0};
  ASSERT_EQ(quillmar::read_rcfile("quillmar.cfg", &list), 0);
  testing::internal::CaptureStderr();
  ASSERT_EQ(quillmar::write_rcfile("quillmar.cfg", &list), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  quillmar::reset_settings();
  quillmar::_roms again = {nullptr, 0};
  EXPECT_EQ(quillmar::read_rcfile("quillmar.cfg", &again), 0);
  EXPECT_EQ(added_settings(), c.settings);
  free(list.roms);
  free(again.roms);
}

INSTANTIATE_TEST_SUITE_P(Rcfile, LongAddedLine, testing::ValuesIn(kLongLineCases),
                         [](const testing::TestParamInfo<LongLineCase>& info) { return info.param.name; });

// An added keyword is the whole token: one that only begins with it is a
// word the file does not know, and the line is refused, not taken for it.
TEST(AddedKeyword, IsTheWholeToken) {
  for (const char* line : {"MQTTX broker.lan 1883 q", "MQTT_AUTHS quillmar pw", "MQTT_TLSV1 ca.pem",
                           "METRICSFILE m.prom", "FAMILIESX 16 40", "CONVERT_ALLX 1", "MQTT_ broker.lan 1883 q"}) {
    SCOPED_TRACE(line);
    quillmar::reset_settings();
    const Outcome got = read_holding(std::string(line) + "\nTTY 3\n");
    EXPECT_EQ(got.result, -1);
    EXPECT_EQ(got.printed, kMessage);
    EXPECT_EQ(got.warned, "quillmar: quillmar.cfg line 1 is not understood: \"" + std::string(line) +
                              "\"; the lines after it are not read\n");
    EXPECT_EQ(added_settings(), kNothing);
  }
  quillmar::reset_settings();
}

// A line longer than any value needs is refused whole: none of its
// characters is taken for a line of its own.
TEST(LongAddedLineLimit, LongestLineIsReadAndOneMoreIsRefused) {
  const std::string keyword = "METRICS ";
  const std::string longest = keyword + std::string(8300 - keyword.size(), 'x');
  quillmar::reset_settings();
  Outcome got = read_holding(longest + "\nTTY 3\n");
  EXPECT_EQ(got.result, 0);
  EXPECT_EQ(settings.metrics_path.size(), 8300 - keyword.size());
  EXPECT_EQ(quillmar::serial_port, 3);

  for (const std::string& tail : {std::string("x"), std::string(100000, 'x') + " TTY 4"}) {
    quillmar::reset_settings();
    got = read_holding(longest + tail + "\nTTY 3\n");
    EXPECT_EQ(got.result, -1);
    EXPECT_EQ(got.printed, kMessage);
    EXPECT_EQ(got.warned,
              "quillmar: quillmar.cfg line 1 is longer than the 8300 characters a line may have; the lines after it "
              "are not read\n");
    EXPECT_EQ(settings.metrics_path, "");
    EXPECT_EQ(quillmar::serial_port, 0);
  }
  quillmar::reset_settings();
}

// A broken long line names itself by its start, not by a piece of it.
TEST(LongAddedLineLimit, BrokenLongLineIsShownByItsStart) {
  quillmar::reset_settings();
  // A port with a letter in it: a line that is not understood.
  const Outcome got = read_holding("TTY 1\nMQTT broker.lan 1883x " + kPrefix300 + "\nTTY 2\n");
  EXPECT_EQ(got.result, -1);
  EXPECT_EQ(got.printed, kMessage);
  const std::string line = "MQTT broker.lan 1883x " + kPrefix300;
  EXPECT_EQ(got.warned, "quillmar: quillmar.cfg line 2 is not understood: \"" + line.substr(0, 200) + "...\" (" +
                            std::to_string(line.size()) + " characters); the lines after it are not read\n");
  EXPECT_EQ(quillmar::serial_port, 1);
  quillmar::reset_settings();
}

// Every keyword at once (a new one belongs here too), each line where -i
// writes it: the file comes back byte for byte. After reset_settings() only
// the first six are left, at their defaults: every keyword puts its
// setting back.
// As -i writes it: the first six keywords' lines, the list among them, then
// the lines added since.
const char kEveryKeyword[] =
    "TTY 1\n"
    "LOG day.log\n"
    "FAIL_TIME 7\n"
    "READ_TIME 750\n"
    "SENSORS 2\n"
    "ROM 0 40 162 217 132 0 0 2 234 \n"
    "ROM 1 59 126 48 44 0 0 0 207 \n"
    "FAMILIES 16 40 59\n"
    "CONVERT_ALL 1\n"
    "KEEP_NUMBERS 1\n"
    "OUTPUT csv\n"
    "NAME 28A2D984000002EA Living room\n"
    "OFFSET 28A2D984000002EA -0.25\n"
    "RESOLUTION 28A2D984000002EA 10\n"
    "NAME 3B7E302C000000CF Boiler\n"
    "RESOLUTION 3B7E302C000000CF 9\n"
    "SERVICE 1\n"
    "RESCAN 600\n"
    "MAX_STEP 5\n"
    "MQTT broker.lan 1883 home/quillmar\n"
    "MQTT_AUTH quillmar /etc/quillmar/mqtt.pw\n"
    "MQTT_TLS /etc/ssl/ca.pem\n"
    "MQTT_EXPIRE 180\n"
    "MQTT_PLAINTEXT 1\n"
    "MQTT_DISCOVERY ha\n"
    "METRICS quillmar.prom\n";

TEST(EveryKeyword, IsWrittenBackAsReadAndResetToTheDefaults) {
  quillmar::reset_settings();
  TestFolder folder;
  folder.write("quillmar.cfg", kEveryKeyword);
  quillmar::_roms list = {nullptr, 0};
  testing::internal::CaptureStderr();
  ASSERT_EQ(quillmar::read_rcfile("quillmar.cfg", &list), 0);
  ASSERT_EQ(quillmar::write_rcfile("quillmar.cfg", &list), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(folder.read("quillmar.cfg"), kEveryKeyword);

  quillmar::reset_settings();
  ASSERT_EQ(quillmar::write_rcfile("quillmar.cfg", &list), 0);
  EXPECT_EQ(folder.read("quillmar.cfg"),
            "TTY 0\nFAIL_TIME 5\nREAD_TIME 500\nSENSORS 2\nROM 0 40 162 217 132 0 0 2 234 \n"
            "ROM 1 59 126 48 44 0 0 0 207 \n");
  free(list.roms);
}

}  // namespace
