#include "rom_search.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "crc8.h"

namespace quillmar {

namespace {

// Bounds of one search. A device that holds every read slot low turns every
// bit position into a discrepancy, and the walk would then have 2^64 leaves.
// No bus on a serial adapter carries anywhere near kMaxSearchPasses devices,
// and on a sound bus a code that fails its CRC is rare, so a long run of
// them means the bus cannot be searched.
constexpr int kMaxSearchPasses = 256;
constexpr int kMaxCrcFailuresInARow = 16;

bool listed(const _roms* rom_list, const uint8_t* rom) {
  for (int16_t i = 0; i < rom_list->max; ++i)
    if (memcmp(rom_of(rom_list, i), rom, kRomSize) == 0) return true;
  return false;
}

}  // namespace

void begin_search(SearchWalk& walk, _roms* rom_list, int16_t passed_over[kMaxFamilies]) {
  for (int i = 0; i < kMaxFamilies; ++i) passed_over[i] = 0;
  memset(walk.shift_reg, 1, sizeof walk.shift_reg);
  walk.passes = 0;
  walk.crc_failures_in_a_row = 0;
  walk.found = 0;
  release_list(rom_list);
}

bool another_pass(SearchWalk& walk) {
  if (walk.passes == kMaxSearchPasses) {
    printf("Too many devices on the bus, giving up the search\n");
    return false;
  }
  if (walk.crc_failures_in_a_row == kMaxCrcFailuresInARow) {
    printf("Too many CRC Errors, giving up the search\n");
    return false;
  }
  ++walk.passes;
  return true;
}

int16_t list_code(const uint8_t* rom, _roms* rom_list, const uint8_t* keep, int16_t keep_count,
                  int16_t passed_over[kMaxFamilies]) {
  const bool kept = memchr(keep, rom[0], static_cast<size_t>(keep_count)) != nullptr;
  if (!kept && family_index(rom[0]) >= 0) ++passed_over[family_index(rom[0])];
  if (!kept || listed(rom_list, rom)) return 0;
  void* grown = realloc(rom_list->roms, static_cast<size_t>(kRomSize) * (rom_list->max + 1));
  if (grown == nullptr) {
    printf("Error allocating memory for serial #\n");
    return -1;
  }
  rom_list->roms = static_cast<uint8_t*>(grown);
  memcpy(rom_of(rom_list, rom_list->max), rom, kRomSize);
  ++rom_list->max;
  return 1;
}

int16_t take_code(SearchWalk& walk, const uint8_t* serial_num, _roms* rom_list, const uint8_t* keep,
                  int16_t keep_count, int16_t passed_over[kMaxFamilies]) {
  uint8_t rom_buf[kRomSize];
  for (int k = 0; k < kRomSize; ++k) {
    int16_t byte = 0;
    for (int j = 0; j < 8; ++j) {
      if (serial_num[8 * k + j] == 1) byte += static_cast<int16_t>(1 << j);
    }
    rom_buf[k] = static_cast<uint8_t>(byte);
  }

  if (CheckRomCrc(rom_buf) < 0) {
    ++walk.crc_failures_in_a_row;
    return 0;
  }
  walk.crc_failures_in_a_row = 0;
  // A device that leaves or joins between passes moves the branches of
  // the walk, and a later pass can then select a device already found:
  // the list keeps each sensor once.
  const int16_t listed_now = list_code(rom_buf, rom_list, keep, keep_count, passed_over);
  if (listed_now < 0) return -1;
  walk.found = static_cast<int16_t>(walk.found + listed_now);
  return 0;
}

bool walk_done(SearchWalk& walk) {
  for (int p = kRomBits - 1; p >= 0; --p) {
    if (walk.shift_reg[p] == 0) {
      walk.shift_reg[p] = 1;
    } else {
      walk.shift_reg[p] = 0;
      return false;
    }
  }
  return true;
}

}  // namespace quillmar
