// What the ROM search of every kind of bus master shares: its bounds, the
// list it rebuilds from the codes its passes select, and the depth-first
// walk's next path, so that every kind finds the same devices in the same
// order and keeps the same list. A serial kind makes the passes its own
// way; the kernel's master lists what the kernel found.
#ifndef QUILLMAR_ROM_SEARCH_H
#define QUILLMAR_ROM_SEARCH_H

#include <cstdint>

#include "families.h"
#include "sensor_list.h"

namespace quillmar {

struct SearchWalk {
  // The branch to take at a discrepancy at each bit position in the next
  // pass: 1 the 1 branch. A pass sets it to the branch it took at each of
  // its discrepancies and to 0 everywhere else.
  uint8_t shift_reg[kRomBits];
  int passes;
  int crc_failures_in_a_row;
  int16_t found;  // devices listed
};

// The walk from its start, the list emptied (the old one is gone whatever
// the outcome) and nothing passed over yet.
void begin_search(SearchWalk& walk, _roms* rom_list, int16_t passed_over[kMaxFamilies]);
// False, with its message, when the search must give up before another
// pass: 256 passes, or 16 codes in a row that failed their CRC.
bool another_pass(SearchWalk& walk);
// The code that a pass selected, its bits in bus order: a CRC failure said,
// a device of a family in `keep` listed once, one of another readable
// family counted in passed_over. -1 (with its message) when the list
// cannot grow, else 0.
int16_t take_code(SearchWalk& walk, const uint8_t* serial_num, _roms* rom_list, const uint8_t* keep,
                  int16_t keep_count, int16_t passed_over[kMaxFamilies]);
// A code the bus gave, its CRC checked: listed when its family is one of
// the `keep_count` of `keep` and the list does not hold it yet, counted in
// passed_over when of another readable family. 1 when listed, else 0; -1
// (with its message) when the list cannot grow.
int16_t list_code(const uint8_t* rom, _roms* rom_list, const uint8_t* keep, int16_t keep_count,
                  int16_t passed_over[kMaxFamilies]);
// The next path: the highest 1 branch taken switches to its 0 branch and
// every position above it back to 1. True when every branch has been walked.
bool walk_done(SearchWalk& walk);

}  // namespace quillmar

#endif
