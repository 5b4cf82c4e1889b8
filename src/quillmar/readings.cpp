// read_temp and read_all: the family code of a listed ROM chooses how it
// is read; CONVERT_ALL converts the whole bus at once.
#include <cstdio>

#include "bus_conversion.h"
#include "ds1820_reading.h"
#include "log_output.h"
#include "output_formats.h"
#include "plausibility.h"
#include "quillmar.h"
#include "twelve_bit.h"

namespace quillmar {

namespace {

// The conversion and the scratchpad's meaning follow the family code of the
// listed ROM; every family the program does not know reads as a DS1820.
int16_t read_sensor(int16_t fd, _roms* rom_list, int16_t sensor, int16_t opts) {
  // A number the list does not hold has no ROM code: nothing goes on the bus.
  if (rom_list->roms == nullptr || sensor < 0 || sensor >= rom_list->max) {
    printf("Sensor %d is not in the sensor list\n", sensor);
    return -1;
  }
  // Every other decoding converts as the 12-bit families do.
  if (decoding_of(rom_of(rom_list, sensor)[0]) == Decoding::kCountRemain) return read_ds1820(fd, rom_list, sensor, opts);
  return read_twelve_bit(fd, rom_list, sensor, opts);
}

// In formats 2 and 3 the column says which sensor a value is: a failed
// reading keeps its column, empty, or every later sensor's value would
// move into the column of the one before it.
int16_t keep_column(int16_t result) {
  // A record holds every sensor it was begun with, failed until it reads.
  if (result < 0 && formats_per_sample() && !structured_output()) send_text("\t");
  return result;
}

// A reading that jumped (MAX_STEP) is read once more, with a conversion of
// its own, and the second one decides.
int16_t read_again_if_asked(int16_t fd, _roms* rom_list, int16_t sensor, int16_t opts, int16_t result) {
  if (result != kReadAgainResult) return result;
  result = read_sensor(fd, rom_list, sensor, opts);
  end_second_reading(rom_of(rom_list, sensor));
  return result == kReadAgainResult ? -1 : result;
}

}  // namespace

int16_t read_temp(int16_t fd, _roms* rom_list, int16_t sensor, int16_t opts) {
  return keep_column(read_again_if_asked(fd, rom_list, sensor, opts, read_sensor(fd, rom_list, sensor, opts)));
}

int16_t read_all(int16_t fd, _roms* rom_list, int16_t opts) {
  // A failing sensor does not stop the others.
  BusConversion conversion;
  if (settings.convert_all == 1 && rom_list->roms != nullptr && rom_list->max > 0 && convert_bus(fd, rom_list, conversion)) {
    for (int16_t sensor = 0; sensor < rom_list->max; ++sensor)
      keep_column(
          read_again_if_asked(fd, rom_list, sensor, opts, report_converted(fd, rom_list, sensor, conversion, opts)));
    return 0;
  }
  for (int16_t sensor = 0; sensor < rom_list->max; ++sensor) read_temp(fd, rom_list, sensor, opts);
  return 0;
}

}  // namespace quillmar
