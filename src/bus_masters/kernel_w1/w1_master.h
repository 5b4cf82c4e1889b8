// A Linux kernel w1 bus master as a kind of bus master (a Raspberry Pi's
// w1-gpio, a DS2482 I2C bridge, a DS9490R USB adapter): the device
// layer's operations made of the files of its sysfs folder (w1_sysfs.h).
// It has no raw bus to offer, so it answers at the level of the
// operations: bus_master.cpp hands each operation of a port given as
// w1:FOLDER to these (the list's bounds checked before); ds1820.h says
// what each one does. The kernel does
// the bus's work itself: Match ROM is remembered for the function
// operation after it, a conversion happens inside the read of w1_slave
// (or of the whole bus through therm_bulk_read), and the search is the
// kernel's list of slaves put into the order of the program's own search.
#ifndef QUILLMAR_BUS_MASTERS_KERNEL_W1_W1_MASTER_H
#define QUILLMAR_BUS_MASTERS_KERNEL_W1_W1_MASTER_H

#include <cstdint>

#include "ds1820.h"
#include "families.h"
#include "sensor_list.h"

namespace quillmar::w1 {

int16_t Setup(uint8_t CmPt);
int16_t MatchROM(int16_t fd, int16_t timeout, _roms* rom_list, int16_t rom);
int16_t ReadTemperature(int16_t fd, int16_t fail_time, int16_t read_time);
int16_t ReadTemperaturePolled(int16_t fd, int16_t fail_time, int16_t bound);
int16_t ConvertTimed(int16_t fd, int16_t timeout, int16_t bound, ConversionTiming* timing);
int16_t ReadScratchpad(int16_t fd, int16_t timeout, uint8_t* scpad);
int16_t ReadPowerAll(int16_t fd, int16_t timeout);
int16_t ConvertAll(int16_t fd, int16_t timeout, int16_t least, int16_t poll_bound);
int16_t StrongPullup(int16_t fd);
int16_t SkipROM(int16_t fd, int16_t timeout);
int16_t ReadROM(int16_t fd, int16_t timeout);
int16_t WriteLimits(int16_t fd, int16_t timeout, int16_t tl, int16_t th);
int16_t WriteEE(int16_t fd, int16_t fail_time, int16_t read_time);
int16_t WriteConfig(int16_t fd, int16_t timeout, uint8_t th, uint8_t tl, uint8_t config);
int16_t CopyScratchpad(int16_t fd, int16_t timeout, bool parasite);
int16_t ReadEE(int16_t fd, int16_t timeout);
int16_t ReadPWR(int16_t fd, int16_t timeout);
int16_t SearchFamilies(int16_t fd, int16_t timeout, _roms* rom_list, const uint8_t* keep, int16_t keep_count,
                       int16_t passed_over[kMaxFamilies]);

}  // namespace quillmar::w1

#endif
