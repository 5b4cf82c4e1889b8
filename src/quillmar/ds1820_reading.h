// A reading of a DS1820: Convert T with the read_time wait, then the
// scratchpad with its count registers. do_temp is declared in quillmar.h.
#ifndef QUILLMAR_QUILLMAR_DS1820_READING_H
#define QUILLMAR_QUILLMAR_DS1820_READING_H

#include <cstdint>

#include "quillmar.h"

namespace quillmar {

// Only the scratchpad read decides.
int16_t read_ds1820(int16_t fd, _roms* rom_list, int16_t sensor, int16_t opts);

// The scratchpad of a DS1820 whose conversion has ended, reported.
int16_t report_ds1820(int16_t fd, _roms* rom_list, int16_t sensor, int16_t opts);

}  // namespace quillmar

#endif
