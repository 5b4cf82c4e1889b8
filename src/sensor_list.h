// The sensor list that the main module keeps and the device layer fills:
// ROM codes one after the other, each sensor known by its place.
#ifndef QUILLMAR_SENSOR_LIST_H
#define QUILLMAR_SENSOR_LIST_H

#include <cstdint>
#include <cstdlib>

namespace quillmar {

// A ROM code: the family code, the 48-bit serial number least significant
// byte first, and the CRC-8 of the seven before it.
constexpr int kRomSize = 8;
// Its bits, as a ROM search reads them one after the other.
constexpr int kRomBits = 8 * kRomSize;
// What Read Scratchpad returns, its CRC-8 last.
constexpr int kScratchpadSize = 9;

// The sensor list: `max` ROM codes of kRomSize bytes each, one after the
// other. The empty list is max 0 with roms null.
struct _roms {
  uint8_t* roms;
  int16_t max;
};

// The ROM code of the sensor at place `sensor` of the list.
inline uint8_t* rom_of(_roms* rom_list, int16_t sensor) { return rom_list->roms + kRomSize * sensor; }
inline const uint8_t* rom_of(const _roms* rom_list, int16_t sensor) { return rom_list->roms + kRomSize * sensor; }

// The list empty again, its block freed.
inline void release_list(_roms* rom_list) {
  if (rom_list->max > 0 && rom_list->roms != nullptr) free(rom_list->roms);
  rom_list->roms = nullptr;
  rom_list->max = 0;
}

}  // namespace quillmar

#endif
