// RESOLUTION ROM BITS: a 12-bit sensor whose configuration byte differs gets
// the resolution written and copied to its EEPROM before its first reading
// in a run (at 9 bits a DS18B20 converts in 94 ms instead of 750), with one
// line on standard error. The EEPROM keeps it, so later runs find it set
// and write nothing. A sensor that cannot be read is checked again before
// each reading until the check is done; one that comes back after it was
// gone (sensor_presence.h) is checked once more. The EEPROM is written at
// most once a run per sensor, and never again after a copy that did not
// take: later settings go to the scratchpad alone.
#ifndef QUILLMAR_QUILLMAR_RESOLUTION_H
#define QUILLMAR_QUILLMAR_RESOLUTION_H

#include <cstdint>

#include "sensor_list.h"

namespace quillmar {

// The sensors that a sample reads (every listed one with `all`, and/or the
// one numbered `one_sensor`, -1 for none), each set up the first time.
void set_up_resolutions(int16_t fd, _roms* rom_list, bool all, int16_t one_sensor);

// Which sensors this run has set up and copied; a run starts without it.
void forget_resolution_facts();
// Every sensor is checked again before its next reading (a reload may have
// changed RESOLUTION lines); the copies made stay counted.
void check_resolutions_again();

}  // namespace quillmar

#endif
