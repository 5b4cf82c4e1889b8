// A reading of a DS1820: Convert T with the read_time wait, then the
// scratchpad with its count registers. do_temp is declared in quillmar.h.
#ifndef QUILLMAR_QUILLMAR_DS1820_READING_H
#define QUILLMAR_QUILLMAR_DS1820_READING_H

#include <cstdint>

#include "quillmar.h"

namespace quillmar {

// Only the scratchpad read decides.
int16_t read_ds1820(int16_t fd, _roms* rom_list, int16_t sensor, int16_t opts);

// The scratchpad of a DS1820 whose conversion has ended, reported; one
// that shows the power-on value is converted once more first.
int16_t report_ds1820(int16_t fd, _roms* rom_list, int16_t sensor, int16_t opts);

// Standard error says once a run that read_time is shorter than a DS1820
// needs.
void note_if_read_time_short();

// What earlier readings said of the DS1820s; a run starts without it.
void forget_ds1820_facts();

}  // namespace quillmar

#endif
