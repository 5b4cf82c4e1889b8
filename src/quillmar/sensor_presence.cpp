/*
 * Keeps one record per ROM code and turns the outcomes of samples and searches into a verdict of
 * gone or back. Only a sample changes the verdict: a search that misses a sensor just leaves a
 * mark, which the next sample that asks the sensor weighs. The queries at the end answer from the
 * same records, and both feeding calls do nothing until watch_presence has run.
 */
#include "sensor_presence.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "pc/pc.h"
#include "publish/publish.h"
#include "sensor_setup.h"
#include "per_sensor.h"

namespace quillmar {

namespace {

// Found by ROM code, not by number, so a record still fits its sensor when the list is renumbered.
// A new record counts as present.
struct Presence {
  uint8_t rom[kRomSize];
  bool absent = false;
  bool came_back = false;      // since take_comeback last asked
  int64_t last_seen = 0;       // 0: not in this run
  int64_t failing_since = -1;  // start of the first of the failed samples in a row
  int64_t gone_at = 0;         // when it was found gone
  int64_t missed_at = -1;      // a search that ran to its end did not find it, then
};

bool watching = false;
int64_t bound = 0;
std::vector<Presence> sensors;

Presence& presence_of(const uint8_t* rom) { return record_for(sensors, rom); }

std::string local_text(int64_t seconds) {
  const std::tm local = pc::local_time(seconds);
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

// "3 h 5 min", "40 s": how long a sensor was away.
std::string span_text(int64_t seconds) {
  if (seconds < 60) return std::to_string(seconds) + " s";
  const int64_t minutes = seconds / 60;
  if (minutes < 60) return std::to_string(minutes) + " min";
  const int64_t hours = minutes / 60;
  // Days start at 48 h, so "1 days" never appears: 172800 s gives "2 days 0 h". Remainders are
  // cut, not rounded.
  if (hours < 48) return std::to_string(hours) + " h " + std::to_string(minutes % 60) + " min";
  return std::to_string(hours / 24) + " days " + std::to_string(hours % 24) + " h";
}

void gone(int16_t sensor, Presence& one, int64_t now, const std::string& why) {
  one.absent = true;
  one.gone_at = now;
  fprintf(stderr, "quillmar: %s is gone: %s; it keeps its number, and its readings fail until it is back\n",
          sensor_known_as(sensor, one.rom).c_str(), why.c_str());
}

// A search (by_reading false) only moves last_seen: a sensor that answers searches but fails its
// readings still runs towards the bound, and one found gone stays gone until it reads.
void seen(int16_t sensor, Presence& one, int64_t now, bool by_reading) {
  one.last_seen = now;
  if (!by_reading) return;
  one.failing_since = -1;
  one.missed_at = -1;
  if (!one.absent) return;
  one.absent = false;
  one.came_back = true;
  fprintf(stderr, "quillmar: %s is back, %s after it was found gone\n", sensor_known_as(sensor, one.rom).c_str(),
          span_text(now - one.gone_at).c_str());
}

}  // namespace

// Keeps records that are already there; forget_presence is what empties them.
void watch_presence(int64_t bound_seconds) {
  watching = true;
  bound = bound_seconds;
}

void forget_presence() {
  watching = false;
  bound = 0;
  sensors.clear();
}

void presence_after_sample(const _roms* rom_list, const std::vector<int16_t>& asked, const std::set<int16_t>& read,
                           int64_t sample_start, int64_t now) {
  if (!watching || rom_list->roms == nullptr) return;
  for (const int16_t sensor : asked) {
    if (sensor < 0 || sensor >= rom_list->max) continue;
    Presence& one = presence_of(rom_of(rom_list, sensor));
    if (read.count(sensor) != 0) {
      seen(sensor, one, now, true);
    } else {
      // Only the first failure sets the start, so the span covers the whole row. With a bound of
      // 60, failures from a sample started at 1000 make the sensor gone in the first failed sample
      // judged at 1060 or later.
      if (one.failing_since < 0) one.failing_since = sample_start;
      // One failed reading is enough after a miss, without waiting for the bound. Testing absent
      // in both branches keeps the message to one per absence.
      if (!one.absent && one.missed_at >= 0) {
        gone(sensor, one, now, "the search at " + local_text(one.missed_at) +
                                   " did not find it, and its reading after it failed");
      } else if (!one.absent && now - one.failing_since >= bound) {
        gone(sensor, one, now, "its readings have failed since " + local_text(one.failing_since) + " (" +
                              span_text(now - one.failing_since) + ")");
      }
    }
    publish::sensor_presence(one.rom, !one.absent, one.last_seen);
  }
}

void presence_after_search(const _roms* rom_list, const std::vector<uint8_t>& found, bool complete, int64_t now) {
  if (!watching || rom_list->roms == nullptr) return;
  for (int16_t sensor = 0; sensor < rom_list->max; ++sensor) {
    Presence& one = presence_of(rom_of(rom_list, sensor));
    bool is_found = false;
    // Steps by whole codes; an incomplete code at the end is ignored.
    for (size_t at = 0; at + kRomSize <= found.size() && !is_found; at += kRomSize)
      is_found = memcmp(found.data() + at, one.rom, kRomSize) == 0;
    if (is_found) {
      seen(sensor, one, now, false);
      // seen leaves the mark alone for a search, so it is cleared here; otherwise an old miss
      // would still condemn the sensor at its next failed reading.
      one.missed_at = -1;
    } else if (complete && !one.absent && one.missed_at < 0) {
      // Noise on a long bus can flip the search off a branch that still
      // has devices, and such a search ends as if it were whole: it takes
      // the sensor's next reading failing too.
      one.missed_at = now;
    }
    publish::sensor_presence(one.rom, !one.absent, one.last_seen);
  }
}

// A sensor without a record, as in an unwatched run, is not absent.
bool sensor_absent(const uint8_t* rom) {
  const Presence* one = record_of(sensors, rom);
  return one != nullptr && one->absent;
}

bool sensor_in_doubt(const uint8_t* rom) {
  const Presence* one = record_of(sensors, rom);
  return one != nullptr && (one->absent || one->failing_since >= 0 || one->missed_at >= 0);
}

// Asking clears the flag, so a second caller would get false for the same return.
bool take_comeback(const uint8_t* rom) {
  Presence* one = record_of(sensors, rom);
  if (one == nullptr) return false;
  const bool came_back = one->came_back;
  one->came_back = false;
  return came_back;
}

void forget_sensor_presence(const uint8_t* rom) {
  for (auto at = sensors.begin(); at != sensors.end(); ++at) {
    if (memcmp(at->rom, rom, kRomSize) == 0) {
      // The erase invalidates the iterator, hence the return at once.
      sensors.erase(at);
      return;
    }
  }
}

}  // namespace quillmar
