// The thermometer families that the program reads: one row per family, read
// by the search filter, the readings and the names that are published. A
// new family is a new row here (and, if its scratchpad means something new,
// a new Decoding with its reading in the main module).
//
// The simulator's device models keep their own codes and times on purpose:
// they model the data sheets, not this program.
#ifndef QUILLMAR_FAMILIES_H
#define QUILLMAR_FAMILIES_H

#include <cstdint>

namespace quillmar {

constexpr uint8_t kDs1820Family = 0x10;  // and the DS18S20
constexpr uint8_t kDs18b20Family = 0x28;
constexpr uint8_t kDs1822Family = 0x22;
constexpr uint8_t kDs1825Family = 0x3B;  // and the MAX31850, told apart by configuration bit 7
constexpr uint8_t kDs28ea00Family = 0x42;

// How a family's scratchpad gives degrees, and how its conversion is waited
// for.
enum class Decoding : uint8_t {
  // Half degrees in bytes 0 and 1, refined by Count Remain and Count Per C;
  // the conversion gets the read_time wait.
  kCountRemain,
  // Sixteenths in bytes 0 and 1 at the resolution of the configuration
  // byte; the conversion is polled, or waited for as its resolution needs.
  kTwelveBit,
};

struct Family {
  uint8_t code;
  const char* name;  // what users call it, in messages and in published models
  Decoding decoding;
  // The data sheet's longest conversion in ms at 9, 10, 11 and 12 bits.
  int16_t conversion_ms[4];
  // The configuration bit that marks a MAX31850 sharing the family code, or 0.
  uint8_t max31850_bit;
};

constexpr int kMaxFamilies = 5;  // every family the program can read
inline constexpr Family kFamilies[kMaxFamilies] = {
    {kDs1820Family, "DS1820", Decoding::kCountRemain, {0, 0, 0, 0}, 0},
    {kDs18b20Family, "DS18B20", Decoding::kTwelveBit, {94, 188, 375, 750}, 0},
    {kDs1822Family, "DS1822", Decoding::kTwelveBit, {94, 188, 375, 750}, 0},
    {kDs1825Family, "DS1825/MAX31850", Decoding::kTwelveBit, {94, 188, 375, 750}, 0x80},
    {kDs28ea00Family, "DS28EA00", Decoding::kTwelveBit, {94, 188, 375, 750}, 0},
};

// The longest conversion of any 12-bit family at any resolution, and the
// MAX31850's.
constexpr int16_t kLongestConversionMs = 750;
constexpr int16_t kMax31850ConversionMs = 100;

// The family's place in kFamilies, or -1 for a family the program cannot read.
inline int family_index(uint8_t code) {
  for (int i = 0; i < kMaxFamilies; ++i)
    if (kFamilies[i].code == code) return i;
  return -1;
}

// Its row, or null.
inline const Family* family_of(uint8_t code) {
  const int index = family_index(code);
  return index < 0 ? nullptr : &kFamilies[index];
}

// Every family the program does not know reads as a DS1820.
inline Decoding decoding_of(uint8_t code) {
  const Family* family = family_of(code);
  return family != nullptr ? family->decoding : Decoding::kCountRemain;
}

inline bool twelve_bit_family(uint8_t code) { return decoding_of(code) == Decoding::kTwelveBit; }

// What the scratchpad of a 12-bit family says of itself.
constexpr int kConfigurationByte = 4;

inline int resolution_bits(const uint8_t* scratch) { return 9 + ((scratch[kConfigurationByte] >> 5) & 0x03); }

inline bool max31850(uint8_t code, const uint8_t* scratch) {
  const Family* family = family_of(code);
  return family != nullptr && (scratch[kConfigurationByte] & family->max31850_bit) != 0;
}

// The time the conversion that made this scratchpad takes, of a 12-bit family.
inline int16_t conversion_ms(uint8_t code, const uint8_t* scratch) {
  if (max31850(code, scratch)) return kMax31850ConversionMs;
  return family_of(code)->conversion_ms[resolution_bits(scratch) - 9];
}

}  // namespace quillmar

#endif
