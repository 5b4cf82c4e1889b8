#include "ds1820_reading.h"

#include <cfloat>
#include <cstdio>
#include <iterator>

#include "ds1820.h"
#include "report.h"

namespace quillmar {

// do_temp rounds every step to a float; wider evaluation would not.
static_assert(FLT_EVAL_METHOD == 0, "float arithmetic must be evaluated in float");

namespace {

// Scratchpad bytes that the conversion and the verbose lines use.
constexpr int kCountRemainByte = 6;
constexpr int kCountPerCByte = 7;

// The DS1820's longest conversion, what -r gives by default, and the
// DS18S20's, which shares its family code.
constexpr int16_t kDs1820ConversionMs = 500;
constexpr int16_t kDs18s20ConversionMs = 750;

// +85 C as power-on leaves it: 0x00AA, COUNT_REMAIN 0x0C, COUNT_PER_C
// 0x10. A conversion that measures 85.00 leaves the same bytes, so only a
// second conversion, given all the time it may need, tells them apart.
bool power_on_value(const uint8_t* scratch) {
  return scratch[kTemperatureByte] == 0xAA && scratch[kSignByte] == 0x00 && scratch[kCountRemainByte] == 0x0C &&
         scratch[kCountPerCByte] == 0x10;
}

// Standard error has said that the read time is too short for a DS1820.
bool short_read_time_noted = false;

constexpr VerboseLine kVerboseLines[] = {
    {"  Temperature   : 0x%02X\n", 0}, {"  Sign          : 0x%02X\n", 1},
    {"  TH            : 0x%02X\n", 2}, {"  TL            : 0x%02X\n", 3},
    {"  Remain        : 0x%02X\n", 6}, {"  Count Per C   : 0x%02X\n", 7},
    {"  CRC           : 0x%02X\n", 8},
};

}  // namespace

void forget_ds1820_facts() { short_read_time_noted = false; }

void note_if_read_time_short() {
  if (read_time >= kDs1820ConversionMs || short_read_time_noted) return;
  short_read_time_noted = true;
  fprintf(stderr,
          "quillmar: a read time (-r, READ_TIME) of %d ms is shorter than the %d ms a DS1820 needs to convert; a "
          "reading that shows its power-on value is converted once more with %d ms\n",
          read_time, kDs1820ConversionMs, kDs18s20ConversionMs);
}

int16_t report_ds1820(int16_t fd, _roms* rom_list, int16_t sensor, int16_t opts) {
  uint8_t scratch[kScratchpadSize] = {0};
  if (!read_scratchpad_of(fd, rom_list, sensor, scratch)) return -1;
  // The sensor restarted since Convert T, never saw it, or the wait was
  // too short: the power-on value is no reading until a conversion given
  // its full time shows it again.
  if (power_on_value(scratch)) {
    MatchROM(fd, fail_time, rom_list, sensor);
    ReadTemperature(fd, fail_time, kDs18s20ConversionMs);
    if (!read_scratchpad_of(fd, rom_list, sensor, scratch)) return -1;
  }
  // Nine zero bytes pass the CRC check, but a count per degree of 0 gives no
  // temperature at all.
  if (scratch[kCountPerCByte] == 0) {
    return reject_scratchpad(sensor, "Count Per C is 0 in Scratchpad", publish::Failure::kImplausible);
  }
  return report_reading(sensor, rom_of(rom_list, sensor), do_temp(scratch), scratch, kVerboseLines,
                        std::size(kVerboseLines), opts);
}

int16_t read_ds1820(int16_t fd, _roms* rom_list, int16_t sensor, int16_t opts) {
  note_if_read_time_short();
  // Their results are ignored, only the scratchpad read decides: kept on purpose (docs/ARCHITECTURE.md).
  MatchROM(fd, fail_time, rom_list, sensor);
  ReadTemperature(fd, fail_time, read_time);
  return report_ds1820(fd, rom_list, sensor, opts);
}

float do_temp(const uint8_t* scratch) {
  int16_t raw = scratch[kTemperatureByte];
  if (scratch[kSignByte] != 0) raw = static_cast<int16_t>(raw - 256);
  // Drops the half-degree bit; negative values round toward minus infinity.
  raw = static_cast<int16_t>(raw >> 1);
  float temp = static_cast<float>(raw);
  temp = temp - 0.25f;
  const int16_t counts = static_cast<int16_t>(scratch[kCountPerCByte] - scratch[kCountRemainByte]);
  float hi_precision = static_cast<float>(counts);
  hi_precision = hi_precision / static_cast<float>(scratch[kCountPerCByte]);
  temp = temp + hi_precision;
  return temp;
}

}  // namespace quillmar
