// What every family's reading shares: the scratchpad read, its report in
// the format asked for, and the message of a scratchpad that cannot be used.
#ifndef QUILLMAR_QUILLMAR_REPORT_H
#define QUILLMAR_QUILLMAR_REPORT_H

#include <cstdint>
#include <set>

#include "publish/publish.h"
#include "quillmar.h"

namespace quillmar {

// Scratchpad bytes of the temperature, in every family.
constexpr int kTemperatureByte = 0;
constexpr int kSignByte = 1;

// A verbose line: its format and the scratchpad byte it shows.
struct VerboseLine {
  const char* format;
  int byte;
};

// One reading's text in the format asked for, then with -v the scratchpad
// bytes that `lines` name. 0 once reported; a reading that MAX_STEP does
// not take as it is reports nothing and returns kReadAgainResult (read the
// sensor once more) or -1 (implausible, counted as failed).
int16_t report_reading(int16_t sensor, const uint8_t* rom, float temp_c, const uint8_t* scratch, const VerboseLine* lines,
                    int line_count, int16_t opts);

// What the readings since the last reset came to; a service counts each
// sample's for its status and to tell a port that is gone.
struct ReadingTally {
  int16_t read = 0;
  int16_t failed = 0;
  int16_t unanswered = 0;  // failed without an answer from the bus
  std::set<int16_t> read_sensors;  // the numbers of those that read
};
extern ReadingTally reading_tally;

// A reading of `sensor` that gave no value, and why: counted, and handed
// to publishing.
void count_failed_reading(int16_t sensor, publish::Failure cause);

// A reading that read a scratchpad but cannot use it: why, then the line
// that every failed reading ends with; `cause` goes to count_failed_reading.
// Returns -1.
int16_t reject_scratchpad(int16_t sensor, const char* why, publish::Failure cause);

// The reset that ends a conversion deselects the sensor, so it is selected
// again for the scratchpad. False, with the message out, when it fails.
bool read_scratchpad_of(int16_t fd, _roms* rom_list, int16_t sensor, uint8_t* scratch);

}  // namespace quillmar

#endif
