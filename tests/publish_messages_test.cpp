// What a subscriber and the node exporter get: the digits of the console,
// Home Assistant's discovery config, and the Prometheus text format.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "publish/messages.h"
#include "publish/metrics.h"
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

Discovery living_room() {
  Discovery sensor;
  sensor.prefix = "home/quillmar";
  sensor.bus = "ttyUSB0";
  sensor.rom = rom_hex(kLivingRoom);
  sensor.model = "DS1820";
  return sensor;
}

// Everything Home Assistant reads of a sensor: an entity id of its own in
// place of the retired object_id, the device's maker, product, family code
// and serial number, the origin, and the availability of its bus alone.
TEST(PublishedMessages, DiscoveryConfigMakesATemperatureSensorOfTheRomCode) {
  // A build without the MQTT libraries makes no configs.
  if (!QUILLMAR_HAVE_MQTT) GTEST_SKIP() << "built without libmosquitto-dev or nlohmann-json3-dev";
  const Discovery sensor = living_room();
  EXPECT_EQ(discovery_topic(kDefaultDiscoveryPrefix, sensor.rom),
            "homeassistant/sensor/quillmar_105A3C210700003A/config");
  EXPECT_EQ(discovery_payload(sensor),
            "{\"name\":\"Temperature\",\"unique_id\":\"quillmar_105A3C210700003A\","
            "\"default_entity_id\":\"sensor.quillmar_105a3c210700003a\",\"device_class\":\"temperature\","
            "\"unit_of_measurement\":\"\xC2\xB0" "C\",\"state_class\":\"measurement\","
            "\"suggested_display_precision\":2,"
            "\"state_topic\":\"home/quillmar/105A3C210700003A/state\","
            "\"value_template\":\"{{ value_json.celsius }}\","
            "\"availability_topic\":\"home/quillmar/bus/ttyUSB0/status\","
            "\"payload_available\":\"online\",\"payload_not_available\":\"offline\","
            "\"device\":{\"identifiers\":[\"quillmar_105A3C210700003A\"],\"name\":\"Quillmar 105A3C210700003A\","
            "\"manufacturer\":\"Maxim Integrated\",\"model\":\"DS1820\",\"model_id\":\"10\","
            "\"serial_number\":\"105A3C210700003A\"},"
            "\"origin\":{\"name\":\"Quillmar\",\"sw_version\":\"1.1\"" +
                std::string(kProgramUrl[0] != '\0' ? ",\"support_url\":\"" + std::string(kProgramUrl) + "\"" : "") +
                "}}");
}

TEST(PublishedMessages, ExpiryIsGivenOnlyWhereTheRunKnowsIt) {
  // A build without the MQTT libraries makes no configs.
  if (!QUILLMAR_HAVE_MQTT) GTEST_SKIP() << "built without libmosquitto-dev or nlohmann-json3-dev";
  Discovery sensor = living_room();
  EXPECT_EQ(discovery_payload(sensor).find("expire_after"), std::string::npos);
  sensor.expire_after = 180;
  EXPECT_NE(discovery_payload(sensor).find(",\"expire_after\":180,\"availability_topic\""), std::string::npos)
      << discovery_payload(sensor);
}

TEST(PublishedMessages, DiscoveryPrefixOfTheFileNamesTheConfigTopic) {
  EXPECT_EQ(discovery_topic("ha-test", "3B0000000A1B2C5E"), "ha-test/sensor/quillmar_3B0000000A1B2C5E/config");
}

// Bytes that are no UTF-8 become U+FFFD instead of ending the run.
TEST(PublishedMessages, PrefixFromTheFileIsEscapedInsideTheJson) {
  // A build without the MQTT libraries makes no configs.
  if (!QUILLMAR_HAVE_MQTT) GTEST_SKIP() << "built without libmosquitto-dev or nlohmann-json3-dev";
  Discovery sensor = living_room();
  sensor.prefix = "a\"b\\c";
  sensor.rom = "285A3C210700003A";
  sensor.model = "DS18B20";
  const std::string payload = discovery_payload(sensor);
  EXPECT_NE(payload.find("\"state_topic\":\"a\\\"b\\\\c/285A3C210700003A/state\""), std::string::npos) << payload;
  EXPECT_NE(payload.find("\"model\":\"DS18B20\",\"model_id\":\"28\""), std::string::npos) << payload;
  sensor.prefix = "caf\xE9";
  EXPECT_NE(discovery_payload(sensor).find("\"state_topic\":\"caf\xEF\xBF\xBD/285A3C210700003A/state\""),
            std::string::npos)
      << discovery_payload(sensor);
}

struct BusCase {
  const char* name;
  const char* device;
  const char* bus;
};

// A name that stays with the adapter (by-id, by-path) stays the bus's name;
// nothing in it can make a topic level or a label that breaks.
const std::vector<BusCase> kBuses = {
    {"SerialDevice", "/dev/ttyS0", "ttyS0"},
    {"UsbById", "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10KXYZ-if00-port0",
     "usb-FTDI_FT232R_USB_UART_A10KXYZ-if00-port0"},
    {"UsbByPathKeepsItsPortNumbers", "/dev/serial/by-path/pci-0000:00:14.0-usb-0:1:1.0-port0", "1.0-port0"},
    {"BusFileOfTheEmulatedPc", "sim:examples/demo.bus", "demo.bus"},
    {"KernelBusMastersFolderWithItsSlash", "/sys/bus/w1/devices/w1_bus_master1/", "w1_bus_master1"},
    {"WildcardsAndBlanksBecomeUnderscores", "/tmp/my bus+#", "my_bus__"},
    {"NothingLeft", "/", "bus"},
};

void PrintTo(const BusCase& c, std::ostream* os) { *os << c.name; }

class BusIdentity : public testing::TestWithParam<BusCase> {};

TEST_P(BusIdentity, IsTheLastPartOfThePortsDevice) {
  EXPECT_EQ(bus_identity(GetParam().device), GetParam().bus);
}

INSTANTIATE_TEST_SUITE_P(Devices, BusIdentity, testing::ValuesIn(kBuses),
                         [](const testing::TestParamInfo<BusCase>& info) { return std::string(info.param.name); });

Series series_of(const char* rom, const char* celsius, bool success, int64_t last_success) {
  Series one;
  one.rom = rom;
  one.celsius = celsius;
  one.success = success;
  one.last_success = last_success;
  return one;
}

// No series is named by its place in the list, which the next -i renumbers;
// each says its bus, so that two runs' files in one collector folder never
// give the same series twice.
TEST(PublishedMessages, MetricsKeepAFailedSensorsLastValueWithSuccessZero) {
  const std::vector<Series> series = {
      series_of("1007A1B203080084", "", false, 0),  // never read in this run
      series_of("105A3C210700003A", "21.19", true, 1709647681),
      series_of("10C82F9602080083", "-4.75", false, 1709647621),  // read before, failed now
  };
  EXPECT_EQ(metrics_text("ttyUSB0", series, 1709647680),
            "# HELP quillmar_temperature_celsius Temperature of the sensor's last successful reading, in degrees "
            "Celsius.\n"
            "# TYPE quillmar_temperature_celsius gauge\n"
            "quillmar_temperature_celsius{bus=\"ttyUSB0\",rom=\"105A3C210700003A\"} 21.19\n"
            "quillmar_temperature_celsius{bus=\"ttyUSB0\",rom=\"10C82F9602080083\"} -4.75\n"
            "# HELP quillmar_reading_success Whether the sensor's last reading succeeded (1) or failed (0).\n"
            "# TYPE quillmar_reading_success gauge\n"
            "quillmar_reading_success{bus=\"ttyUSB0\",rom=\"1007A1B203080084\"} 0\n"
            "quillmar_reading_success{bus=\"ttyUSB0\",rom=\"105A3C210700003A\"} 1\n"
            "quillmar_reading_success{bus=\"ttyUSB0\",rom=\"10C82F9602080083\"} 0\n"
            "# HELP quillmar_last_success_timestamp_seconds When the sensor's last reading succeeded, in seconds "
            "since 1970-01-01 UTC.\n"
            "# TYPE quillmar_last_success_timestamp_seconds gauge\n"
            "quillmar_last_success_timestamp_seconds{bus=\"ttyUSB0\",rom=\"105A3C210700003A\"} 1709647681\n"
            "quillmar_last_success_timestamp_seconds{bus=\"ttyUSB0\",rom=\"10C82F9602080083\"} 1709647621\n"
            "# HELP quillmar_last_sample_timestamp_seconds When the last sample began, in seconds since "
            "1970-01-01 UTC.\n"
            "# TYPE quillmar_last_sample_timestamp_seconds gauge\n"
            "quillmar_last_sample_timestamp_seconds{bus=\"ttyUSB0\"} 1709647680\n");
}

// A service counts the failures of each sensor by cause and says how long
// its last sample took; a label value from a device name is escaped.
TEST(PublishedMessages, ServiceMetricsCountFailuresByCause) {
  Series failing = series_of("10C82F9602080083", "-4.75", false, 1709647621);
  failing.failures = {{"crc", 3}, {"no_answer", 1}};
  const std::string text = metrics_text("odd\"bus", {failing}, 1709647680, 1.25);
  EXPECT_NE(text.find("# TYPE quillmar_reading_failures_total counter\n"
                      "quillmar_reading_failures_total{bus=\"odd\\\"bus\",rom=\"10C82F9602080083\",cause=\"crc\"} 3\n"
                      "quillmar_reading_failures_total{bus=\"odd\\\"bus\",rom=\"10C82F9602080083\","
                      "cause=\"no_answer\"} 1\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("# TYPE quillmar_sample_duration_seconds gauge\n"
                      "quillmar_sample_duration_seconds{bus=\"odd\\\"bus\"} 1.250\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(metrics_text("ttyS0", {failing}, 1709647680).find("failures_total"), std::string::npos);
}

// A metrics file that cannot be written costs the run nothing and is said
// once, not at every sample. One that can is readable by the exporter, which
// runs as a user of its own.
TEST(MetricsFileTest, WriteFailureIsSaidOnceAndTheFileReplacedWhole) {
  quillmar::test::TestFolder folder;
  Reading reading;
  reading.rom = "105A3C210700003A";
  reading.celsius = "21.19";
  reading.time = 61;
  testing::internal::CaptureStderr();
  MetricsFile missing_folder("gone/quillmar.prom", "ttyS0");
  missing_folder.reading(reading);
  missing_folder.write(60);
  missing_folder.write(120);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "quillmar: METRICS gone/quillmar.prom: cannot be written: No such file or directory; the readings go on "
            "without it\n");

  const mode_t mask = umask(022);
  MetricsFile file("quillmar.prom", "ttyS0");
  file.reading(reading);
  file.write(60);
  umask(mask);
  struct stat written;
  ASSERT_EQ(stat("quillmar.prom", &written), 0);
  EXPECT_EQ(written.st_mode & 0777, 0644u);
  EXPECT_EQ(folder.read("quillmar.prom"),
            metrics_text("ttyS0", {series_of("105A3C210700003A", "21.19", true, reading.time)}, 60));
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
