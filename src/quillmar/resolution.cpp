#include "resolution.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ds1820.h"
#include "families.h"
#include "quillmar.h"
#include "sensor_setup.h"
#include "twelve_bit.h"

namespace quillmar {

namespace {

constexpr int kThByte = 2;
constexpr int kTlByte = 3;
// Configuration register 0 R1 R0 1 1 1 1 1.
constexpr uint8_t kConfigurationOnes = 0x1F;
constexpr int kFixedClonesBits = 12;

std::vector<std::vector<uint8_t>> set_up;  // the ROM codes this run has seen to

bool seen_to(const uint8_t* rom) {
  for (const std::vector<uint8_t>& done : set_up)
    if (memcmp(done.data(), rom, kRomSize) == 0) return true;
  return false;
}

std::string known_as(int16_t sensor, const uint8_t* rom) {
  const std::string label = sensor_label(rom);
  const std::string code = rom_digits(rom);
  return "sensor " + std::to_string(sensor) + " (" + (label == code ? code : code + ", " + label) + ")";
}

uint8_t configuration_of(int bits) { return static_cast<uint8_t>(((bits - 9) << 5) | kConfigurationOnes); }

// Selected, then its scratchpad; false with the messages out.
bool scratchpad_of(int16_t fd, _roms* rom_list, int16_t sensor, uint8_t* scratch) {
  MatchROM(fd, fail_time, rom_list, sensor);
  return ReadScratchpad(fd, fail_time, scratch) >= 0;
}

// The resolution of `bits` written, checked, copied and recalled. The
// outcome is said on standard error, and the readings of this run learn
// how long a conversion now takes.
void set_resolution(int16_t fd, _roms* rom_list, int16_t sensor, int bits) {
  const uint8_t* rom = rom_of(rom_list, sensor);
  const std::string who = known_as(sensor, rom);
  uint8_t scratch[kScratchpadSize] = {0};
  if (!scratchpad_of(fd, rom_list, sensor, scratch)) {
    fprintf(stderr, "quillmar: %s: its resolution cannot be checked; the next run tries again\n", who.c_str());
    return;
  }
  const Part& part = part_of(rom[0], scratch);
  if (!resolution_settable(part)) {
    fprintf(stderr, "quillmar: %s is a %s, whose resolution is fixed; RESOLUTION does not apply to it\n", who.c_str(),
            part.model);
    return;
  }
  const int was = resolution_bits(scratch);
  if (was == bits) return;

  MatchROM(fd, fail_time, rom_list, sensor);
  const bool written = WriteConfig(fd, fail_time, scratch[kThByte], scratch[kTlByte], configuration_of(bits)) >= 0;
  uint8_t check[kScratchpadSize] = {0};
  if (!written || !scratchpad_of(fd, rom_list, sensor, check)) {
    fprintf(stderr, "quillmar: %s: its resolution cannot be set; the next run tries again\n", who.c_str());
    return;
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
    return;
  }

  // The copy's supply: a master with a strong pull-up switches it on for a
  // parasite-powered sensor; a failed query counts as parasite power.
  MatchROM(fd, fail_time, rom_list, sensor);
  const bool parasite = ReadPWR(fd, fail_time) <= 0;
  MatchROM(fd, fail_time, rom_list, sensor);
  const bool copied = CopyScratchpad(fd, fail_time, parasite) >= 0;
  // What the EEPROM holds comes back into the scratchpad.
  MatchROM(fd, fail_time, rom_list, sensor);
  uint8_t stored[kScratchpadSize] = {0};
  const bool recalled = copied && ReadEE(fd, fail_time) >= 0 && scratchpad_of(fd, rom_list, sensor, stored);
  if (!recalled) {
    fprintf(stderr, "quillmar: %s: set to %d bits for this run; whether its EEPROM keeps them is not known\n",
            who.c_str(), bits);
    facts_of(rom).conversion = kLongestConversionMs;
    return;
  }
  const int kept = resolution_bits(stored);
  facts_of(rom).conversion = conversion_ms(rom[0], stored);
  if (kept != bits) {
    fprintf(stderr, "quillmar: %s: the copy to its EEPROM did not take: it still holds %d bits; it is read at %d "
            "bits\n", who.c_str(), kept, kept);
    return;
  }
  fprintf(stderr, "quillmar: %s: resolution set from %d to %d bits and stored in its EEPROM\n", who.c_str(), was,
          bits);
}

}  // namespace

void set_up_resolutions(int16_t fd, _roms* rom_list, bool all, int16_t one_sensor) {
  if (rom_list->roms == nullptr) return;
  for (int16_t sensor = 0; sensor < rom_list->max; ++sensor) {
    if (!all && sensor != one_sensor) continue;
    const uint8_t* rom = rom_of(rom_list, sensor);
    const SensorSetup* setup = setup_of(rom);
    if (setup == nullptr || setup->resolution == 0 || !family_resolution_settable(rom[0]) || seen_to(rom)) continue;
    set_up.emplace_back(rom, rom + kRomSize);
    set_resolution(fd, rom_list, sensor, setup->resolution);
  }
}

void forget_resolution_facts() { set_up.clear(); }

}  // namespace quillmar
