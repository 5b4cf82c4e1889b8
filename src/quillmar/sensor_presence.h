// Whether each listed sensor is on the bus, as a service that runs for
// months sees it: the one place that decides a sensor is gone or back.
//
// A listed sensor is gone once a search that ran to its end did not find
// it and its next reading failed (a bit flipped by noise can end a search
// early as if it were whole), or once its readings have failed throughout
// one bound (RESCAN
// seconds; the kernel's w1 master keeps a slave in its list for several of
// its own searches after it left, so there the failed readings are what
// tell). It keeps its number, its readings go on and fail, and it is back
// with its first reading that succeeds. Each change is said once on
// standard error and handed to publishing (its availability, the metrics'
// presence). One-shot runs watch nothing.
#ifndef QUILLMAR_QUILLMAR_SENSOR_PRESENCE_H
#define QUILLMAR_QUILLMAR_SENSOR_PRESENCE_H

#include <cstdint>
#include <set>
#include <vector>

#include "sensor_list.h"

namespace quillmar {

// From now on the run watches its sensors, with `bound_seconds` of failed
// readings making one gone.
void watch_presence(int64_t bound_seconds);
// What the run knew of its sensors; a run starts without it, unwatched.
void forget_presence();

// After a sample that asked the sensors numbered in `asked`, of which
// those in `read` read; `sample_start` and `now` on the seconds clock.
void presence_after_sample(const _roms* rom_list, const std::vector<int16_t>& asked, const std::set<int16_t>& read,
                           int64_t sample_start, int64_t now);
// After a search that found `found` (ROM codes one after the other);
// `complete` when it ran to its end, so that a sensor it did not find is
// gone.
void presence_after_search(const _roms* rom_list, const std::vector<uint8_t>& found, bool complete, int64_t now);

// Gone, as last judged.
bool sensor_absent(const uint8_t* rom);
// Gone, or its last reading failed, or the last search missed it: whatever
// was set on it may have gone with its power.
bool sensor_in_doubt(const uint8_t* rom);
// True once for a sensor that came back since the last ask: what it was
// set to may have been lost while it was away.
bool take_comeback(const uint8_t* rom);
// A sensor taken out of the list: nothing more is said of it.
void forget_sensor_presence(const uint8_t* rom);

}  // namespace quillmar

#endif
