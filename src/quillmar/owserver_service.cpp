/*
 * Gathers a sample's readings and failures by list place, folds them into a lasting table of
 * sensors keyed by ROM code, and hands the server a snapshot of the listed ones. Between samples
 * it takes a waiting client's job, reads one sensor or the whole bus with standard output
 * silenced, publishes the result and reports the job done. Such a reading comes back through
 * quiet_reading, not through the sample's maps. Both paths meet in the shared `serving` object.
 */
#include "owserver_service.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "bus_conversion.h"
#include "ds1820.h"
#include "ds1820_reading.h"
#include "keyword_names.h"
#include "net/listen_address.h"
#include "owserver/server.h"
#include "sensor_presence.h"
#include "sensor_setup.h"
#include "twelve_bit.h"

namespace quillmar {

QuietReading quiet_reading;

namespace {

// What the service has started and learned.
struct Serving {
  std::unique_ptr<owserver::Server> server;
  std::string listening_on;  // the address the server was started on
  bool failed_to_start = false;  // said; tried again only after a reload
  // Entries stay when a sensor leaves the list; snapshot_of picks out the listed ones.
  std::map<std::string, owserver::Sensor> sensors;  // by ROM code bytes
  std::set<std::string> power_asked;
  // The sample's outcomes by the sensor's place in the list.
  std::map<int16_t, owserver::Sensor> read_now;
  std::map<int16_t, publish::Failure> failed_now;
};
Serving serving;
// Kept outside Serving, so stop_owserver does not clear it.
bool ignored_said = false;

// The length is given, so a zero byte in the code does not cut the key short.
std::string key_of(const uint8_t* rom) { return std::string(reinterpret_cast<const char*>(rom), kRomSize); }

// The messages of a reading that a client asked for go nowhere: standard
// output carries the samples alone.
class StandardOutputSilenced {
 public:
  StandardOutputSilenced() {
    // Text still buffered from before must go out first, or a later flush would send it to
    // /dev/null.
    fflush(stdout);
    saved_ = dup(STDOUT_FILENO);
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    // Without a saved descriptor the output could not be put back, so it is then left as it is.
    if (saved_ >= 0 && null >= 0) dup2(null, STDOUT_FILENO);
    if (null >= 0) close(null);
  }
  ~StandardOutputSilenced() {
    // Flushed while still on /dev/null; otherwise the reading's buffered messages would appear
    // once the output is back.
    fflush(stdout);
    if (saved_ >= 0) {
      dup2(saved_, STDOUT_FILENO);
      close(saved_);
    }
  }
  // A copy would restore and close the same saved descriptor a second time.
  StandardOutputSilenced(const StandardOutputSilenced&) = delete;
  StandardOutputSilenced& operator=(const StandardOutputSilenced&) = delete;

 private:
  int saved_ = -1;
};

owserver::Sensor& served_sensor(const uint8_t* rom) {
  owserver::Sensor& sensor = serving.sensors[key_of(rom)];
  memcpy(sensor.rom, rom, kRomSize);
  // Worked out anew at each call, so a changed setting reaches the next snapshot.
  sensor.offset = with_offset(rom, 0.0f);
  return sensor;
}

// After a failed reading only has_reading changes: the older value and scratchpad stay in the
// record.
void take_quiet_reading(owserver::Sensor& sensor) {
  sensor.has_reading = quiet_reading.read;
  if (quiet_reading.read) {
    sensor.celsius = quiet_reading.celsius;
    memcpy(sensor.scratch, quiet_reading.scratch, kScratchpadSize);
  }
}

owserver::Snapshot snapshot_of(const _roms* rom_list) {
  owserver::Snapshot snapshot;
  for (int16_t i = 0; i < rom_list->max && rom_list->roms != nullptr; ++i) {
    snapshot.sensors.push_back(served_sensor(rom_of(rom_list, i)));
  }
  return snapshot;
}

void start_server(const _roms* rom_list) {
  std::string error;
  net::ListenAddress address;
  net::parse_listen_address(settings.owserver, 0, &address, &error);
  serving.server = owserver::Server::start(address, snapshot_of(rom_list), &error);
  serving.listening_on = settings.owserver;
  if (serving.server == nullptr) {
    serving.failed_to_start = true;
    fprintf(stderr, "quillmar: %s %s cannot listen: %s; the service goes on without it\n", keyword::kOwserver,
            serving.listening_on.c_str(), error.c_str());
    return;
  }
  fprintf(stderr, "quillmar: %s: owserver protocol on %s, read-only\n", keyword::kOwserver,
          serving.listening_on.c_str());
}

// Read Power Supply of each sensor not asked yet, once: the tree's power.
void learn_power(int16_t fd, _roms* rom_list) {
  for (int16_t i = 0; i < rom_list->max && rom_list->roms != nullptr; ++i) {
    const uint8_t* rom = rom_of(rom_list, i);
    // The code is entered before the question is put, so a sensor whose answer fails is not asked
    // again until stop_owserver empties the set.
    if (!serving.power_asked.insert(key_of(rom)).second) continue;
    StandardOutputSilenced silenced;
    MatchROM(fd, fail_time, rom_list, i);
    const int16_t power = ReadPWR(fd, fail_time);
    // A negative result is no answer and leaves `power` as it was.
    if (power >= 0) served_sensor(rom).power = power > 0 ? 1 : 0;
  }
}

// A reading of the listed sensor `sensor` for a client alone.
bool read_quietly(int16_t fd, _roms* rom_list, int16_t sensor) {
  // Starting from an empty record keeps the previous sensor's value from passing as this one's
  // when the reader fails.
  quiet_reading = QuietReading();
  quiet_reading.active = true;
  {
    StandardOutputSilenced silenced;
    if (twelve_bit_family(rom_of(rom_list, sensor)[0])) {
      read_twelve_bit(fd, rom_list, sensor, 0);
    } else {
      read_ds1820(fd, rom_list, sensor, 0);
    }
  }
  // Left on, it would draw the next sample's readings in here, away from the outputs.
  quiet_reading.active = false;
  take_quiet_reading(served_sensor(rom_of(rom_list, sensor)));
  return quiet_reading.read;
}

// Every sensor after one conversion of the whole bus; where the bus cannot
// convert at once, one after the other.
bool convert_quietly(int16_t fd, _roms* rom_list) {
  BusConversion conversion;
  bool converted;
  {
    StandardOutputSilenced silenced;
    converted = rom_list->max > 0 && convert_bus(fd, rom_list, conversion);
  }
  bool any = false;
  for (int16_t sensor = 0; sensor < rom_list->max; ++sensor) {
    if (!converted) {
      // The call stands before `|| any` because a success would otherwise short-circuit it: with
      // three sensors and the first one read, the other two would be skipped.
      any = read_quietly(fd, rom_list, sensor) || any;
      continue;
    }
    quiet_reading = QuietReading();
    quiet_reading.active = true;
    {
      StandardOutputSilenced silenced;
      report_converted(fd, rom_list, sensor, conversion, 0);
    }
    quiet_reading.active = false;
    take_quiet_reading(served_sensor(rom_of(rom_list, sensor)));
    any = any || quiet_reading.read;
  }
  return any;
}

// A place is looked up by code for each job; -1, when the sensor is not listed, makes the job
// fail.
int16_t listed_place(const _roms* rom_list, const uint8_t* rom) {
  for (int16_t i = 0; i < rom_list->max && rom_list->roms != nullptr; ++i)
    if (memcmp(rom_of(rom_list, i), rom, kRomSize) == 0) return i;
  return -1;
}

}  // namespace

void forget_owserver_facts() { ignored_said = false; }

void note_owserver_ignored() {
  if (settings.owserver.empty() || ignored_said) return;
  ignored_said = true;
  fprintf(stderr, "quillmar: %s in quillmar.cfg is ignored: only a service (%s 1) serves its readings\n",
          keyword::kOwserver, keyword::kService);
}

// The last outcome of a place wins: each of these two functions erases the other's entry, so a
// sensor that fails and is then read stands in read_now alone.
void served_reading(int16_t sensor, const uint8_t* rom, float celsius, const uint8_t* scratch) {
  if (settings.owserver.empty()) return;
  owserver::Sensor& now = serving.read_now[sensor];
  memcpy(now.rom, rom, kRomSize);
  now.celsius = celsius;
  memcpy(now.scratch, scratch, kScratchpadSize);
  serving.failed_now.erase(sensor);
}

void served_failure(int16_t sensor, publish::Failure cause) {
  if (settings.owserver.empty()) return;
  serving.failed_now[sensor] = cause;
  serving.read_now.erase(sensor);
}

void owserver_sample_done(int16_t fd, _roms* rom_list) {
  if (settings.owserver.empty()) return;
  for (const auto& [place, read] : serving.read_now) {
    // The list may have changed since the reading was noted: a place past its end, or one now
    // holding another code, is passed over, so that no value lands under the wrong sensor.
    if (place >= rom_list->max || memcmp(rom_of(rom_list, place), read.rom, kRomSize) != 0) continue;
    owserver::Sensor& sensor = served_sensor(read.rom);
    sensor.has_reading = true;
    sensor.celsius = read.celsius;
    memcpy(sensor.scratch, read.scratch, kScratchpadSize);
  }
  for (const auto& [place, cause] : serving.failed_now) {
    (void)cause;
    if (place < 0 || place >= rom_list->max) continue;
    served_sensor(rom_of(rom_list, place)).has_reading = false;
  }
  // Gone as the service judges it (sensor_presence.h): left out of the tree.
  for (int16_t i = 0; i < rom_list->max && rom_list->roms != nullptr; ++i) {
    served_sensor(rom_of(rom_list, i)).absent = sensor_absent(rom_of(rom_list, i));
  }
  // Cleared ahead of the return below, so that outcomes do not carry over into the next sample
  // even when no server runs.
  serving.read_now.clear();
  serving.failed_now.clear();
  if (serving.server == nullptr && serving.failed_to_start) return;
  // Before the server starts, so that its first answers know the power.
  learn_power(fd, rom_list);
  if (serving.server == nullptr) {
    start_server(rom_list);
  } else {
    serving.server->publish(snapshot_of(rom_list));
  }
}

int owserver_work_fd() { return serving.server != nullptr ? serving.server->work_fd() : -1; }

bool serve_one_fresh_reading(int16_t fd, _roms* rom_list) {
  owserver::FreshJob job;
  if (serving.server == nullptr || !serving.server->take_job(&job)) return false;
  bool ok = false;
  if (job.kind == owserver::FreshJob::kBus) {
    ok = convert_quietly(fd, rom_list);
  } else {
    const int16_t sensor = listed_place(rom_list, job.rom);
    ok = sensor >= 0 && read_quietly(fd, rom_list, sensor);
  }
  // Published before job_done, so that the new reading is already in the server's snapshot when
  // the job is reported finished.
  serving.server->publish(snapshot_of(rom_list));
  serving.server->job_done(job.id, ok);
  return true;
}

// Dropping the server and the failure mark makes the next owserver_sample_done start one on the
// new address, or none if the setting is now empty. The sensor table and the power answers are
// kept.
void owserver_reloaded() {
  if (serving.server != nullptr && settings.owserver == serving.listening_on) return;
  serving.server.reset();
  serving.failed_to_start = false;
}

void stop_owserver() {
  serving.server.reset();
  // What was learned goes too: a later service asks each sensor's power again.
  serving = Serving();
}

}  // namespace quillmar
