#include "resolution.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ds1820.h"
#include "families.h"
#include "keyword_names.h"
#include "quillmar.h"
#include "sensor_presence.h"
#include "sensor_setup.h"
#include "twelve_bit.h"
#include "per_sensor.h"

namespace quillmar {

namespace {

// The alarm bytes are written together with the configuration, so set_resolution passes back the
// values it has just read to keep them unchanged.
constexpr int kThByte = 2;
constexpr int kTlByte = 3;
// Configuration register 0 R1 R0 1 1 1 1 1.
constexpr uint8_t kConfigurationOnes = 0x1F;
constexpr int kFixedClonesBits = 12;

// What the run did about one sensor's resolution. Some clone families
// survive only a few EEPROM writes, so the EEPROM is written once a run at
// most: a check that has to set the resolution again (after the sensor was
// away, or after a copy that did not take) writes the scratchpad alone.
struct ResolutionFacts {
  uint8_t rom[kRomSize];
  bool checked = false;       // the check ran to its end since the run began, or since a comeback
  bool copied = false;        // a Copy Scratchpad went out in this run
  bool copy_failed = false;   // and did not take
  bool unreadable_said = false;  // since its last check that could read it
};
std::vector<ResolutionFacts> resolution_facts;

ResolutionFacts& resolution_facts_of(const uint8_t* rom) { return record_for(resolution_facts, rom); }

// R1 R0 sit in bits 6 and 5: 9 bits gives 0x1F, 10 gives 0x3F, 12 gives 0x7F.
uint8_t configuration_of(int bits) { return static_cast<uint8_t>(((bits - 9) << 5) | kConfigurationOnes); }

// Selected, then its scratchpad; false with the messages out.
bool scratchpad_of(int16_t fd, _roms* rom_list, int16_t sensor, uint8_t* scratch) {
  // The result of the select is not looked at; only the scratchpad read decides success.
  MatchROM(fd, fail_time, rom_list, sensor);
  return ReadScratchpad(fd, fail_time, scratch) >= 0;
}

// The resolution of `bits` written, checked, and the first time in a run
// copied and recalled. The outcome is said on standard error, and the
// readings of this run learn how long a conversion now takes. False when
// the sensor could not be read or written: the check is made again before
// its next reading.
bool set_resolution(int16_t fd, _roms* rom_list, int16_t sensor, int bits, ResolutionFacts& done) {
  const uint8_t* rom = rom_of(rom_list, sensor);
  const std::string who = sensor_known_as(sensor, rom);
  uint8_t scratch[kScratchpadSize] = {0};
  if (!scratchpad_of(fd, rom_list, sensor, scratch)) {
    if (!done.unreadable_said) {
      fprintf(stderr, "quillmar: %s: its resolution cannot be checked; it is checked again before its next reading\n",
              who.c_str());
    }
    done.unreadable_said = true;
    return false;
  }
  done.unreadable_said = false;
  const Part& part = part_of(rom[0], scratch);
  if (!resolution_settable(part)) {
    fprintf(stderr, "quillmar: %s is a %s, whose resolution is fixed; %s does not apply to it\n", who.c_str(),
            part.model, keyword::kResolution);
    return true;
  }
  const int was = resolution_bits(scratch);
  if (was == bits) return true;

  MatchROM(fd, fail_time, rom_list, sensor);
  const bool written = WriteConfig(fd, fail_time, scratch[kThByte], scratch[kTlByte], configuration_of(bits)) >= 0;
  uint8_t check[kScratchpadSize] = {0};
  if (!written || !scratchpad_of(fd, rom_list, sensor, check)) {
    fprintf(stderr, "quillmar: %s: its resolution cannot be set; it is tried again before its next reading, in its "
            "scratchpad\n", who.c_str());
    return false;
  }
  const int now = resolution_bits(check);
  if (now != bits) {
    if (was == kFixedClonesBits && now == kFixedClonesBits) {
      fprintf(stderr, "quillmar: %s keeps 12 bits whatever is written, as clones fixed at 12 bits do; it is read "
              "at 12 bits\n", who.c_str());
    } else {
      fprintf(stderr, "quillmar: %s: the resolution written did not take: it reads %d bits after %d were written; "
              "it is read at %d bits\n", who.c_str(), now, bits, now);
    }
    facts_of(rom).conversion = conversion_ms(rom[0], check);
    return true;
  }
  facts_of(rom).conversion = conversion_ms(rom[0], check);
  // Its EEPROM has had its one write of the run.
  if (done.copied) {
    fprintf(stderr, "quillmar: %s: resolution set from %d to %d bits in its scratchpad; its EEPROM is not written "
            "again in this run, %s\n", who.c_str(), was, bits,
            done.copy_failed ? "as the copy to it did not take" : "as it was once already");
    return true;
  }

  // The copy's supply: a master with a strong pull-up switches it on for a
  // parasite-powered sensor; a failed query counts as parasite power.
  MatchROM(fd, fail_time, rom_list, sensor);
  const bool parasite = ReadPWR(fd, fail_time) <= 0;
  MatchROM(fd, fail_time, rom_list, sensor);
  done.copied = true;
  const bool copied = CopyScratchpad(fd, fail_time, parasite) >= 0;
  // What the EEPROM holds comes back into the scratchpad.
  MatchROM(fd, fail_time, rom_list, sensor);
  uint8_t stored[kScratchpadSize] = {0};
  const bool recalled = copied && ReadEE(fd, fail_time) >= 0 && scratchpad_of(fd, rom_list, sensor, stored);
  if (!recalled) {
    fprintf(stderr, "quillmar: %s: set to %d bits for this run; whether its EEPROM keeps them is not known, and it "
            "is not written again in this run\n", who.c_str(), bits);
    facts_of(rom).conversion = kLongestConversionMs;
    done.copy_failed = true;
    return true;
  }
  const int kept = resolution_bits(stored);
  facts_of(rom).conversion = conversion_ms(rom[0], stored);
  if (kept != bits) {
    done.copy_failed = true;
    // The recall put the old resolution back: the run still gets its own,
    // from the scratchpad.
    MatchROM(fd, fail_time, rom_list, sensor);
    const bool rewritten = WriteConfig(fd, fail_time, stored[kThByte], stored[kTlByte], configuration_of(bits)) >= 0;
    uint8_t again[kScratchpadSize] = {0};
    if (rewritten && scratchpad_of(fd, rom_list, sensor, again) && resolution_bits(again) == bits) {
      facts_of(rom).conversion = conversion_ms(rom[0], again);
      fprintf(stderr, "quillmar: %s: the copy to its EEPROM did not take: it still holds %d bits; set to %d bits in "
              "its scratchpad for this run, and its EEPROM is not written again in this run\n", who.c_str(), kept,
              bits);
      return true;
    }
    fprintf(stderr, "quillmar: %s: the copy to its EEPROM did not take: it still holds %d bits; it is read at %d "
            "bits, and its EEPROM is not written again in this run\n", who.c_str(), kept, kept);
    return true;
  }
  fprintf(stderr, "quillmar: %s: resolution set from %d to %d bits and stored in its EEPROM\n", who.c_str(), was,
          bits);
  return true;
}

}  // namespace

void set_up_resolutions(int16_t fd, _roms* rom_list, bool all, int16_t one_sensor) {
  if (rom_list->roms == nullptr) return;
  for (int16_t sensor = 0; sensor < rom_list->max; ++sensor) {
    if (!all && sensor != one_sensor) continue;
    const uint8_t* rom = rom_of(rom_list, sensor);
    const SensorSetup* setup = setup_of(rom);
    if (setup == nullptr || setup->resolution == 0 || !family_resolution_settable(rom[0])) continue;
    ResolutionFacts& done = resolution_facts_of(rom);
    // Away from the bus it may lose power, and a clone what was set: a
    // sensor gone, or whose last reading failed, is checked again before
    // its next reading, and the checks that fail meanwhile say nothing more.
    if (take_comeback(rom)) done.checked = false;
    if (sensor_in_doubt(rom)) {
      done.checked = false;
      done.unreadable_said = true;
    }
    if (done.checked) continue;
    done.checked = set_resolution(fd, rom_list, sensor, setup->resolution, done);
  }
}

void forget_resolution_facts() { resolution_facts.clear(); }

void check_resolutions_again() {
  for (ResolutionFacts& facts : resolution_facts) facts.checked = false;
}

}  // namespace quillmar
