/*
 * Merges the ROM codes listed before a search with those the search returned: old positions
 * survive and unknown codes go to the end. Both lists are compared as flat byte copies, kRomSize
 * bytes per sensor. The merged block then replaces the search's own, and differences go to
 * standard error.
 */
#include "keep_numbers.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "keyword_names.h"
#include "sensor_setup.h"

namespace quillmar {

namespace {

bool holds(const std::vector<uint8_t>& codes, const uint8_t* rom) {
  for (size_t at = 0; at + kRomSize <= codes.size(); at += kRomSize)
    if (memcmp(codes.data() + at, rom, kRomSize) == 0) return true;
  return false;
}

}  // namespace

std::vector<uint8_t> codes_of(const _roms* rom_list) {
  if (rom_list->roms == nullptr || rom_list->max <= 0) return {};
  return std::vector<uint8_t>(rom_list->roms, rom_list->roms + static_cast<size_t>(kRomSize) * rom_list->max);
}

bool keep_numbers(const std::vector<uint8_t>& before, _roms* found, bool search_failed) {
  // A copy, since the report at the end still needs it after release_list.
  const std::vector<uint8_t> searched = codes_of(found);
  std::vector<uint8_t> kept = before;
  // With A, B listed and C, B searched, kept becomes A, B, C, so C is sensor 2.
  for (size_t at = 0; at + kRomSize <= searched.size(); at += kRomSize)
    if (!holds(before, searched.data() + at)) kept.insert(kept.end(), searched.begin() + at, searched.begin() + at + kRomSize);
  const size_t count = kept.size() / kRomSize;
  // max is an int16_t; a longer list is refused with found untouched.
  if (count > INT16_MAX) return false;
  if (count == 0) return true;
  uint8_t* block = static_cast<uint8_t*>(malloc(kept.size()));
  if (block == nullptr) return false;
  memcpy(block, kept.data(), kept.size());
  release_list(found);
  found->roms = block;
  found->max = static_cast<int16_t>(count);

  const size_t listed_before = before.size() / kRomSize;
  for (size_t sensor = 0; sensor < count; ++sensor) {
    const uint8_t* rom = block + kRomSize * sensor;
    // kept starts with before, so lower indexes are the old sensors.
    if (sensor < listed_before && !holds(searched, rom)) {
      fprintf(stderr, "quillmar: sensor %zu (%s) was not %s; %s keeps it at its number%s\n", sensor,
              code_and_name(rom).c_str(), search_failed ? "reached by the search, which failed" : "found", keyword::kKeepNumbers,
              search_failed ? "" : ", and its readings fail until it is back");
    } else if (sensor >= listed_before) {
      fprintf(stderr, "quillmar: sensor %zu (%s) is new\n", sensor, code_and_name(rom).c_str());
    }
  }
  return true;
}

}  // namespace quillmar
