// The thermometer families that the program reads.
#ifndef QUILLMAR_FAMILIES_H
#define QUILLMAR_FAMILIES_H

#include <cstdint>

namespace quillmar {

constexpr int kMaxFamilies = 5;  // every family the program can read

// The thermometer families the program reads, and what users call them.
constexpr uint8_t kDs1820Family = 0x10;  // and the DS18S20
constexpr uint8_t kDs18b20Family = 0x28;
constexpr uint8_t kDs1822Family = 0x22;
constexpr uint8_t kDs1825Family = 0x3B;  // and the MAX31850, told apart by configuration bit 7
constexpr uint8_t kDs28ea00Family = 0x42;
constexpr uint8_t kReadableFamilies[kMaxFamilies] = {kDs1820Family, kDs18b20Family, kDs1822Family, kDs1825Family,
                                                     kDs28ea00Family};
extern const char* const kFamilyNames[kMaxFamilies];
// Its place in kReadableFamilies, or -1 for a family the program cannot read.
int family_index(uint8_t family);

}  // namespace quillmar

#endif
