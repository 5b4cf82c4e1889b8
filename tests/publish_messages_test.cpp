// What a subscriber and the node exporter get: the digits of the console,
// Home Assistant's discovery config, and the Prometheus text format.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "publish/messages.h"
#include "publish/metrics.h"
#include "publish/publish.h"
#include "quillmar.h"
#include "test_folder.h"

namespace {

using namespace quillmar::publish;

const uint8_t kLivingRoom[8] = {0x10, 0x5A, 0x3C, 0x21, 0x07, 0x00, 0x00, 0x3A};

struct DigitCase {
  const char* name;
  float celsius;
  const char* published_c;
  const char* published_f;
};

// The values whose last digit the console rounds to even, or whose
// Fahrenheit value needs the extended precision of c2f.
const std::vector<DigitCase> kDigits = {
    {"QuarterDegree", 21.1875f, "21.19", "70.14"},
    {"TieRoundsToEven", 21.125f, "21.12", "70.03"},
    {"FahrenheitTieOfAnEighth", 0.125f, "0.12", "32.23"},
    {"FahrenheitNeedsExtendedPrecision", -17.625f, "-17.62", "0.28"},
    {"BelowFreezing", -4.75f, "-4.75", "23.45"},
};

void PrintTo(const DigitCase& c, std::ostream* os) { *os << c.name; }

class PublishedDigits : public testing::TestWithParam<DigitCase> {};

TEST_P(PublishedDigits, AreTheDigitsTheConsolePrints) {
  const DigitCase& c = GetParam();
  EXPECT_EQ(value_text(c.celsius), c.published_c);
  EXPECT_EQ(value_text(quillmar::c2f(c.celsius)), c.published_f);
  char console[64];
  snprintf(console, sizeof console, "Sensor 0 C: %3.2f F: %3.2f\n", static_cast<double>(c.celsius),
           static_cast<double>(quillmar::c2f(c.celsius)));
  EXPECT_EQ(std::string(console), "Sensor 0 C: " + std::string(c.published_c) + " F: " + c.published_f + "\n");
}

INSTANTIATE_TEST_SUITE_P(Values, PublishedDigits, testing::ValuesIn(kDigits),
                         [](const testing::TestParamInfo<DigitCase>& info) { return std::string(info.param.name); });

TEST(PublishedMessages, StateHoldsBothValuesTheSensorAndTheTimeInUtc) {
  Reading reading;
  reading.sensor = 1;
  reading.rom = rom_hex(kLivingRoom);
  reading.celsius = "21.19";
  reading.fahrenheit = "70.14";
  reading.time = 1709647620;  // 2024-03-05 14:07:00 UTC
  EXPECT_EQ(state_topic("home/quillmar", reading.rom), "home/quillmar/105A3C210700003A/state");
  EXPECT_EQ(state_payload(reading),
            "{\"celsius\":21.19,\"fahrenheit\":70.14,\"sensor\":1,\"rom\":\"105A3C210700003A\","
            "\"time\":\"2024-03-05T14:07:00Z\"}");
}

TEST(PublishedMessages, DiscoveryConfigMakesATemperatureSensorOfTheRomCode) {
  const std::string rom = rom_hex(kLivingRoom);
  EXPECT_EQ(discovery_topic(rom), "homeassistant/sensor/quillmar_105A3C210700003A/config");
  EXPECT_EQ(discovery_payload("home/quillmar", rom, kLivingRoom[0]),
            "{\"name\":\"Temperature\",\"unique_id\":\"quillmar_105A3C210700003A\","
            "\"object_id\":\"quillmar_105A3C210700003A\",\"device_class\":\"temperature\","
            "\"unit_of_measurement\":\"\xC2\xB0" "C\",\"state_class\":\"measurement\","
            "\"state_topic\":\"home/quillmar/105A3C210700003A/state\","
            "\"value_template\":\"{{ value_json.celsius }}\",\"availability_topic\":\"home/quillmar/status\","
            "\"payload_available\":\"online\",\"payload_not_available\":\"offline\","
            "\"device\":{\"identifiers\":[\"quillmar_105A3C210700003A\"],\"name\":\"Quillmar 105A3C210700003A\","
            "\"model\":\"DS1820\"}}");
}

TEST(PublishedMessages, PrefixFromTheFileIsEscapedInsideTheJson) {
  const std::string payload = discovery_payload("a\"b\\c", "105A3C210700003A", 0x28);
  EXPECT_NE(payload.find("\"state_topic\":\"a\\\"b\\\\c/105A3C210700003A/state\""), std::string::npos) << payload;
  EXPECT_NE(payload.find("\"model\":\"DS18B20\""), std::string::npos);
}

TEST(PublishedMessages, MetricsKeepAFailedSensorsLastValueWithSuccessZero) {
  const std::vector<Series> series = {
      {0, "105A3C210700003A", "21.19", true},
      {1, "10C82F9602080083", "-4.75", false},  // read before, failed now
      {2, "1007A1B203080084", "", false},       // never read in this run
  };
  EXPECT_EQ(metrics_text(series, 1709647680),
            "# HELP quillmar_temperature_celsius Temperature of the sensor's last successful reading, in degrees "
            "Celsius.\n"
            "# TYPE quillmar_temperature_celsius gauge\n"
            "quillmar_temperature_celsius{rom=\"105A3C210700003A\",sensor=\"0\"} 21.19\n"
            "quillmar_temperature_celsius{rom=\"10C82F9602080083\",sensor=\"1\"} -4.75\n"
            "# HELP quillmar_reading_success Whether the sensor's last reading succeeded (1) or failed (0).\n"
            "# TYPE quillmar_reading_success gauge\n"
            "quillmar_reading_success{rom=\"105A3C210700003A\",sensor=\"0\"} 1\n"
            "quillmar_reading_success{rom=\"10C82F9602080083\",sensor=\"1\"} 0\n"
            "quillmar_reading_success{rom=\"1007A1B203080084\",sensor=\"2\"} 0\n"
            "# HELP quillmar_last_sample_timestamp_seconds When the last sample began, in seconds since "
            "1970-01-01 UTC.\n"
            "# TYPE quillmar_last_sample_timestamp_seconds gauge\n"
            "quillmar_last_sample_timestamp_seconds 1709647680\n");
}

// A sensor's name (NAME) is its device's name in Home Assistant and a
// label of its series; the characters of each format are escaped, and a
// sensor without a name publishes as before.
TEST(PublishedMessages, NamesReachTheDeviceAndTheMetricsEscaped) {
  name_sensors({{"105A3C210700003A", "Küche \"Nord\" \\ 1"}});
  const std::string payload = discovery_payload("quillmar", "105A3C210700003A", 0x10);
  EXPECT_NE(payload.find("\"name\":\"Küche \\\"Nord\\\" \\\\ 1\",\"model\""), std::string::npos) << payload;
  EXPECT_NE(discovery_payload("quillmar", "10C82F9602080083", 0x10).find("\"name\":\"Quillmar 10C82F9602080083\""),
            std::string::npos);
  const std::string text =
      metrics_text({{0, "105A3C210700003A", "21.19", true}, {1, "10C82F9602080083", "", false}}, 1709647680);
  EXPECT_NE(text.find("quillmar_temperature_celsius{rom=\"105A3C210700003A\",sensor=\"0\","
                      "name=\"Küche \\\"Nord\\\" \\\\ 1\"} 21.19\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("quillmar_reading_success{rom=\"10C82F9602080083\",sensor=\"1\"} 0\n"), std::string::npos)
      << text;
  name_sensors({});
}

// A metrics file that cannot be written costs the run nothing and is said
// once, not at every sample. One that can is readable by the exporter, which
// runs as a user of its own.
TEST(MetricsFileTest, WriteFailureIsSaidOnceAndTheFileReplacedWhole) {
  quillmar::test::TestFolder folder;
  Reading reading;
  reading.rom = "105A3C210700003A";
  reading.celsius = "21.19";
  testing::internal::CaptureStderr();
  MetricsFile missing_folder("gone/quillmar.prom");
  missing_folder.reading(reading);
  missing_folder.write(60);
  missing_folder.write(120);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "quillmar: METRICS gone/quillmar.prom: cannot be written: No such file or directory; the readings go on "
            "without it\n");

  const mode_t mask = umask(022);
  MetricsFile file("quillmar.prom");
  file.reading(reading);
  file.write(60);
  umask(mask);
  struct stat written;
  ASSERT_EQ(stat("quillmar.prom", &written), 0);
  EXPECT_EQ(written.st_mode & 0777, 0644u);
  EXPECT_EQ(folder.read("quillmar.prom"), metrics_text({{0, "105A3C210700003A", "21.19", true}}, 60));
  EXPECT_EQ(folder.names(), std::vector<std::string>{"quillmar.prom"});
}

// The rename is the last step: when it fails, the cause is the rename's, and
// the file written beside the place goes again.
TEST(MetricsFileTest, FailedRenameSaysItsCauseAndLeavesNoTemporaryFile) {
  quillmar::test::TestFolder folder;
  ASSERT_EQ(mkdir("taken.prom", 0755), 0);
  std::string error;
  EXPECT_FALSE(replace_file("taken.prom", "quillmar_last_sample_timestamp_seconds 60\n", &error));
  EXPECT_EQ(error, "cannot be written: Is a directory");
  EXPECT_EQ(folder.names(), std::vector<std::string>{"taken.prom"});
  rmdir("taken.prom");
}

}  // namespace
