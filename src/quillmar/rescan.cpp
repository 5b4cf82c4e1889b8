#include "rescan.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "config_edit.h"
#include "ds1820.h"
#include "keep_numbers.h"
#include "keyword_names.h"
#include "quillmar.h"
#include "sensor_presence.h"
#include "sensor_setup.h"

namespace quillmar {

namespace {

int64_t next_rescan = -1;
bool failure_said = false;  // since the last search that worked

bool listed(const _roms* rom_list, const uint8_t* rom) {
  for (int16_t sensor = 0; rom_list->roms != nullptr && sensor < rom_list->max; ++sensor)
    if (memcmp(rom_of(rom_list, sensor), rom, kRomSize) == 0) return true;
  return false;
}

// The list with `codes` appended; false where the memory for it cannot be
// had, the list then as it was.
bool append_codes(_roms* rom_list, const std::vector<uint8_t>& codes) {
  std::vector<uint8_t> all = codes_of(rom_list);
  all.insert(all.end(), codes.begin(), codes.end());
  if (all.size() / kRomSize > INT16_MAX) return false;
  uint8_t* block = static_cast<uint8_t*>(malloc(all.size()));
  if (block == nullptr) return false;
  memcpy(block, all.data(), all.size());
  release_list(rom_list);
  rom_list->roms = block;
  rom_list->max = static_cast<int16_t>(all.size() / kRomSize);
  return true;
}

// The new sensors' lines go into the file as it is on the disk now, never
// from what the run holds in memory; a file changed behind the run's back
// is the user's, and is left as it is. True once the file lists them.
bool add_to_config(const char* fname, const _roms* rom_list, int16_t first_new) {
  std::string bytes;
  std::string why;
  const bool one = rom_list->max - first_new == 1;
  const std::string lines = std::string(one ? "the new sensor's " : "the new sensors' ") + keyword::kRom +
                            (one ? " line" : " lines");
  // The run's list is not the file's where the reading stopped at a broken
  // line: numbers added to it could clash with the lines behind it.
  const ConfigFault& fault = config_fault();
  if (fault.broken()) {
    fprintf(stderr, "quillmar: %s %s, so the run's list is not the file's; it is left as it is, without %s: the run "
            "reads and publishes %s all the same\n", fault.where.c_str(), fault.why.c_str(),
            lines.c_str(), one ? "it" : "them");
    return false;
  }
  if (!config_unchanged_since_read(fname, &bytes, &why)) {
    fprintf(stderr, "quillmar: %s; it is left as it is, without %s: the run reads and publishes %s all the same\n",
            why.c_str(), lines.c_str(), one ? "it" : "them");
    return false;
  }
  const std::string text = with_sensors_added(bytes, rom_list, first_new);
  if (!replace_config(fname, text, &why)) {
    fprintf(stderr, "quillmar: %s cannot take %s: %s; the run reads and publishes %s all the same\n", fname,
            lines.c_str(), why.c_str(), one ? "it" : "them");
    return false;
  }
  note_config_bytes(fname, text, true, true);
  return true;
}

}  // namespace

void forget_rescan_facts() {
  next_rescan = -1;
  failure_said = false;
}

// Where RESCAN is 0, the default interval.
int64_t absence_bound() { return settings.rescan_seconds > 0 ? settings.rescan_seconds : Settings().rescan_seconds; }

void start_rescans(int64_t now) {
  next_rescan = settings.rescan_seconds > 0 ? now + settings.rescan_seconds : -1;
}

void rescan_if_due(int16_t fd, _roms* rom_list, const char* fname, int64_t now) {
  const int32_t interval = settings.rescan_seconds;
  if (interval <= 0 || next_rescan < 0 || now < next_rescan) return;
  // On a grid from the start, so that the searches keep their interval
  // whatever the samples take; after a long stall the grid starts anew.
  next_rescan += interval;
  if (next_rescan <= now) next_rescan = now + interval;

  _roms found = {nullptr, 0};
  int16_t passed_over[kMaxFamilies];
  const bool complete =
      SearchFamilies(fd, fail_time, &found, settings.families, settings.family_count, passed_over) >= 0;
  const std::vector<uint8_t> codes = codes_of(&found);
  release_list(&found);
  if (!complete && !failure_said) {
    fprintf(stderr, "quillmar: the search for sensors that came or went failed; it is tried again in %d s\n",
            interval);
  }
  failure_said = !complete;

  // What a search found before it failed has passed the CRC check all the
  // same: a sensor new among it is new.
  std::vector<uint8_t> fresh;
  for (size_t at = 0; at + kRomSize <= codes.size(); at += kRomSize) {
    if (listed(rom_list, codes.data() + at)) continue;
    fresh.insert(fresh.end(), codes.begin() + at, codes.begin() + at + kRomSize);
  }
  presence_after_search(rom_list, codes, complete, now);
  if (fresh.empty()) return;
  const int16_t first_new = rom_list->max;
  if (!append_codes(rom_list, fresh)) {
    fprintf(stderr, "quillmar: no memory for the sensors that the search found new; they are not read\n");
    return;
  }
  const bool stored = add_to_config(fname, rom_list, first_new);
  const std::string listed_in = std::string(fname) + " lists it, and ";
  for (int16_t sensor = first_new; sensor < rom_list->max; ++sensor) {
    const uint8_t* rom = rom_of(rom_list, sensor);
    fprintf(stderr, "quillmar: sensor %d (%s) is new on the bus: %sit is read from the next sample on\n", sensor,
            code_and_name(rom).c_str(), stored ? listed_in.c_str() : "");
  }
  presence_after_search(rom_list, codes, complete, now);
}

}  // namespace quillmar
