// -c: each listed sensor held to its data sheet with tests that do it no
// harm, and a verdict: genuine DS18B20, a clone (of a named family where
// the evidence points to one), or deviating from the data sheet. The
// tests use the data sheet's commands alone (never Copy Scratchpad, which
// wears out the EEPROM of some clones, never an undocumented code), read
// the power supply first and time and poll only externally powered
// sensors; TH, TL and the configuration are put back as found.
#ifndef QUILLMAR_QUILLMAR_SENSOR_CHECK_H
#define QUILLMAR_QUILLMAR_SENSOR_CHECK_H

#include <cstdint>

#include "quillmar.h"

namespace quillmar {

// Checks every listed sensor, or only `one_sensor` (-1: all), and reports
// the verdicts: a table on standard output, and with OUTPUT json a JSON
// object per sensor where the readings go. What the check learns of a
// sensor, the readings of the run use.
void check_sensors(int16_t fd, _roms* rom_list, int16_t one_sensor);

// After -i: one line on standard error when the ROM codes alone say that
// sensors are clones.
void hint_clone_roms(const _roms* rom_list);

}  // namespace quillmar

#endif
