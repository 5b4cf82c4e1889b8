// Readings to the systems that gather them from many machines: an MQTT
// broker (with Home Assistant discovery) and a Prometheus text file for the
// node exporter's textfile collector. Both are off unless quillmar.cfg asks
// for them, and then the run calls in at a few points: the settings, a
// successful reading, the start and the end of a sample, the end of the run.
// Nothing here writes to standard output, and no call waits for the network.
#ifndef QUILLMAR_PUBLISH_PUBLISH_H
#define QUILLMAR_PUBLISH_PUBLISH_H

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>

namespace quillmar::publish {

// What publishing is asked to do. The main module reads these from the
// lines of quillmar.cfg (its table of keywords) and hands them over with
// use_settings().
struct Settings {
  std::string mqtt_host;  // empty: nothing goes to a broker
  int mqtt_port = 0;
  std::string mqtt_prefix;
  std::string mqtt_user;  // empty: no login
  std::string mqtt_password_file;
  std::string mqtt_ca_file;  // empty: no TLS
  // MQTT_PLAINTEXT 1: a password without TLS on purpose, not warned of.
  bool mqtt_plaintext = false;
  // How long Home Assistant takes a state of a one-shot run for current;
  // 0: not set (a service says three sample intervals itself).
  int mqtt_expire_seconds = 0;
  std::string discovery_prefix;  // empty: Home Assistant's own, homeassistant
  std::string metrics_path;      // empty: no metrics file
  // Where a service serves the metrics over HTTP ("ADDRESS:PORT"); empty:
  // nowhere.
  std::string metrics_listen;
};
bool operator==(const Settings& a, const Settings& b);
inline bool operator!=(const Settings& a, const Settings& b) { return !(a == b); }

// The settings of the run, given before its first sample and again, before
// read_again(), when quillmar.cfg is read again. Until then nothing is set.
void use_settings(const Settings& settings);

// Why the broker would refuse every topic under `prefix`, in the words of a
// message; empty when it takes them.
std::string prefix_refusal(const std::string& prefix);

// The names that NAME lines give sensors, by ROM code (16 upper-case hex
// digits): the device's name in Home Assistant's discovery and a `name`
// label in the metrics. Given at the start of every run; replaces the last.
void name_sensors(const std::map<std::string, std::string>& names);

// The run. Before its first sample:
// The COM port (1 to 4) the sensors are on: its device's name names the bus
// in topics and labels (see bus_identity() in messages.h).
void use_port(int com_number);
// The run is a service that samples every `interval_seconds` until it is
// stopped: its discovery configs expire after three intervals, it says
// offline when it stops, it sends the configs again whenever Home Assistant
// announces itself online, and its metrics count the failed readings by
// cause and give each sample's duration.
void start_service(int interval_seconds);

void begin_sample(int64_t sample_start);
// `rom` is the sensor's 8-byte ROM code; the values are those just printed,
// from `scratchpad` (which tells the DS1825 from the MAX31850).
void reading(int16_t sensor, const uint8_t* rom, float celsius, long double fahrenheit, const uint8_t* scratchpad);
// Why a sensor gave no reading in this sample; counted by a service's
// metrics (a sensor without a reading and without a cause counts as
// "unknown").
enum class Failure { kNoAnswer, kCrc, kImplausible, kConversion, kSensorFault };
void reading_failed(int16_t sensor, Failure cause);
// How long the sample took, on the machine's clock; given before
// end_sample() in a service. The configs' expire_after stays at least three
// times the longest sample seen, and they go out again when it grows.
void sample_duration(double seconds);
// A service's word on whether a listed sensor is on its bus, after each
// sample and search: its own availability topic says online or offline
// (sent when that changes), and the metrics give it and when it was last
// seen.
void sensor_presence(const uint8_t* rom, bool present, int64_t last_seen);
// A sensor no longer listed (its line taken out of quillmar.cfg): its
// retained config, state and availability are cleared from the broker and
// its series leave the metrics.
void retire_sensor(const uint8_t* rom);
// The sensors the sample asked for: every one of the list, and/or the one
// numbered `one_sensor` (-1: none). Those without a reading failed.
void end_sample(const uint8_t* roms, int16_t count, bool all_sensors, int16_t one_sensor);
// quillmar.cfg was read again (a service's reload): what was started with
// the old settings ends as end_run() ends it, and the next sample publishes
// by the new ones, announcing every sensor again. The port and the service
// stay as they were told.
void read_again();
// Publishes what is still waiting (a service then says it is offline) and
// lets go of the broker, within a bounded time; the run's port and service
// are forgotten. Harmless where nothing was published.
void end_run();

}  // namespace quillmar::publish

#endif
