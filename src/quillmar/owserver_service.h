// OWSERVER ADDRESS:PORT in quillmar.cfg: a service serves its readings over
// the owserver protocol (src/owserver/). This is the sampling loop's side:
// the snapshot handed to the server after each sample, and the
// readings of the bus that clients ask for, made here between samples so
// that they never interleave with a sample's bus operations.
#ifndef QUILLMAR_QUILLMAR_OWSERVER_SERVICE_H
#define QUILLMAR_QUILLMAR_OWSERVER_SERVICE_H

#include <cstdint>
#include <cstdio>
#include <string>

#include "publish/publish.h"
#include "quillmar.h"

namespace quillmar {

// A reading that a client of OWSERVER asked for between samples: while
// `active`, a reading's value or failure lands here alone, never in the
// outputs, publishing or the tally.
struct QuietReading {
  bool active = false;
  bool read = false;
  float celsius = 0;  // with the sensor's offset
  uint8_t scratch[kScratchpadSize] = {};
};
extern QuietReading quiet_reading;

// A run that is no service: said once that an OWSERVER line is ignored.
void note_owserver_ignored();
// A run starts without the note said.
void forget_owserver_facts();

// The sample's outcomes, sensor by sensor, as report.cpp hands them on.
void served_reading(int16_t sensor, const uint8_t* rom, float celsius, const uint8_t* scratch);
void served_failure(int16_t sensor, publish::Failure cause);

// After each sample of a service, once the presence of its sensors is
// judged and any search made: the server starts with the first (a failure
// to listen is said, and the service goes on without it), learns once how
// each sensor is powered, and gets the sample's snapshot.
void owserver_sample_done(int16_t fd, _roms* rom_list);
// Readable while a client waits for the bus; -1 without a server.
int owserver_work_fd();
// One reading (or conversion of the bus) that a client waits for, if one
// does; false when none did.
bool serve_one_fresh_reading(int16_t fd, _roms* rom_list);
// quillmar.cfg read again: a server whose address changed starts anew at
// the next sample.
void owserver_reloaded();
// The end of a service: the server stops.
void stop_owserver();

}  // namespace quillmar

#endif
