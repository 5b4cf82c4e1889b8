// The DS2480B line driver as a kind of bus master: the device layer's
// operations as transactions of the chip's commands (ds2480b_link.h).
// bus_master.cpp hands each operation of a port with a DS2480B to these;
// ds1820.h says what each one does, and every message, result and bus
// sequence is the passive adapter's, with three differences:
//  - MatchROM and SkipROM only remember the device selected: its reset and
//    ROM command go out with the function command that follows, as one
//    transaction, and say their failures then, before that command's;
//  - a conversion or copy that is waited out (not polled) runs under the
//    strong pull-up, armed on the last bit of the command and ended when
//    the wait is over, so that parasite-powered devices get their power,
//    all of them at once after Skip ROM;
//  - the search asks the chip's search accelerator for a whole pass.
#ifndef QUILLMAR_DS2480B_MASTER_H
#define QUILLMAR_DS2480B_MASTER_H

#include <cstdint>

#include "ds1820.h"

namespace quillmar::ds2480b {

int16_t Setup(uint8_t CmPt);
int16_t MatchROM(int16_t fd, int16_t timeout, _roms* rom_list, int16_t rom);
int16_t ReadTemperature(int16_t fd, int16_t fail_time, int16_t read_time);
int16_t ReadTemperaturePolled(int16_t fd, int16_t fail_time, int16_t bound);
int16_t ReadScratchpad(int16_t fd, int16_t timeout, uint8_t* scpad);
int16_t ReadPowerAll(int16_t fd, int16_t timeout);
int16_t ConvertAll(int16_t fd, int16_t timeout, int16_t least, int16_t poll_bound);
int16_t StrongPullup(int16_t fd);
int16_t SkipROM(int16_t fd, int16_t timeout);
int16_t ReadROM(int16_t fd, int16_t timeout);
int16_t WriteLimits(int16_t fd, int16_t timeout, int16_t tl, int16_t th);
int16_t WriteEE(int16_t fd, int16_t fail_time, int16_t read_time);
int16_t ReadEE(int16_t fd, int16_t timeout);
int16_t ReadPWR(int16_t fd, int16_t timeout);
int16_t SearchROM(int16_t fd, int16_t timeout, _roms* rom_list);
int16_t SearchFamilies(int16_t fd, int16_t timeout, _roms* rom_list, const uint8_t* keep, int16_t keep_count,
                       int16_t passed_over[kMaxFamilies]);

}  // namespace quillmar::ds2480b

#endif
