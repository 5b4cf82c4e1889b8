// The run's side of publishing: which settings start what, and what each
// call of the run hands on.
#include "publish/publish.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "keyword_names.h"
#include "pc/pc.h"
#include "publish/messages.h"
#include "publish/metrics.h"
#include "publish/metrics_server.h"
#include "publish/mqtt_link.h"
#include "sensor_list.h"

namespace quillmar::publish {

namespace {

// As the run last gave them.
Settings settings;

// What the run said of itself before its first sample.
struct Mode {
  int com_number = 1;
  int service_interval = 0;  // seconds; 0: a one-shot run
  double longest_sample = 0;  // seconds, of the service's samples so far
};
Mode mode;

// What one run has started; made on the first call that needs it.
struct Run {
  std::string bus;
  std::unique_ptr<MqttLink> mqtt;
  std::unique_ptr<MetricsFile> metrics;
  std::unique_ptr<MetricsServer> metrics_server;  // METRICS_LISTEN, in a service
  std::set<std::string> announced;       // ROM codes whose discovery config is out
  std::set<int16_t> read_now;            // sensors read in the current sample
  std::map<int16_t, Failure> failed_now;  // why the others failed, where said
  int expire_after = 0;                   // of the discovery configs, seconds; 0: none
  std::map<std::string, bool> presence;   // by ROM code, what a service last said
  int64_t sample_start = 0;
  double sample_seconds = 0;
};
std::optional<Run> run;

const char* cause_label(Failure cause) {
  switch (cause) {
    case Failure::kNoAnswer:
      return "no_answer";
    case Failure::kCrc:
      return "crc";
    case Failure::kImplausible:
      return "implausible";
    case Failure::kConversion:
      return "conversion";
    case Failure::kSensorFault:
      return "sensor_fault";
  }
  return "unknown";
}

// The device of COM n, as the platform opens it: the kernel bus master's
// folder (w1: alone names the first), QUILLMAR_COMn, else the n-th serial
// device of the host.
std::string port_device(int com_number) {
  const std::string w1_folder = pc::kernel_w1_folder(com_number);
  if (!w1_folder.empty()) return w1_folder;
  const std::string variable = "QUILLMAR_COM" + std::to_string(com_number);
  const char* named = getenv(variable.c_str());
  if (named != nullptr && *named != '\0') return named;
  return "/dev/ttyS" + std::to_string(com_number - 1);
}

// A password that others may read is no longer a secret; the run still uses
// it, since refusing would only stop the readings reaching the broker. What
// is no file holds no password, and the link says so.
void warn_if_readable(const std::string& path) {
  struct stat file;
  if (stat(path.c_str(), &file) == 0 && S_ISREG(file.st_mode) && (file.st_mode & (S_IRGRP | S_IROTH)) != 0) {
    fprintf(stderr, "quillmar: MQTT password file %s can be read by other users; chmod 600 %s\n", path.c_str(),
            path.c_str());
  }
}

std::string discovery_prefix() {
  return settings.discovery_prefix.empty() ? kDefaultDiscoveryPrefix : settings.discovery_prefix;
}

// Three intervals of a service, or three of its longest samples where a
// sample takes longer than the interval (the next state comes only after
// it): one late or failed sample does not make the sensor unavailable, a
// stopped one soon does.
int expire_after() {
  if (mode.service_interval > 0) {
    const int longest = static_cast<int>(std::ceil(mode.longest_sample));
    return 3 * std::max(mode.service_interval, longest);
  }
  return settings.mqtt_expire_seconds;
}

// Said once a process: a run that is no service serves nothing.
bool listen_ignored_said = false;

void start_metrics_server(Run& current) {
  if (mode.service_interval <= 0) {
    if (!listen_ignored_said) {
      fprintf(stderr, "quillmar: %s in quillmar.cfg is ignored: only a service (%s 1) serves its metrics\n",
              keyword::kMetricsListen, keyword::kService);
    }
    listen_ignored_said = true;
    return;
  }
  net::ListenAddress address;
  std::string error;
  net::parse_listen_address(settings.metrics_listen, kDefaultMetricsPort, &address, &error);
  current.metrics_server = MetricsServer::start(address, &error);
  if (current.metrics_server == nullptr) {
    fprintf(stderr, "quillmar: %s %s cannot listen: %s; the service goes on without it\n", keyword::kMetricsListen,
            settings.metrics_listen.c_str(), error.c_str());
  } else {
    fprintf(stderr, "quillmar: %s: metrics at http://%s/metrics\n", keyword::kMetricsListen,
            settings.metrics_listen.c_str());
  }
}

Run& this_run() {
  if (run) return *run;
  run.emplace();
  run->bus = bus_identity(port_device(mode.com_number));
  run->expire_after = expire_after();
  if (!settings.mqtt_host.empty()) {
    if (!settings.mqtt_user.empty()) warn_if_readable(settings.mqtt_password_file);
    MqttTarget target;
    target.host = settings.mqtt_host;
    target.port = settings.mqtt_port;
    target.status_topic = status_topic(settings.mqtt_prefix, run->bus);
    target.user = settings.mqtt_user;
    target.password_file = settings.mqtt_password_file;
    target.ca_file = settings.mqtt_ca_file;
    target.plaintext_chosen = settings.mqtt_plaintext;
    if (mode.service_interval > 0) {
      target.offline_at_end = true;
      target.birth_topic = discovery_prefix() + "/status";
    }
    run->mqtt = std::make_unique<MqttLink>(target);
  }
  if (!settings.metrics_path.empty() || !settings.metrics_listen.empty()) {
    run->metrics = std::make_unique<MetricsFile>(settings.metrics_path, run->bus);
    if (mode.service_interval > 0) run->metrics->count_failures();
  }
  if (!settings.metrics_listen.empty()) start_metrics_server(*run);
  return *run;
}

bool publishing() {
  return !settings.mqtt_host.empty() || !settings.metrics_path.empty() || !settings.metrics_listen.empty();
}


}  // namespace

void use_settings(const Settings& given) { settings = given; }

void use_port(int com_number) { mode.com_number = com_number; }

void start_service(int interval_seconds) { mode.service_interval = interval_seconds > 0 ? interval_seconds : 1; }

void begin_sample(int64_t sample_start) {
  if (!publishing()) return;
  Run& current = this_run();
  current.sample_start = sample_start;
  current.read_now.clear();
  current.failed_now.clear();
  current.sample_seconds = 0;
  if (current.mqtt) current.mqtt->wake();
}

void reading(int16_t sensor, const uint8_t* rom, float celsius, long double fahrenheit, const uint8_t* scratchpad) {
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
      Discovery sensor;
      sensor.prefix = settings.mqtt_prefix;
      sensor.bus = current.bus;
      sensor.rom = one.rom;
      sensor.model = family_model(rom[0], scratchpad);
      sensor.expire_after = current.expire_after;
      sensor.own_availability = mode.service_interval > 0;
      current.mqtt->announce(discovery_topic(discovery_prefix(), one.rom), discovery_payload(sensor));
      // It has just read, so it is there, whatever the service said before.
      if (sensor.own_availability) {
        current.presence[one.rom] = true;
        current.mqtt->announce(availability_topic(settings.mqtt_prefix, one.rom), "online");
      }
    }
    current.mqtt->put(state_topic(settings.mqtt_prefix, one.rom), state_payload(one));
  }
}

void reading_failed(int16_t sensor, Failure cause) {
  if (!publishing()) return;
  this_run().failed_now[sensor] = cause;
}

void sample_duration(double seconds) {
  if (!publishing()) return;
  Run& current = this_run();
  current.sample_seconds = seconds;
  if (seconds <= mode.longest_sample) return;
  mode.longest_sample = seconds;
  const int longer = expire_after();
  if (longer <= current.expire_after) return;
  // Every config goes out again with it, at its sensor's next reading.
  current.expire_after = longer;
  current.announced.clear();
}

void sensor_presence(const uint8_t* rom, bool present, int64_t last_seen) {
  if (!publishing()) return;
  Run& current = this_run();
  const std::string code = rom_hex(rom);
  if (current.metrics) current.metrics->presence(code, present, last_seen);
  if (!current.mqtt) return;
  const auto said = current.presence.find(code);
  if (said != current.presence.end() && said->second == present) return;
  current.presence[code] = present;
  // Before its config is out, what it would say is said with the config.
  if (current.announced.count(code) == 0 && present) return;
  current.mqtt->announce(availability_topic(settings.mqtt_prefix, code), present ? "online" : "offline");
}

void retire_sensor(const uint8_t* rom) {
  if (!publishing()) return;
  Run& current = this_run();
  const std::string code = rom_hex(rom);
  if (current.metrics) current.metrics->forget(code);
  current.announced.erase(code);
  current.presence.erase(code);
  if (!current.mqtt) return;
  current.mqtt->withdraw(discovery_topic(discovery_prefix(), code));
  current.mqtt->withdraw(availability_topic(settings.mqtt_prefix, code));
  current.mqtt->put(state_topic(settings.mqtt_prefix, code), "");
}

void end_sample(const uint8_t* roms, int16_t count, bool all_sensors, int16_t one_sensor) {
  if (!publishing() || !run) return;
  if (!run->metrics) return;
  bool asked = false;
  for (int16_t sensor = 0; sensor < count && roms != nullptr; ++sensor) {
    if (!all_sensors && sensor != one_sensor) continue;
    asked = true;
    if (run->read_now.count(sensor) != 0) continue;
    const auto said = run->failed_now.find(sensor);
    run->metrics->failed(rom_hex(roms + kRomSize * sensor),
                         said != run->failed_now.end() ? cause_label(said->second) : "unknown");
  }
  // A sample that read nothing (-i alone) is no measurement.
  if (!asked) return;
  run->metrics->write(run->sample_start, run->sample_seconds);
  if (run->metrics_server) run->metrics_server->serve(run->metrics->text(run->sample_start, run->sample_seconds));
}

void read_again() {
  if (!run) return;
  if (run->mqtt) run->mqtt->finish();
  run.reset();
}

void end_run() {
  read_again();
  mode = Mode();
}

}  // namespace quillmar::publish
