// RESCAN SECONDS in quillmar.cfg (settings.rescan_seconds): a service
// searches its bus again every that many seconds, between two samples. A
// thermometer of the kept families that no number lists gets the next free
// one (no listed sensor is ever renumbered), is said on standard error and
// added to quillmar.cfg with every other line of it kept (config_edit.h);
// the readings of the next sample read it, and publishing announces it
// with its first reading. The search tells
// sensor_presence.h which listed sensors it found. RESCAN 0: no search.
//
// The default, 300 s: a search of 20 sensors takes 0.37 s on a passive
// adapter and 0.53 s on a DS2480B (the kernel's master searches by itself),
// about a thousandth of the bus's time, and a probe added or unplugged shows within five minutes, the time
// after which a bus that answers nothing ends the service too.
#ifndef QUILLMAR_QUILLMAR_RESCAN_H
#define QUILLMAR_QUILLMAR_RESCAN_H

#include <cstdint>

#include "sensor_list.h"

namespace quillmar {

// The seconds after which a sensor whose readings all fail is gone: one
// rescan interval, the default one where RESCAN is 0.
int64_t absence_bound();

// Where the service stands between two samples: the bus is searched when
// a rescan interval has passed since the service started or last
// searched. `fname` is quillmar.cfg.
void rescan_if_due(int16_t fd, _roms* rom_list, const char* fname, int64_t now);
// The service starts (or starts anew after a reload) counting the
// interval from `now`.
void start_rescans(int64_t now);
// When the next search is due, and whether the last one failed; a run
// starts without them.
void forget_rescan_facts();

}  // namespace quillmar

#endif
