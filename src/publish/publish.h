// Readings to the systems that gather them from many machines: an MQTT
// broker (with Home Assistant discovery) and a Prometheus text file for the
// node exporter's textfile collector. Both are off unless quillmar.cfg asks
// for them, and then the run calls in at a few points: a setting line, a
// successful reading, the start and the end of a sample, the end of the run.
// Nothing here writes to standard output, and no call waits for the network.
#ifndef QUILLMAR_PUBLISH_PUBLISH_H
#define QUILLMAR_PUBLISH_PUBLISH_H

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>

namespace quillmar::publish {

// The lines of quillmar.cfg, each set when its line was read:
//   MQTT HOST PORT PREFIX, MQTT_AUTH USER PASSWORD_FILE, MQTT_TLS CA_FILE,
//   METRICS PATH.
struct Settings {
  std::string mqtt_host;  // empty: nothing goes to a broker
  int mqtt_port = 0;
  std::string mqtt_prefix;
  std::string mqtt_user;  // empty: no login
  std::string mqtt_password_file;
  std::string mqtt_ca_file;  // empty: no TLS
  std::string metrics_path;  // empty: no metrics file
};
extern Settings settings;

void reset_settings();

// One line of quillmar.cfg that began with `keyword`; `save` is the
// strtok_r position behind it. False for a keyword that is not one of these
// or a line that lacks what its keyword needs: either is a broken line.
bool read_setting(const char* keyword, char** save);

// The lines of the settings that are set, none otherwise. False when a
// write failed.
bool write_settings(FILE* file);

// The names that NAME lines give sensors, by ROM code (16 upper-case hex
// digits): the device's name in Home Assistant's discovery and a `name`
// label in the metrics. Given at the start of every run; replaces the last.
void name_sensors(const std::map<std::string, std::string>& names);

// The run.
void begin_sample(int64_t sample_start);
// `rom` is the sensor's 8-byte ROM code; the values are those just printed.
void reading(int16_t sensor, const uint8_t* rom, float celsius, long double fahrenheit);
// The sensors the sample asked for: every one of the list, and/or the one
// numbered `one_sensor` (-1: none). Those without a reading failed.
void end_sample(const uint8_t* roms, int16_t count, bool all_sensors, int16_t one_sensor);
// Publishes what is still waiting, says the run is offline, and lets go of
// the broker, within a bounded time.
void end_run();

}  // namespace quillmar::publish

#endif
