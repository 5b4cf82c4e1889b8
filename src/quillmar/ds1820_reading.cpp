#include "ds1820_reading.h"

#include <algorithm>
#include <cfloat>
#include <cstdio>
#include <iterator>

#include "ds1820.h"
#include "keyword_names.h"
#include "pc/pc.h"
#include "plausibility.h"
#include "report.h"
#include "twelve_bit.h"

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
          "quillmar: a read time (-r, %s) of %d ms is shorter than the %d ms a DS1820 needs to convert; a "
          "reading that shows its power-on value is converted once more with %d ms\n",
          keyword::kReadTime, read_time, kDs1820ConversionMs, kDs18s20ConversionMs);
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

namespace {

// On a bus master with a strong pull-up (a DS2480B), which the DS1820's
// fixed wait was never made for: a parasite-powered DS1820 converts under
// the pull-up for the read time, one on its own supply signals its end and
// is polled, as the 12-bit families are, so that its reading takes its
// conversion and not -r. What the sensor said of its supply is asked once
// a run. False when the conversion cannot be waited for (said).
bool polled_ds1820(int16_t fd, _roms* rom_list, int16_t sensor, bool& polled) {
  polled = false;
  SensorFacts& facts = facts_of(rom_of(rom_list, sensor));
  if (!facts.power_known) {
    // A failed query counts as parasite power, the pull-up being safe for
    // both, and is asked again next time.
    const int16_t supply = ReadSupply(fd, fail_time);
    facts.parasite = supply <= 0;
    facts.power_known = supply >= 0;
    MatchROM(fd, fail_time, rom_list, sensor);
  }
  if (facts.parasite || facts.unpollable) return true;
  const int16_t busy = ReadTemperaturePolled(fd, fail_time, poll_bound(kDs18s20ConversionMs));
  if (busy < 0) {
    facts.power_known = false;
    return false;
  }
  if (busy == 0) {
    // Done at the first slot: a part that does not signal, which gets the
    // fixed wait from now on.
    facts.unpollable = true;
    if (read_time > kFirstPoll) pc::delay(static_cast<unsigned>(read_time - kFirstPoll));
  }
  polled = true;
  return true;
}

}  // namespace

int16_t read_ds1820(int16_t fd, _roms* rom_list, int16_t sensor, int16_t opts) {
  const bool pullup = StrongPullup(fd) > 0;
  if (!pullup) note_if_read_time_short();
  // Their results are ignored, only the scratchpad read decides: kept on purpose (docs/ARCHITECTURE.md).
  MatchROM(fd, fail_time, rom_list, sensor);
  bool polled = false;
  if (pullup && !polled_ds1820(fd, rom_list, sensor, polled)) {
    printf("Error reading Scratchpad\n");
    count_failed_reading(sensor, publish::Failure::kConversion);
    return -1;
  }
  if (!polled) {
    if (pullup) note_if_read_time_short();
    // A read time shorter than a DS18S20's conversion would let MAX_STEP's
    // second reading find the first one's value and confirm a spike.
    const bool second = second_reading_due(rom_of(rom_list, sensor));
    ReadTemperature(fd, fail_time, second ? std::max(read_time, kDs18s20ConversionMs) : read_time);
  }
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
