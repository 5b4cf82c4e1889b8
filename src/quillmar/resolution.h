// RESOLUTION ROM BITS: a 12-bit sensor whose configuration byte differs gets
// the resolution written and copied to its EEPROM before its first reading
// in a run (at 9 bits a DS18B20 converts in 94 ms instead of 750), once,
// with one line on standard error. The EEPROM keeps it, so later runs find
// it set and write nothing.
#ifndef QUILLMAR_QUILLMAR_RESOLUTION_H
#define QUILLMAR_QUILLMAR_RESOLUTION_H

#include <cstdint>

#include "sensor_list.h"

namespace quillmar {

// The sensors that a sample reads (every listed one with `all`, and/or the
// one numbered `one_sensor`, -1 for none), each set up the first time.
void set_up_resolutions(int16_t fd, _roms* rom_list, bool all, int16_t one_sensor);

// Which sensors this run has set up; a run starts without it.
void forget_resolution_facts();

}  // namespace quillmar

#endif
