// RESCAN SECONDS in quillmar.cfg: a service searches its bus again every
// that many seconds, between two samples. A thermometer of the kept
// families that no number lists gets the next free one (no listed sensor is
// ever renumbered), is said on standard error and added to quillmar.cfg
// with every other line of it kept; the readings of the next sample read
// it, and publishing announces it with its first reading. The search tells
// sensor_presence.h which listed sensors it found. RESCAN 0: no search.
//
// The default, 300 s: a search of 20 sensors takes well under a second on
// every kind of bus master, so it costs the bus a few thousandths of its
// time, and a probe added or unplugged shows within five minutes, the time
// after which a bus that answers nothing ends the service too.
#ifndef QUILLMAR_QUILLMAR_RESCAN_H
#define QUILLMAR_QUILLMAR_RESCAN_H

#include <cstdint>
#include <cstdio>

#include "sensor_list.h"

namespace quillmar {

constexpr int32_t kDefaultRescanSeconds = 300;
extern int32_t rescan_seconds;

// The value of a "RESCAN" line: whole seconds, 0 to 86400, and nothing
// after them. False, with the setting as it was, for anything else.
bool read_rescan(char** save);
// "RESCAN N" where quillmar.cfg set another than the default.
bool write_rescan(FILE* file);
void reset_rescan();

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

}  // namespace quillmar

#endif
