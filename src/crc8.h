// The Dallas/Maxim 1-Wire CRC-8 and its checks of what the bus gave: a
// scratchpad and a ROM code. Every kind of bus master checks with these.
#ifndef QUILLMAR_CRC8_H
#define QUILLMAR_CRC8_H

#include <cstdint>

namespace quillmar {

extern const uint8_t crc_table[256];

// The CRC-8 register after `length` bytes fed through crc_table from 0; a
// block followed by its own CRC byte gives 0.
uint8_t crc8(const uint8_t* data, int length);

// The CRC-8 checks of a scratchpad read and of a ROM code a search found,
// with the fixed message of a failure on standard output ("CRC Error (%02X)
// with Scratchpad:" or "with ROM #", the bytes, " -- Skipping it"): 0 when
// the CRC holds, else -1.
int16_t CheckScratchpadCrc(const uint8_t* scpad);
int16_t CheckRomCrc(const uint8_t* rom);

}  // namespace quillmar

#endif
