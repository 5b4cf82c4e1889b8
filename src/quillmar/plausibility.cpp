/*
 * Compares a reading with its sensor's last one taken and answers whether it counts, is to be read
 * again or is rejected. A jump marks the sensor's record, and the next call for that sensor is
 * then measured against the jump instead. end_second_reading clears a mark that no second call
 * judged.
 */
#include "plausibility.h"

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "quillmar.h"
#include "sensor_list.h"
#include "sensor_setup.h"
#include "per_sensor.h"

namespace quillmar {

namespace {

struct LastReading {
  uint8_t rom[kRomSize];
  float taken;            // the last reading that counted
  bool jumped = false;    // the reading before this one jumped and waits for its second
  float jump = 0;         // what it read
  int rejected = 0;       // readings not counted since the last that was
};
std::vector<LastReading> last_readings;

// The pointer holds only until a push_back on last_readings, which may move the records.
LastReading* last_of(const uint8_t* rom) { return record_of(last_readings, rom); }

}  // namespace

Plausibility judge_reading(int16_t sensor, const uint8_t* rom, float celsius) {
  const float max_step = settings.max_step;
  // With the check off nothing is recorded, so records made earlier keep their old values.
  if (max_step <= 0) return Plausibility::kTaken;
  LastReading* last = last_of(rom);
  if (last == nullptr) {
    LastReading first;
    memcpy(first.rom, rom, kRomSize);
    first.taken = celsius;
    last_readings.push_back(first);
    return Plausibility::kTaken;
  }
  const std::string who = sensor_known_as(sensor, rom);
  if (last->jumped) {
    // Cleared whichever way the judgement goes, so the next sample's reading is a first reading
    // again.
    last->jumped = false;
    // With a step of 5, a last value of 20 and a jump to 40, a second reading of 42 stands and
    // becomes the last taken. One of 21 is rejected, being 19 from the jump, and 20 remains the
    // measure.
    if (std::fabs(celsius - last->jump) <= max_step) {
      fprintf(stderr, "quillmar: %s: %.2f C, %.2f from its last reading taken (%.2f C), read %.2f C once more: it "
              "stands\n", who.c_str(), static_cast<double>(last->jump),
              static_cast<double>(std::fabs(last->jump - last->taken)), static_cast<double>(last->taken),
              static_cast<double>(celsius));
      last->taken = celsius;
      last->rejected = 0;
      return Plausibility::kTaken;
    }
    // Said for the first of a run of them; the journal is not filled with
    // one line a sample.
    if (last->rejected++ == 0) {
      fprintf(stderr, "quillmar: %s: %.2f C, %.2f from its last reading taken (%.2f C), read %.2f C once more: it "
              "is not counted (implausible), nor are the readings like it that follow until one counts\n",
              who.c_str(), static_cast<double>(last->jump), static_cast<double>(std::fabs(last->jump - last->taken)),
              static_cast<double>(last->taken), static_cast<double>(celsius));
    }
    return Plausibility::kRejected;
  }
  // A difference of exactly max_step still counts: from 20 with a step of 5, 25 is taken.
  if (std::fabs(celsius - last->taken) > max_step) {
    last->jumped = true;
    last->jump = celsius;
    return Plausibility::kReadAgain;
  }
  if (last->rejected > 0) {
    fprintf(stderr, "quillmar: %s reads %.2f C, and it counts again after %d reading%s not counted\n", who.c_str(),
            static_cast<double>(celsius), last->rejected, last->rejected == 1 ? "" : "s");
  }
  last->taken = celsius;
  last->rejected = 0;
  return Plausibility::kTaken;
}

bool second_reading_due(const uint8_t* rom) {
  const LastReading* last = last_of(rom);
  return last != nullptr && last->jumped;
}

void end_second_reading(const uint8_t* rom) {
  if (LastReading* last = last_of(rom)) last->jumped = false;
}

void forget_plausibility_facts() { last_readings.clear(); }

}  // namespace quillmar
