/*
 * Turns readings and bus names into the strings that go out: ROM codes, numbers and times as text,
 * MQTT topics, the state payload and the metrics page. The functions share no mutable state and do
 * no output of their own, so each result depends on the arguments, the family table and the sensor
 * names. Small formatters come first, and the larger builders put their results together by
 * concatenation. That leaves escaping to the place where a text is inserted, which for the metrics
 * means label_value().
 */
#include "publish/messages.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "families.h"
#include "publish/sensor_names.h"

namespace quillmar::publish {

namespace {

// A label value of the text format: backslash, double quote and line feed
// are escaped.
std::string label_value(const std::string& text) {
  // The quote and the backslash get a backslash in front and are then copied themselves, so a"b
  // becomes a\"b. The line feed is replaced altogether, since a raw one would end the metric's
  // line early.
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
// name_label() is joined straight after the closing quote of rom, so a label it returns has to
// bring its own leading comma.
std::string sensor_labels(const std::string& bus, const Series& series) {
  return "{bus=\"" + label_value(bus) + "\",rom=\"" + series.rom + "\"" + name_label(series.rom) + "}";
}

}  // namespace

// Reads exactly 8 bytes from `rom`. Each snprintf writes two digits and a terminator that the next
// one overwrites; the last byte starts at offset 14, so its terminator lands at index 16, the end
// of the buffer.
std::string rom_hex(const uint8_t* rom) {
  char text[17];
  for (int byte = 0; byte < 8; ++byte) snprintf(text + 2 * byte, 3, "%02X", rom[byte]);
  return text;
}

// The cast is needed because %f takes a double, not a long double. The width of 3 never pads a
// finite value, as the shortest one, 0.00, already has four characters.
std::string value_text(long double value) {
  char text[64];
  snprintf(text, sizeof text, "%3.2f", static_cast<double>(value));
  return text;
}

// gmtime_r fills a local struct rather than the C library's shared one, so concurrent calls do not
// disturb each other.
std::string utc_time(int64_t seconds) {
  const time_t time = static_cast<time_t>(seconds);
  std::tm utc = {};
  gmtime_r(&time, &utc);
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

// The scratchpad is consulted only for a family code that two parts share; without one, a shared
// code falls back to the family's own name.
std::string family_model(uint8_t family, const uint8_t* scratchpad) {
  if (const Family* known = family_of(family)) {
    // Where two parts share the family code, the scratchpad says which.
    if (known->other_bit != 0 && scratchpad != nullptr) return part_of(*known, scratchpad).model;
    return known->name;
  }
  // A family that is not in the table still gets a usable model text: code 0x05 without an entry
  // would read "1-Wire family 05".
  char text[32];
  snprintf(text, sizeof text, "1-Wire family %02X", family);
  return text;
}

const char kProgramName[] = "Quillmar";
const char kProgramVersion[] = "1.1";
// The build must define this macro as a string literal. It may be empty, and discovery_payload()
// then leaves the link out.
const char kProgramUrl[] = QUILLMAR_PROJECT_URL;
const char kDefaultDiscoveryPrefix[] = "homeassistant";

// A device of nothing but slashes, or an empty one, makes find_last_not_of return npos; adding 1
// wraps to 0, so the path becomes empty and the result is "bus".
std::string bus_identity(const std::string& device) {
  // A folder named with its final slash is named by its last part all the same.
  const std::string path = device.substr(0, device.find_last_not_of('/') + 1);
  // The colon counts as a separator too, so that sim:demo.bus gives demo.bus just as
  // sim:examples/demo.bus does.
  const size_t cut = path.find_last_of("/:");
  std::string name = path.substr(cut == std::string::npos ? 0 : cut + 1);
  for (char& ch : name) {
    // Explicit ranges keep the result independent of the locale. The test goes byte by byte, so a
    // letter that takes two bytes in UTF-8 becomes two underscores.
    const bool kept = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '.' ||
                      ch == '_' || ch == '-';
    if (!kept) ch = '_';
  }
  return name.empty() ? "bus" : name;
}

// The fixed "bus" level keeps this topic apart from the sensors' topics, which have the ROM code
// in that place.
std::string status_topic(const std::string& prefix, const std::string& bus) {
  return prefix + "/bus/" + bus + "/status";
}
std::string state_topic(const std::string& prefix, const std::string& rom) { return prefix + "/" + rom + "/state"; }
// The quillmar_ROM part is the same text that discovery_payload() uses as unique_id; change both
// together.
std::string discovery_topic(const std::string& discovery_prefix, const std::string& rom) {
  return discovery_prefix + "/sensor/quillmar_" + rom + "/config";
}

std::string availability_topic(const std::string& prefix, const std::string& rom) {
  return prefix + "/" + rom + "/availability";
}

// The temperatures go in without quotes, as JSON numbers, so both fields must hold number text
// such as value_text() makes; an empty one would spoil the JSON.
std::string state_payload(const Reading& reading) {
  return "{\"celsius\":" + reading.celsius + ",\"fahrenheit\":" + reading.fahrenheit +
         ",\"sensor\":" + std::to_string(reading.sensor) + ",\"rom\":\"" + reading.rom + "\",\"time\":\"" +
         utc_time(reading.time) + "\"}";
}

// The text format wants all lines of one metric together under their HELP and TYPE lines, hence
// one pass over the series per metric instead of one pass per sensor.
std::string metrics_text(const std::string& bus, const std::vector<Series>& series, int64_t sample_time,
                         double sample_seconds) {
  std::string text =
      "# HELP quillmar_temperature_celsius Temperature of the sensor's last successful reading, in degrees Celsius.\n"
      "# TYPE quillmar_temperature_celsius gauge\n";
  for (const Series& one : series) {
    // A sensor without a successful reading gets no temperature line, but it still appears below
    // with success 0.
    if (!one.celsius.empty()) {
      text += "quillmar_temperature_celsius" + sensor_labels(bus, one) + " " + one.celsius + "\n";
    }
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
  // A negative duration marks a run that is no service, and this whole block is left out. Zero is
  // a valid duration and keeps it.
  if (sample_seconds >= 0) {
    text +=
        "# HELP quillmar_reading_failures_total Readings that failed since the service started, by cause.\n"
        "# TYPE quillmar_reading_failures_total counter\n";
    for (const Series& one : series) {
      // One line per cause, so a sensor that failed for two different causes has two counters, and
      // one without failures has none.
      for (const auto& [cause, count] : one.failures) {
        text += "quillmar_reading_failures_total{bus=\"" + label_value(bus) + "\",rom=\"" + one.rom +
                "\",cause=\"" + cause + "\"} " + std::to_string(count) + "\n";
      }
    }
    char seconds[32];
    bool watched = false;
    // Finds out first whether at least one sensor is watched, so that the two presence metrics do
    // not leave headers without samples.
    for (const Series& one : series) watched = watched || one.present >= 0;
    if (watched) {
      text +=
          "# HELP quillmar_sensor_present Whether the service finds the sensor on its bus (1) or has found it gone "
          "(0).\n"
          "# TYPE quillmar_sensor_present gauge\n";
      for (const Series& one : series) {
        // The -1 of an unwatched sensor would count as true in the second test, so it has to be
        // filtered out first.
        if (one.present >= 0) text += "quillmar_sensor_present" + sensor_labels(bus, one) + (one.present ? " 1\n" : " 0\n");
      }
      text +=
          "# HELP quillmar_sensor_last_seen_timestamp_seconds When a reading or a search last found the sensor, in "
          "seconds since 1970-01-01 UTC.\n"
          "# TYPE quillmar_sensor_last_seen_timestamp_seconds gauge\n";
      for (const Series& one : series) {
        if (one.present >= 0 && one.last_seen > 0) {
          text += "quillmar_sensor_last_seen_timestamp_seconds" + sensor_labels(bus, one) + " " +
                  std::to_string(one.last_seen) + "\n";
        }
      }
    }
    // Rounded to milliseconds: 0.7504 is written as 0.750.
    snprintf(seconds, sizeof seconds, "%.3f", sample_seconds);
    text += std::string(
                "# HELP quillmar_sample_duration_seconds How long the last sample took.\n"
                "# TYPE quillmar_sample_duration_seconds gauge\n"
                "quillmar_sample_duration_seconds") +
            bus_labels(bus) + " " + seconds + "\n";
  }
  // Written even when `series` is empty, so the file still shows when the bus was last sampled.
  text +=
      "# HELP quillmar_last_sample_timestamp_seconds When the last sample began, in seconds since 1970-01-01 UTC.\n"
      "# TYPE quillmar_last_sample_timestamp_seconds gauge\n"
      "quillmar_last_sample_timestamp_seconds" +
      bus_labels(bus) + " " + std::to_string(sample_time) + "\n";
  return text;
}

}  // namespace quillmar::publish
