// The device layer's operations on a serial bus master: the 1-Wire
// sequences of each one (the selection, the function command, its wait or
// poll, the reads and their checks, the closing reset, the search's
// walk) written once over the kind's transactions (bus_masters/
// serial_bus.h). ds1820.h says what each operation does; bus_master.cpp
// hands the calls of a port with a serial bus master here, with the kind.
#ifndef QUILLMAR_DEVICE_SEQUENCES_H
#define QUILLMAR_DEVICE_SEQUENCES_H

#include <cstdint>

#include "bus_masters/serial_bus.h"
#include "ds1820.h"
#include "families.h"
#include "sensor_list.h"

namespace quillmar::sequences {

int16_t Setup(const SerialBusMaster& bus, uint8_t port);
// `rom` is the code of the sensor at place `index` of the list.
int16_t MatchROM(const SerialBusMaster& bus, int16_t fd, const uint8_t* rom, int16_t index);
int16_t SkipROM(const SerialBusMaster& bus, int16_t fd);
int16_t ReadROM(const SerialBusMaster& bus, int16_t fd);
int16_t ReadTemperature(const SerialBusMaster& bus, int16_t fd, int16_t read_time);
int16_t ReadTemperaturePolled(const SerialBusMaster& bus, int16_t fd, int16_t bound);
int16_t ConvertTimed(const SerialBusMaster& bus, int16_t fd, int16_t bound, ConversionTiming* timing);
int16_t ReadScratchpad(const SerialBusMaster& bus, int16_t fd, uint8_t* scpad);
int16_t ReadPowerAll(const SerialBusMaster& bus, int16_t fd);
int16_t ConvertAll(const SerialBusMaster& bus, int16_t fd, int16_t least, int16_t poll_bound);
int16_t WriteLimits(const SerialBusMaster& bus, int16_t fd, int16_t tl, int16_t th);
int16_t WriteEE(const SerialBusMaster& bus, int16_t fd, int16_t read_time);
int16_t WriteConfig(const SerialBusMaster& bus, int16_t fd, uint8_t th, uint8_t tl, uint8_t config);
int16_t CopyScratchpad(const SerialBusMaster& bus, int16_t fd);
int16_t ReadEE(const SerialBusMaster& bus, int16_t fd);
int16_t ReadPWR(const SerialBusMaster& bus, int16_t fd);
int16_t ReadSupply(const SerialBusMaster& bus, int16_t fd);
int16_t FetchScratchpads(const SerialBusMaster& bus, int16_t fd, const _roms* rom_list);
int16_t SearchFamilies(const SerialBusMaster& bus, int16_t fd, _roms* rom_list, const uint8_t* keep,
                       int16_t keep_count, int16_t passed_over[kMaxFamilies]);

}  // namespace quillmar::sequences

#endif
