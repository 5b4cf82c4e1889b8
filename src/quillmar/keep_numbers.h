// KEEP_NUMBERS 1: -i keeps every listed sensor at its number, so that a
// sensor added to the bus does not renumber the others (column 2 of the log
// stays the same room, -t 1 reads the same sensor).
#ifndef QUILLMAR_QUILLMAR_KEEP_NUMBERS_H
#define QUILLMAR_QUILLMAR_KEEP_NUMBERS_H

#include <cstdint>
#include <vector>

#include "sensor_list.h"

namespace quillmar {

// The list's codes, to keep across the search that replaces it.
std::vector<uint8_t> codes_of(const _roms* rom_list);

// `found`, the list the search just built, becomes the list before it
// (`before`) with the sensors found new appended in search order. Standard
// error says which listed sensors were not found (or, after a search that
// failed, not reached) and which are new. False, with `found` as it was,
// when memory for the list cannot be had.
bool keep_numbers(const std::vector<uint8_t>& before, _roms* found, bool search_failed);

}  // namespace quillmar

#endif
