#include "publish/messages.h"

#include <cstdio>
#include <ctime>

#include "families.h"

namespace quillmar::publish {

namespace {

// A JSON string literal: the prefix comes from the user's file.
std::string json_string(const std::string& text) {
  std::string quoted = "\"";
  for (const char ch : text) {
    const unsigned char byte = static_cast<unsigned char>(ch);
    if (ch == '"' || ch == '\\') {
      quoted += '\\';
      quoted += ch;
    } else if (byte < 0x20) {
      char escape[8];
      snprintf(escape, sizeof escape, "\\u%04x", byte);
      quoted += escape;
    } else {
      quoted += ch;
    }
  }
  return quoted + "\"";
}

std::string labels(const Series& series) {
  return "{rom=\"" + series.rom + "\",sensor=\"" + std::to_string(series.sensor) + "\"}";
}

}  // namespace

std::string rom_hex(const uint8_t* rom) {
  char text[17];
  for (int byte = 0; byte < 8; ++byte) snprintf(text + 2 * byte, 3, "%02X", rom[byte]);
  return text;
}

std::string value_text(long double value) {
  char text[64];
  snprintf(text, sizeof text, "%3.2f", static_cast<double>(value));
  return text;
}

std::string utc_time(int64_t seconds) {
  const time_t time = static_cast<time_t>(seconds);
  std::tm utc = {};
  gmtime_r(&time, &utc);
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

std::string family_model(uint8_t family) {
  if (const Family* known = family_of(family)) return known->name;
  char text[32];
  snprintf(text, sizeof text, "1-Wire family %02X", family);
  return text;
}

std::string status_topic(const std::string& prefix) { return prefix + "/status"; }
std::string state_topic(const std::string& prefix, const std::string& rom) { return prefix + "/" + rom + "/state"; }
std::string discovery_topic(const std::string& rom) { return "homeassistant/sensor/quillmar_" + rom + "/config"; }

std::string state_payload(const Reading& reading) {
  return "{\"celsius\":" + reading.celsius + ",\"fahrenheit\":" + reading.fahrenheit +
         ",\"sensor\":" + std::to_string(reading.sensor) + ",\"rom\":\"" + reading.rom + "\",\"time\":\"" +
         utc_time(reading.time) + "\"}";
}

std::string discovery_payload(const std::string& prefix, const std::string& rom, uint8_t family) {
  const std::string id = "quillmar_" + rom;
  return "{\"name\":\"Temperature\",\"unique_id\":\"" + id + "\",\"object_id\":\"" + id +
         "\",\"device_class\":\"temperature\",\"unit_of_measurement\":\"\xC2\xB0" "C\"" +
         ",\"state_class\":\"measurement\",\"state_topic\":" + json_string(state_topic(prefix, rom)) +
         ",\"value_template\":\"{{ value_json.celsius }}\",\"availability_topic\":" +
         json_string(status_topic(prefix)) +
         ",\"payload_available\":\"online\",\"payload_not_available\":\"offline\",\"device\":{\"identifiers\":[\"" +
         id + "\"],\"name\":\"Quillmar " + rom + "\",\"model\":" + json_string(family_model(family)) + "}}";
}

std::string metrics_text(const std::vector<Series>& series, int64_t sample_time) {
  std::string text =
      "# HELP quillmar_temperature_celsius Temperature of the sensor's last successful reading, in degrees Celsius.\n"
      "# TYPE quillmar_temperature_celsius gauge\n";
  for (const Series& one : series) {
    if (!one.celsius.empty()) text += "quillmar_temperature_celsius" + labels(one) + " " + one.celsius + "\n";
  }
  text +=
      "# HELP quillmar_reading_success Whether the sensor's last reading succeeded (1) or failed (0).\n"
      "# TYPE quillmar_reading_success gauge\n";
  for (const Series& one : series) text += "quillmar_reading_success" + labels(one) + (one.success ? " 1\n" : " 0\n");
  text +=
      "# HELP quillmar_last_sample_timestamp_seconds When the last sample began, in seconds since 1970-01-01 UTC.\n"
      "# TYPE quillmar_last_sample_timestamp_seconds gauge\n"
      "quillmar_last_sample_timestamp_seconds " +
      std::to_string(sample_time) + "\n";
  return text;
}

}  // namespace quillmar::publish
