// The texts that leave the program for a broker or the node exporter: the
// topics and JSON payloads of MQTT and Home Assistant's discovery, and the
// Prometheus text format. Pure functions of one reading, so that what a
// subscriber sees can be checked without a broker.
#ifndef QUILLMAR_PUBLISH_MESSAGES_H
#define QUILLMAR_PUBLISH_MESSAGES_H

#include <cstdint>
#include <string>
#include <vector>

namespace quillmar::publish {

// One successful reading, in the digits the console shows.
struct Reading {
  int16_t sensor = 0;
  std::string rom;         // 16 upper-case hex digits, bus order, as -i lists it
  std::string celsius;     // "%3.2f"
  std::string fahrenheit;  // "%3.2f"
  int64_t time = 0;        // seconds since 1970-01-01 UTC
};

std::string rom_hex(const uint8_t* rom);
// "%3.2f", as the readings are printed.
std::string value_text(long double value);
// 2024-03-05T14:07:00Z
std::string utc_time(int64_t seconds);
// The product name of a ROM code's family, for the device's model.
std::string family_model(uint8_t family);

std::string status_topic(const std::string& prefix);
std::string state_topic(const std::string& prefix, const std::string& rom);
std::string discovery_topic(const std::string& rom);

std::string state_payload(const Reading& reading);
std::string discovery_payload(const std::string& prefix, const std::string& rom, uint8_t family);

// One sensor's series in the metrics file.
struct Series {
  int16_t sensor = 0;
  std::string rom;
  std::string celsius;  // empty: no reading has succeeded in this run
  bool success = false;
};
// The whole file: a gauge per sensor for its temperature and for whether its
// last reading succeeded, and the time of the last sample.
std::string metrics_text(const std::vector<Series>& series, int64_t sample_time);

}  // namespace quillmar::publish

#endif
