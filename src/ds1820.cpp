#include "ds1820.h"

#include <cstdio>
#include <cstdlib>

#include "onewire.h"
#include "pc/pc.h"

namespace quillmar {

const uint8_t crc_table[256] = {0};

int16_t MatchROM(int16_t, int16_t, _roms*, int16_t) { return -1; }
int16_t ReadTemperature(int16_t, int16_t, int16_t) { return -1; }
int16_t ReadScratchpad(int16_t, int16_t, uint8_t*) { return -1; }
int16_t SkipROM(int16_t, int16_t) { return -1; }
int16_t ReadROM(int16_t, int16_t) { return -1; }
int16_t WriteLimits(int16_t, int16_t, int16_t, int16_t) { return -1; }
int16_t WriteEE(int16_t, int16_t, int16_t) { return -1; }
int16_t ReadEE(int16_t, int16_t) { return -1; }
int16_t ReadPWR(int16_t, int16_t) { return -1; }
int16_t SearchROM(int16_t, int16_t, _roms*) { return -1; }

}  // namespace quillmar
