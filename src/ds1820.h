// The DS1820 device layer: 1-Wire ROM commands, DS1820 function commands,
// the CRC-8 and the ROM search.
#ifndef QUILLMAR_DS1820_H
#define QUILLMAR_DS1820_H

#include <cstdint>

#include "quillmar.h"

namespace quillmar {

extern const uint8_t crc_table[256];

// The CRC-8 register after `length` bytes fed through crc_table from 0; a
// block followed by its own CRC byte gives 0.
uint8_t crc8(const uint8_t* data, int length);

int16_t MatchROM(int16_t fd, int16_t timeout, _roms* rom_list, int16_t rom);
int16_t ReadTemperature(int16_t fd, int16_t fail_time, int16_t read_time);
int16_t ReadScratchpad(int16_t fd, int16_t timeout, uint8_t* scpad);
int16_t SkipROM(int16_t fd, int16_t timeout);
int16_t ReadROM(int16_t fd, int16_t timeout);
int16_t WriteLimits(int16_t fd, int16_t timeout, int16_t tl, int16_t th);
int16_t WriteEE(int16_t fd, int16_t fail_time, int16_t read_time);
int16_t ReadEE(int16_t fd, int16_t timeout);
int16_t ReadPWR(int16_t fd, int16_t timeout);
int16_t SearchROM(int16_t fd, int16_t timeout, _roms* rom_list);

}  // namespace quillmar

#endif
