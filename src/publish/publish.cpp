// The run's side of publishing: which settings start what, and what each
// call of the run hands on.
#include "publish/publish.h"

#include <sys/stat.h>

#include <memory>
#include <optional>
#include <set>

#include "pc/pc.h"
#include "publish/messages.h"
#include "publish/metrics.h"
#include "publish/mqtt_link.h"
#include "sensor_list.h"

namespace quillmar::publish {

namespace {

// What one run has started; made on the first call that needs it.
struct Run {
  std::unique_ptr<MqttLink> mqtt;
  std::unique_ptr<MetricsFile> metrics;
  std::set<std::string> announced;  // ROM codes whose discovery config is out
  std::set<int16_t> read_now;       // sensors read in the current sample
  int64_t sample_start = 0;
};
std::optional<Run> run;

// A password that others may read is no longer a secret; the run still uses
// it, since refusing would only stop the readings reaching the broker.
void warn_if_readable(const std::string& path) {
  struct stat file;
  if (stat(path.c_str(), &file) == 0 && (file.st_mode & (S_IRGRP | S_IROTH)) != 0) {
    fprintf(stderr, "quillmar: MQTT password file %s can be read by other users; chmod 600 %s\n", path.c_str(),
            path.c_str());
  }
}

Run& this_run() {
  if (run) return *run;
  run.emplace();
  if (!settings.mqtt_host.empty()) {
    if (!settings.mqtt_user.empty()) warn_if_readable(settings.mqtt_password_file);
    run->mqtt = std::make_unique<MqttLink>(MqttTarget{settings.mqtt_host, settings.mqtt_port, settings.mqtt_prefix,
                                                      settings.mqtt_user, settings.mqtt_password_file,
                                                      settings.mqtt_ca_file});
  }
  if (!settings.metrics_path.empty()) run->metrics = std::make_unique<MetricsFile>(settings.metrics_path);
  return *run;
}

bool publishing() { return !settings.mqtt_host.empty() || !settings.metrics_path.empty(); }

}  // namespace

void begin_sample(int64_t sample_start) {
  if (!publishing()) return;
  Run& current = this_run();
  current.sample_start = sample_start;
  current.read_now.clear();
  if (current.mqtt) current.mqtt->wake();
}

void reading(int16_t sensor, const uint8_t* rom, float celsius, long double fahrenheit) {
  if (!publishing()) return;
  Run& current = this_run();
  Reading one;
  one.sensor = sensor;
  one.rom = rom_hex(rom);
  one.celsius = value_text(celsius);
  one.fahrenheit = value_text(fahrenheit);
  one.time = pc::time_seconds();
  current.read_now.insert(sensor);
  if (current.metrics) current.metrics->reading(one);
  if (current.mqtt) {
    // Home Assistant learns of a sensor before its first state.
    if (current.announced.insert(one.rom).second) {
      current.mqtt->announce(discovery_topic(one.rom), discovery_payload(settings.mqtt_prefix, one.rom, rom[0]));
    }
    current.mqtt->put(state_topic(settings.mqtt_prefix, one.rom), state_payload(one));
  }
}

void end_sample(const uint8_t* roms, int16_t count, bool all_sensors, int16_t one_sensor) {
  if (!publishing() || !run) return;
  if (!run->metrics) return;
  bool asked = false;
  for (int16_t sensor = 0; sensor < count && roms != nullptr; ++sensor) {
    if (!all_sensors && sensor != one_sensor) continue;
    asked = true;
    if (run->read_now.count(sensor) == 0) run->metrics->failed(sensor, rom_hex(roms + kRomSize * sensor));
  }
  // A sample that read nothing (-i alone) is no measurement.
  if (asked) run->metrics->write(run->sample_start);
}

void end_run() {
  if (!run) return;
  if (run->mqtt) run->mqtt->finish();
  run.reset();
}

}  // namespace quillmar::publish
