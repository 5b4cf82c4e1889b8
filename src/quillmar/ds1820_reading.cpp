#include "ds1820_reading.h"

#include <cfloat>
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

constexpr VerboseLine kVerboseLines[] = {
    {"  Temperature   : 0x%02X\n", 0}, {"  Sign          : 0x%02X\n", 1},
    {"  TH            : 0x%02X\n", 2}, {"  TL            : 0x%02X\n", 3},
    {"  Remain        : 0x%02X\n", 6}, {"  Count Per C   : 0x%02X\n", 7},
    {"  CRC           : 0x%02X\n", 8},
};

}  // namespace

int16_t report_ds1820(int16_t fd, _roms* rom_list, int16_t sensor, int16_t opts) {
  uint8_t scratch[kScratchpadSize] = {0};
  if (!read_scratchpad_of(fd, rom_list, sensor, scratch)) return -1;
  // Nine zero bytes pass the CRC check, but a count per degree of 0 gives no
  // temperature at all.
  if (scratch[kCountPerCByte] == 0) return reject_scratchpad(sensor, "Count Per C is 0 in Scratchpad", publish::Failure::kImplausible);
  report_reading(sensor, rom_of(rom_list, sensor), do_temp(scratch), scratch, kVerboseLines,
                 std::size(kVerboseLines), opts);
  return 0;
}

int16_t read_ds1820(int16_t fd, _roms* rom_list, int16_t sensor, int16_t opts) {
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
