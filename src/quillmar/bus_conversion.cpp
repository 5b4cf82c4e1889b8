#include "bus_conversion.h"

#include <algorithm>
#include <cstdio>

#include "ds1820.h"
#include "ds1820_reading.h"
#include "keyword_names.h"
#include "pc/pc.h"
#include "twelve_bit.h"

namespace quillmar {

namespace {

// What the wait of the whole bus must cover: the longest that a reading of
// one sensor would wait for any listed sensor.
struct ListedWaits {
  bool any_ds1820 = false;
  bool any_twelve_bit = false;
  int16_t longest_twelve_bit = 0;  // the conversion time of the slowest
  int16_t longest_unpollable = 0;  // of those known not to signal the end
};

ListedWaits listed_waits(const _roms* rom_list) {
  ListedWaits waits;
  for (int16_t sensor = 0; sensor < rom_list->max; ++sensor) {
    const uint8_t* rom = rom_of(rom_list, sensor);
    if (!twelve_bit_family(rom[0])) {
      waits.any_ds1820 = true;
      continue;
    }
    const SensorFacts& facts = facts_of(rom);
    waits.any_twelve_bit = true;
    waits.longest_twelve_bit = std::max(waits.longest_twelve_bit, facts.conversion);
    if (facts.unpollable) waits.longest_unpollable = std::max(waits.longest_unpollable, facts.conversion);
  }
  return waits;
}

// What keeps CONVERT_ALL from converting the bus at once, each said once a
// run on standard error: what the Read Power Supply slots showed.
enum class PowerSeen { kParasite, kLineLow, kNoise, kUnsteady, kCount };
bool power_noted[static_cast<int>(PowerSeen::kCount)] = {};

void note_power_seen(PowerSeen seen) {
  bool& noted = power_noted[static_cast<int>(seen)];
  if (noted) return;
  noted = true;
  switch (seen) {
    case PowerSeen::kParasite:
      fprintf(stderr,
              "Note: a device on the bus is parasite-powered; %s 1 needs every device on its own supply, "
              "so the sensors convert one at a time\n",
              keyword::kConvertAll);
      break;
    case PowerSeen::kLineLow:
      fprintf(stderr,
              "quillmar: a device holds the bus low (every slot of Read Power Supply read 0), so whether one is "
              "parasite-powered cannot be told; %s 1 converts the sensors one at a time while it does\n",
              keyword::kConvertAll);
      break;
    case PowerSeen::kNoise:
      fprintf(stderr,
              "quillmar: noise on the bus changed the Read Power Supply command as it went out, so its answer tells "
              "nothing; %s 1 converts the sensors one at a time in such a sample\n",
              keyword::kConvertAll);
      break;
    case PowerSeen::kUnsteady:
      fprintf(stderr,
              "quillmar: Read Power Supply answered parasite-powered once and not the next time, as noise on the bus "
              "would; %s 1 converts the sensors one at a time in such a sample\n",
              keyword::kConvertAll);
      break;
    case PowerSeen::kCount:
      break;
  }
}

// Whether the bus can convert at once: 1 when no device is parasite-powered,
// or one is and the bus master's strong pull-up feeds them all (`parasite`
// then says so); 0 when it cannot (said on standard error), -1 when the
// link fails. A parasite-powered device answers 0 every time it is asked;
// noise does not, so a 0 is asked again before it counts.
int16_t bus_converts_at_once(int16_t fd, bool& parasite) {
  int16_t power = ReadPowerAll(fd, fail_time);
  if (power == 0) {
    const int16_t again = ReadPowerAll(fd, fail_time);
    if (again == -1) return -1;
    if (again != 0) {
      note_power_seen(PowerSeen::kUnsteady);
      return 0;
    }
  }
  switch (power) {
    case 0:
      if (StrongPullup(fd) > 0) {
        parasite = true;
        return 1;
      }
      note_power_seen(PowerSeen::kParasite);
      return 0;
    case kPowerAnswerLineLow:
      note_power_seen(PowerSeen::kLineLow);
      return 0;
    case kPowerAnswerDisturbed:
      note_power_seen(PowerSeen::kNoise);
      return 0;
    default:
      return power < 0 ? -1 : 1;
  }
}

}  // namespace

void forget_bus_facts() {
  for (bool& noted : power_noted) noted = false;
}

bool convert_bus(int16_t fd, const _roms* rom_list, BusConversion& conversion) {
  bool parasite = false;
  if (bus_converts_at_once(fd, parasite) <= 0) return false;
  const ListedWaits waits = listed_waits(rom_list);
  if (waits.any_ds1820) note_if_read_time_short();
  const int16_t ds1820_wait = waits.any_ds1820 && read_time > 0 ? read_time : 0;
  if (parasite) {
    // The strong pull-up feeds every parasite-powered device at once, but a
    // read slot would cut it: the wait is the slowest listed sensor's.
    conversion = {std::max({ds1820_wait, waits.longest_unpollable, waits.longest_twelve_bit}), false, false, true};
    return ConvertAll(fd, fail_time, conversion.waited, 0) >= 0 && FetchScratchpads(fd, rom_list) >= 0;
  }
  conversion = {std::max(ds1820_wait, waits.longest_unpollable), waits.any_twelve_bit, false};
  const int16_t bound = waits.any_twelve_bit ? poll_bound(waits.longest_twelve_bit) : 0;
  const int16_t busy = ConvertAll(fd, fail_time, conversion.waited, bound);
  if (busy < 0) return false;
  if (waits.any_twelve_bit && busy == 0) {
    // As for one sensor that answers 1 at once: none of them can be polled,
    // and their end comes when the data sheet says.
    const int16_t already = std::max(conversion.waited, kFirstPoll);
    if (waits.longest_twelve_bit > already) pc::delay(static_cast<unsigned>(waits.longest_twelve_bit - already));
    conversion = {std::max(conversion.waited, waits.longest_twelve_bit), false, true};
  }
  return FetchScratchpads(fd, rom_list) >= 0;
}

int16_t report_converted(int16_t fd, _roms* rom_list, int16_t sensor, const BusConversion& conversion,
                         int16_t opts) {
  const uint8_t* rom = rom_of(rom_list, sensor);
  if (decoding_of(rom[0]) == Decoding::kCountRemain) return report_ds1820(fd, rom_list, sensor, opts);
  SensorFacts& facts = facts_of(rom);
  const bool polled = conversion.polled && !facts.unpollable;
  // Beside a parasite-powered device a sensor whose supply is not known yet
  // counts as parasite-powered, as where Read Power Supply cannot tell.
  const bool parasite = conversion.parasite_on_bus && (!facts.power_known || facts.parasite);
  const ConversionWait wait = {static_cast<int16_t>(polled ? -1 : conversion.waited), parasite,
                               facts.unpollable || conversion.unpolled, polled};
  return report_twelve_bit(fd, rom_list, sensor, facts, wait, opts);
}

}  // namespace quillmar
