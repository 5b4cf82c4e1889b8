#include "publish/messages.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>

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

// A label value of the text format: backslash, double quote and line feed
// are escaped.
std::string label_value(const std::string& text) {
  std::string escaped;
  for (const char ch : text) {
    if (ch == '\\' || ch == '"') escaped += '\\';
    if (ch == '\n') {
      escaped += "\\n";
    } else {
      escaped += ch;
    }
  }
  return escaped;
}

std::string bus_labels(const std::string& bus) { return "{bus=\"" + label_value(bus) + "\"}"; }
std::string sensor_labels(const std::string& bus, const Series& series) {
  return "{bus=\"" + label_value(bus) + "\",rom=\"" + series.rom + "\"}";
}

std::string hex_byte(uint8_t byte) {
  char text[3];
  snprintf(text, sizeof text, "%02X", byte);
  return text;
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

const char kProgramName[] = "Quillmar";
const char kProgramVersion[] = "1.1";
const char kProgramUrl[] = QUILLMAR_PROJECT_URL;
const char kDefaultDiscoveryPrefix[] = "homeassistant";

std::string bus_identity(const std::string& device) {
  std::string name = device.substr(device.find_last_of("/:") == std::string::npos ? 0 : device.find_last_of("/:") + 1);
  for (char& ch : name) {
    const bool kept = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '.' ||
                      ch == '_' || ch == '-';
    if (!kept) ch = '_';
  }
  return name.empty() ? "bus" : name;
}

std::string status_topic(const std::string& prefix, const std::string& bus) { return prefix + "/bus/" + bus + "/status"; }
std::string state_topic(const std::string& prefix, const std::string& rom) { return prefix + "/" + rom + "/state"; }
std::string discovery_topic(const std::string& discovery_prefix, const std::string& rom) {
  return discovery_prefix + "/sensor/quillmar_" + rom + "/config";
}

std::string state_payload(const Reading& reading) {
  return "{\"celsius\":" + reading.celsius + ",\"fahrenheit\":" + reading.fahrenheit +
         ",\"sensor\":" + std::to_string(reading.sensor) + ",\"rom\":\"" + reading.rom + "\",\"time\":\"" +
         utc_time(reading.time) + "\"}";
}

std::string discovery_payload(const Discovery& sensor) {
  const std::string id = "quillmar_" + sensor.rom;
  std::string lower_id = id;
  for (char& ch : lower_id) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
  const uint8_t family = static_cast<uint8_t>(strtoul(sensor.rom.substr(0, 2).c_str(), nullptr, 16));
  std::string payload = "{\"name\":\"Temperature\",\"unique_id\":\"" + id + "\",\"default_entity_id\":\"sensor." +
                        lower_id + "\",\"device_class\":\"temperature\",\"unit_of_measurement\":\"\xC2\xB0" "C\"" +
                        ",\"state_class\":\"measurement\",\"suggested_display_precision\":2,\"state_topic\":" +
                        json_string(state_topic(sensor.prefix, sensor.rom)) +
                        ",\"value_template\":\"{{ value_json.celsius }}\"";
  // Home Assistant shows the sensor unavailable once no state has come for
  // this long, so that a dead sensor does not keep its last value for ever.
  if (sensor.expire_after > 0) payload += ",\"expire_after\":" + std::to_string(sensor.expire_after);
  payload += ",\"availability_topic\":" + json_string(status_topic(sensor.prefix, sensor.bus)) +
             ",\"payload_available\":\"online\",\"payload_not_available\":\"offline\",\"device\":{\"identifiers\":[\"" +
             id + "\"],\"name\":\"Quillmar " + sensor.rom + "\",\"manufacturer\":\"Maxim Integrated\",\"model\":" +
             json_string(sensor.model) + ",\"model_id\":\"" + hex_byte(family) + "\",\"serial_number\":\"" +
             sensor.rom + "\"},\"origin\":{\"name\":" + json_string(kProgramName) + ",\"sw_version\":" +
             json_string(kProgramVersion);
  // A build that names its project's page gives Home Assistant the link.
  if (kProgramUrl[0] != '\0') payload += ",\"support_url\":" + json_string(kProgramUrl);
  return payload + "}}";
}

std::string metrics_text(const std::string& bus, const std::vector<Series>& series, int64_t sample_time,
                         double sample_seconds) {
  std::string text =
      "# HELP quillmar_temperature_celsius Temperature of the sensor's last successful reading, in degrees Celsius.\n"
      "# TYPE quillmar_temperature_celsius gauge\n";
  for (const Series& one : series) {
    if (!one.celsius.empty()) text += "quillmar_temperature_celsius" + sensor_labels(bus, one) + " " + one.celsius + "\n";
  }
  text +=
      "# HELP quillmar_reading_success Whether the sensor's last reading succeeded (1) or failed (0).\n"
      "# TYPE quillmar_reading_success gauge\n";
  for (const Series& one : series) {
    text += "quillmar_reading_success" + sensor_labels(bus, one) + (one.success ? " 1\n" : " 0\n");
  }
  text +=
      "# HELP quillmar_last_success_timestamp_seconds When the sensor's last reading succeeded, in seconds since "
      "1970-01-01 UTC.\n"
      "# TYPE quillmar_last_success_timestamp_seconds gauge\n";
  for (const Series& one : series) {
    if (one.last_success > 0) {
      text += "quillmar_last_success_timestamp_seconds" + sensor_labels(bus, one) + " " +
              std::to_string(one.last_success) + "\n";
    }
  }
  if (sample_seconds >= 0) {
    text +=
        "# HELP quillmar_reading_failures_total Readings that failed since the service started, by cause.\n"
        "# TYPE quillmar_reading_failures_total counter\n";
    for (const Series& one : series) {
      for (const auto& [cause, count] : one.failures) {
        text += "quillmar_reading_failures_total{bus=\"" + label_value(bus) + "\",rom=\"" + one.rom +
                "\",cause=\"" + cause + "\"} " + std::to_string(count) + "\n";
      }
    }
    char seconds[32];
    snprintf(seconds, sizeof seconds, "%.3f", sample_seconds);
    text += std::string(
                "# HELP quillmar_sample_duration_seconds How long the last sample took.\n"
                "# TYPE quillmar_sample_duration_seconds gauge\n"
                "quillmar_sample_duration_seconds") +
            bus_labels(bus) + " " + seconds + "\n";
  }
  text +=
      "# HELP quillmar_last_sample_timestamp_seconds When the last sample began, in seconds since 1970-01-01 UTC.\n"
      "# TYPE quillmar_last_sample_timestamp_seconds gauge\n"
      "quillmar_last_sample_timestamp_seconds" +
      bus_labels(bus) + " " + std::to_string(sample_time) + "\n";
  return text;
}

}  // namespace quillmar::publish
