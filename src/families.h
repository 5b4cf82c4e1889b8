// The thermometer families that the program reads: one row per family, read
// by the search filter, the hint of what a search passed over, the readings,
// the RESOLUTION line and the models that are published. A new family is a
// new row here (and, if its scratchpad means something new, a new Decoding
// with its reading in the main module).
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
constexpr uint8_t kDs1825Family = 0x3B;  // and the MAX31850, told apart by configuration bit 7 (its row)
constexpr uint8_t kDs28ea00Family = 0x42;

// How a part's scratchpad gives degrees. Every decoding but kCountRemain
// converts as the 12-bit families do: polled, or waited for as long as
// its resolution needs.
enum class Decoding : uint8_t {
  // Half degrees in bytes 0 and 1, refined by Count Remain and Count Per C;
  // the conversion gets the read_time wait.
  kCountRemain,
  // Sixteenths in bytes 0 and 1 at the resolution of the configuration
  // byte, which RESOLUTION sets.
  kTwelveBit,
  // A thermocouple's quarter degrees in bytes 0 and 1 with its fault bit,
  // the cold junction and its fault bits in bytes 2 and 3; the resolution
  // is fixed.
  kThermocouple,
};

// One product: what it is called and how it reads.
struct Part {
  const char* model;  // in messages and in published models
  Decoding decoding;
  // The data sheet's longest conversion in ms at 9, 10, 11 and 12 bits (a
  // part of a fixed resolution: the same four).
  int16_t conversion_ms[4];
};

struct Family {
  uint8_t code;
  const char* name;  // what users call the family, in messages
  Part part;
  // The configuration bit that marks the other part sharing the family
  // code, or 0 where none does; then `other` is what that part is.
  uint8_t other_bit;
  Part other;
};

constexpr Part kNoOtherPart = {nullptr, Decoding::kCountRemain, {0, 0, 0, 0}};

// Every family the program can read. A family that reads as one of these
// does is one row here; one that does not is its row and a Decoding with
// its reading in the main module.
inline constexpr Family kFamilies[] = {
    {kDs1820Family, "DS1820", {"DS1820", Decoding::kCountRemain, {0, 0, 0, 0}}, 0, kNoOtherPart},
    {kDs18b20Family, "DS18B20", {"DS18B20", Decoding::kTwelveBit, {94, 188, 375, 750}}, 0, kNoOtherPart},
    {kDs1822Family, "DS1822", {"DS1822", Decoding::kTwelveBit, {94, 188, 375, 750}}, 0, kNoOtherPart},
    {kDs1825Family, "DS1825/MAX31850", {"DS1825", Decoding::kTwelveBit, {94, 188, 375, 750}}, 0x80,
     {"MAX31850", Decoding::kThermocouple, {100, 100, 100, 100}}},
    {kDs28ea00Family, "DS28EA00", {"DS28EA00", Decoding::kTwelveBit, {94, 188, 375, 750}}, 0, kNoOtherPart},
};
constexpr int kMaxFamilies = static_cast<int>(sizeof kFamilies / sizeof kFamilies[0]);

// The longest conversion of any part that converts as the 12-bit families
// do, at any resolution: what a wait must cover before the scratchpad says
// which part and resolution a sensor has.
constexpr int16_t longest_conversion_ms(const Part& part, int16_t longest) {
  if (part.model == nullptr || part.decoding == Decoding::kCountRemain) return longest;
  for (const int16_t ms : part.conversion_ms) longest = ms > longest ? ms : longest;
  return longest;
}
constexpr int16_t longest_conversion_ms() {
  int16_t longest = 0;
  for (const Family& family : kFamilies)
    longest = longest_conversion_ms(family.other, longest_conversion_ms(family.part, longest));
  return longest;
}
constexpr int16_t kLongestConversionMs = longest_conversion_ms();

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

// How the family's sensors are read before their scratchpad says which
// part they are: every family the program does not know reads as a DS1820.
inline Decoding decoding_of(uint8_t code) {
  const Family* family = family_of(code);
  return family != nullptr ? family->part.decoding : Decoding::kCountRemain;
}

inline bool twelve_bit_family(uint8_t code) { return decoding_of(code) != Decoding::kCountRemain; }

// What the scratchpad of a 12-bit family says of itself.
constexpr int kConfigurationByte = 4;

inline int resolution_bits(const uint8_t* scratch) { return 9 + ((scratch[kConfigurationByte] >> 5) & 0x03); }

// The part that made this scratchpad, of a family the program can read.
inline const Part& part_of(const Family& family, const uint8_t* scratch) {
  return (scratch[kConfigurationByte] & family.other_bit) != 0 ? family.other : family.part;
}

// The part of a 12-bit family that made this scratchpad.
inline const Part& part_of(uint8_t code, const uint8_t* scratch) { return part_of(*family_of(code), scratch); }

// Its resolution is set by its configuration byte, and RESOLUTION sets it.
inline bool resolution_settable(const Part& part) { return part.decoding == Decoding::kTwelveBit; }

// Some part of the family can have its resolution set.
inline bool family_resolution_settable(uint8_t code) {
  const Family* family = family_of(code);
  return family != nullptr &&
         (resolution_settable(family->part) || (family->other_bit != 0 && resolution_settable(family->other)));
}

// The time the conversion that made this scratchpad takes, of a 12-bit family.
inline int16_t conversion_ms(uint8_t code, const uint8_t* scratch) {
  return part_of(code, scratch).conversion_ms[resolution_bits(scratch) - 9];
}

}  // namespace quillmar

#endif
