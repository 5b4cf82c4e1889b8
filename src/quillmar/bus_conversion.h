// CONVERT_ALL 1: one conversion for the whole bus. Skip ROM with Convert T
// starts every device at once, and the sample then waits once instead of
// once per sensor. Parasite-powered devices converting together draw more
// than a passive adapter's pull-up gives, and their conversions fail: on a
// passive adapter a bus with one of them is read one sensor at a time. A
// bus master with a strong pull-up (a DS2480B) feeds them all at once.
#ifndef QUILLMAR_QUILLMAR_BUS_CONVERSION_H
#define QUILLMAR_QUILLMAR_BUS_CONVERSION_H

#include <cstdint>

#include "quillmar.h"

namespace quillmar {

// How the conversion of the whole bus was waited for.
struct BusConversion {
  int16_t waited;   // ms waited for in any case
  bool polled;      // read slots said when the devices that signal were done
  bool unpolled;    // no device signalled at all: the families' fixed time was waited
  bool parasite_on_bus = false;  // a device said so: the strong pull-up fed the conversion
};

// Converts every sensor at once, then has the bus master read the whole
// bus's scratchpads in as few exchanges as it can (FetchScratchpads); false
// when the sample is to be read one sensor at a time instead: a
// parasite-powered device answered on a bus master without a strong
// pull-up, or a command of the whole bus failed (the readings one at a
// time then say what fails, in their own words).
bool convert_bus(int16_t fd, const _roms* rom_list, BusConversion& conversion);

// One listed sensor's scratchpad after the conversion of the whole bus:
// the same checks, texts and facts as a reading of that sensor alone.
int16_t report_converted(int16_t fd, _roms* rom_list, int16_t sensor, const BusConversion& conversion,
                         int16_t opts);

// What earlier samples taught of the bus; a run starts without it.
void forget_bus_facts();

}  // namespace quillmar

#endif
