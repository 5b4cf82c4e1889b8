// The 12-bit families, and every part that converts as they do (families.h). Their
// conversion takes up to 750 ms at 12 bits, and a scratchpad read before it
// ends holds the previous value: old data shown as new. An externally
// powered sensor is polled until it reports the end; a parasite-powered one
// (a read slot would cut its supply) and a clone that cannot be polled get
// the data sheet's time.

#ifndef QUILLMAR_QUILLMAR_TWELVE_BIT_H
#define QUILLMAR_QUILLMAR_TWELVE_BIT_H

#include <cstdint>

#include "quillmar.h"

namespace quillmar {

// A sensor that still polls past this has hung: a quarter over the data
// sheet's time, which genuine parts and the clones known keep well inside.
int16_t poll_bound(int16_t conversion);

// What a run learns of each 12-bit sensor; kept only from readings that
// succeeded, so that a sensor absent once (its slots all read 1) is not
// taken for externally powered or unpollable for the rest of the run.
struct SensorFacts {
  uint8_t rom[kRomSize];
  bool power_known;
  bool parasite;
  bool unpollable;
  int16_t conversion;  // ms, of the resolution last read; the longest until then
  // Byte 6 with the power-on +85 C: 0x0C on the genuine part and most
  // clones; a check that saw another (family E's 0x10) keeps it here.
  uint8_t power_on_byte6 = 0x0C;
};

// The facts of the sensor with this ROM code; a sensor not seen yet gets
// no facts but the longest conversion.
SensorFacts& facts_of(const uint8_t* rom);

// What earlier samples taught of the sensors; a run starts without it.
void forget_sensor_facts();

// How a conversion was waited for.
struct ConversionWait {
  int16_t waited;     // the fixed wait in ms, or -1 when the sensor reported the end
  bool parasite;      // Read Power Supply said so, or could not tell
  bool unpollable;    // it answered 1 right after Convert T
  // The end was polled on the whole bus, where a device that cannot be
  // polled looks done as soon as the others are.
  bool bus_polled = false;
  bool unanswered = false;  // the bus gave no echo to its Match ROM
};

// The scratchpad after a conversion waited for as `wait` says: checked,
// converted once more where it cannot be trusted, and reported.
int16_t report_twelve_bit(int16_t fd, _roms* rom_list, int16_t sensor, SensorFacts& facts,
                          const ConversionWait& wait, int16_t opts);

int16_t read_twelve_bit(int16_t fd, _roms* rom_list, int16_t sensor, int16_t opts);

}  // namespace quillmar

#endif
