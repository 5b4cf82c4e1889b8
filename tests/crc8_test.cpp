// The 1-Wire CRC-8 table: the published catalogue values and the property
// that every check in the device layer relies on (a block followed by its
// own CRC leaves the register at 0).
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "ds1820.h"

namespace {

uint8_t crc_of(const std::vector<uint8_t>& bytes) {
  return quillmar::crc8(bytes.data(), static_cast<int>(bytes.size()));
}

// The register after one byte, shifted out bit by bit with the reflected
// polynomial 0x8C: an independent way to reach every table entry.
uint8_t crc_bitwise(uint8_t byte) {
  uint8_t crc = byte;
  for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? static_cast<uint8_t>((crc >> 1) ^ 0x8C) : crc >> 1;
  return crc;
}

TEST(Crc8, TableEntriesNamedByTheCatalogue) {
  EXPECT_EQ(quillmar::crc_table[0x00], 0x00);
  EXPECT_EQ(quillmar::crc_table[0x01], 0x5E);
  EXPECT_EQ(quillmar::crc_table[0x80], 0x8C);
  EXPECT_EQ(quillmar::crc_table[0xFF], 0x35);
}

TEST(Crc8, EveryEntryIsTheRegisterAfterThatByte) {
  for (int i = 0; i < 256; ++i) {
    EXPECT_EQ(quillmar::crc_table[i], crc_bitwise(static_cast<uint8_t>(i))) << "entry " << i;
  }
}

struct CrcVector {
  const char* name;
  std::vector<uint8_t> bytes;
  uint8_t crc;
};

void PrintTo(const CrcVector& c, std::ostream* os) { *os << c.name; }

class Crc8Vectors : public testing::TestWithParam<CrcVector> {};

TEST_P(Crc8Vectors, Residue) { EXPECT_EQ(crc_of(GetParam().bytes), GetParam().crc); }

INSTANTIATE_TEST_SUITE_P(
    Catalogue, Crc8Vectors,
    testing::Values(
        CrcVector{"CheckValue", {'1', '2', '3', '4', '5', '6', '7', '8', '9'}, 0xA1},
        CrcVector{"NineZeroBytesPass", std::vector<uint8_t>(9, 0x00), 0x00},
        CrcVector{"NineOnesBytesFail", std::vector<uint8_t>(9, 0xFF), 0x63},
        CrcVector{"RomCodeWithItsCrc", {0x10, 0x5A, 0x3C, 0x21, 0x07, 0x00, 0x00, 0x3A}, 0x00},
        CrcVector{"SecondRomCodeWithItsCrc", {0x10, 0xC8, 0x2F, 0x96, 0x02, 0x08, 0x00, 0x83}, 0x00},
        CrcVector{"SevenBytesGiveTheCrcByte", {0x10, 0x5A, 0x3C, 0x21, 0x07, 0x00, 0x00}, 0x3A},
        // A DS1820 scratchpad at 25 C: 32 00 4B 46 FF FF 0C 10 and its CRC.
        CrcVector{"ScratchpadWithItsCrc", {0x32, 0x00, 0x4B, 0x46, 0xFF, 0xFF, 0x0C, 0x10, 0x6B}, 0x00}),
    [](const testing::TestParamInfo<CrcVector>& info) { return std::string(info.param.name); });

TEST(Crc8, AnySingleBitFlipOfACheckedBlockIsSeen) {
  const std::vector<uint8_t> block = {0x32, 0x00, 0x4B, 0x46, 0xFF, 0xFF, 0x0C, 0x10, 0x6B};
  ASSERT_EQ(crc_of(block), 0);
  for (size_t byte = 0; byte < block.size(); ++byte) {
    for (int bit = 0; bit < 8; ++bit) {
      std::vector<uint8_t> flipped = block;
      flipped[byte] ^= static_cast<uint8_t>(1 << bit);
      EXPECT_NE(crc_of(flipped), 0) << "byte " << byte << " bit " << bit;
    }
  }
}

}  // namespace
