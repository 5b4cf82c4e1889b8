#include "bus_conversion.h"

#include <algorithm>
#include <cstdio>

#include "ds1820.h"
#include "ds1820_reading.h"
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

// Standard error has said that a parasite-powered device keeps CONVERT_ALL
// from converting the bus at once.
bool parasite_noted = false;

void note_parasite_device() {
  if (parasite_noted) return;
  parasite_noted = true;
  fprintf(stderr,
          "Note: a device on the bus is parasite-powered; CONVERT_ALL 1 needs every device on its own supply, "
          "so the sensors convert one at a time\n");
}

}  // namespace

void forget_bus_facts() { parasite_noted = false; }

bool convert_bus(int16_t fd, const _roms* rom_list, BusConversion& conversion) {
  const int16_t power = ReadPowerAll(fd, fail_time);
  if (power < 0) return false;
  if (power == 0) {
    note_parasite_device();
    return false;
  }
  const ListedWaits waits = listed_waits(rom_list);
  const int16_t ds1820_wait = waits.any_ds1820 && read_time > 0 ? read_time : 0;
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
  return true;
}

int16_t report_converted(int16_t fd, _roms* rom_list, int16_t sensor, const BusConversion& conversion,
                         int16_t opts) {
  const uint8_t* rom = rom_of(rom_list, sensor);
  if (decoding_of(rom[0]) == Decoding::kCountRemain) return report_ds1820(fd, rom_list, sensor, opts);
  SensorFacts& facts = facts_of(rom);
  const bool polled = conversion.polled && !facts.unpollable;
  const ConversionWait wait = {static_cast<int16_t>(polled ? -1 : conversion.waited), false,
                               facts.unpollable || conversion.unpolled, polled};
  return report_twelve_bit(fd, rom_list, sensor, facts, wait, opts);
}

}  // namespace quillmar
