#include "report.h"

#include <cstdio>
#include <cstring>

#include "ds1820.h"
#include "log_output.h"
#include "output_formats.h"
#include "owserver_service.h"
#include "plausibility.h"
#include "publish/publish.h"
#include "sensor_setup.h"

namespace quillmar {

namespace {

constexpr int kTextSize = 1024;

}  // namespace

ReadingTally reading_tally;

void count_failed_reading(int16_t sensor, publish::Failure cause) {
  if (quiet_reading.active) return;
  served_failure(sensor, cause);
  ++reading_tally.failed;
  if (cause == publish::Failure::kNoAnswer) ++reading_tally.unanswered;
  publish::reading_failed(sensor, cause);
}

int16_t report_reading(int16_t sensor, const uint8_t* rom, float read_c, const uint8_t* scratch,
                       const VerboseLine* lines, int line_count, int16_t opts) {
  const float temp_c = with_offset(rom, read_c);
  // A reading a client asked for goes to the client alone: neither the
  // outputs nor the filter of the samples' readings see it.
  if (quiet_reading.active) {
    quiet_reading.read = true;
    quiet_reading.celsius = temp_c;
    memcpy(quiet_reading.scratch, scratch, kScratchpadSize);
    return 0;
  }
  switch (judge_reading(sensor, rom, temp_c)) {
    case Plausibility::kTaken:
      break;
    case Plausibility::kReadAgain:
      return kReadAgainResult;
    case Plausibility::kRejected:
      count_failed_reading(sensor, publish::Failure::kImplausible);
      return -1;
  }
  served_reading(sensor, rom, temp_c, scratch);
  char temp[kTextSize];
  const bool record = structured_output();
  if (record) {
    record_reading(sensor, temp_c, c2f(temp_c));
  } else if (log_format == 2) {
    snprintf(temp, sizeof temp, "\t%3.2f", static_cast<double>(temp_c));
  } else if (log_format == 3) {
    snprintf(temp, sizeof temp, "\t%3.2f", static_cast<double>(c2f(temp_c)));
  } else {
    snprintf(temp, sizeof temp, "Sensor %d C: %3.2f F: %3.2f\n", sensor,
             static_cast<double>(temp_c), static_cast<double>(c2f(temp_c)));
  }
  if (!record) send_text(temp);
  ++reading_tally.read;
  reading_tally.read_sensors.insert(sensor);
  publish::reading(sensor, rom, temp_c, c2f(temp_c), scratch);

  if (opts & OPT_VERBOSE) {
    // A record's lines stay whole for the tools that read them: the
    // scratchpad lines go to standard error instead, under the sensor's name.
    if (record) fprintf(stderr, "quillmar: sensor %d, %s:\n", sensor, sensor_label(rom).c_str());
    for (int i = 0; i < line_count; ++i) {
      snprintf(temp, sizeof temp, lines[i].format, scratch[lines[i].byte]);
      if (record) {
        fputs(temp, stderr);
      } else {
        send_text(temp);
      }
    }
    const SensorSetup* setup = setup_of(rom);
    if (setup != nullptr && !setup->offset_text.empty()) {
      snprintf(temp, sizeof temp, "  Offset        : %s C, read %3.2f C\n", setup->offset_text.c_str(),
               static_cast<double>(read_c));
      if (record) {
        fputs(temp, stderr);
      } else {
        send_text(temp);
      }
    }
  }
  return 0;
}

int16_t reject_scratchpad(int16_t sensor, const char* why, publish::Failure cause) {
  printf("%s -- Skipping it\n", why);
  printf("Error reading Scratchpad\n");
  count_failed_reading(sensor, cause);
  return -1;
}

bool read_scratchpad_of(int16_t fd, _roms* rom_list, int16_t sensor, uint8_t* scratch) {
  // A passive adapter hears no presence pulse: a Match ROM fails only where
  // the bus gives no echo, and a device that is not there reads as ones,
  // whose CRC fails.
  const bool selected = MatchROM(fd, fail_time, rom_list, sensor) >= 0;
  if (ReadScratchpad(fd, fail_time, scratch) < 0) {
    printf("Error reading Scratchpad\n");
    count_failed_reading(sensor, selected ? publish::Failure::kCrc : publish::Failure::kNoAnswer);
    return false;
  }
  return true;
}

}  // namespace quillmar
