// MAX_STEP DEGREES in quillmar.cfg (settings.max_step): a reading that jumps more than that
// from its sensor's last reading taken is read once more before it counts.
// On long cables single readings tens of degrees off can pass the CRC; a
// real change of temperature reads the same twice. When the second reading
// agrees with the first (within MAX_STEP of it) it stands; otherwise the
// reading fails with the cause implausible: an empty field in the logs,
// nothing published, counted in the metrics, said on standard error.
// Without the line every reading counts, as it always did.
#ifndef QUILLMAR_QUILLMAR_PLAUSIBILITY_H
#define QUILLMAR_QUILLMAR_PLAUSIBILITY_H

#include <cstdint>

namespace quillmar {

enum class Plausibility : uint8_t {
  kTaken,      // it counts
  kReadAgain,  // a jump: the sensor is read once more, and that reading is judged
  kRejected,   // a jump that the second reading did not confirm
};
// A reading of `sensor` (whose ROM code is `rom`) of `celsius`, the offset
// added.
Plausibility judge_reading(int16_t sensor, const uint8_t* rom, float celsius);

// A jump waits for its second reading: the reader gives that one the
// longest conversion of its family, so that it cannot find the first
// one's value still in the scratchpad and agree with it.
bool second_reading_due(const uint8_t* rom);

// The second reading of a jump is over, whether it read or failed: a jump
// that no second reading judged does not wait for the next sample's.
void end_second_reading(const uint8_t* rom);

// A reading judged kReadAgain returns this from the family's reader, so
// that the reader of the sample reads the sensor once more.
constexpr int16_t kReadAgainResult = 1;

// The readings taken so far; a run starts without them.
void forget_plausibility_facts();

}  // namespace quillmar

#endif
