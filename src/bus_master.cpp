// Where the kinds of bus master meet: the one place that tells them apart.
//
// The main module sets a port up with Setup and reads the bus through the
// device layer's operations (ds1820.h). A serial bus master, one that
// drives the bus itself (a passive adapter, a DS2480B), gets the device
// sequences written once for all of them (device_sequences.cpp) over its
// own transactions (bus_masters/serial_bus.h): serial_kind() below names
// its table. The Linux kernel's w1 master has no raw bus to offer, only
// sysfs files, and answers at the level of the operations itself
// (bus_masters/kernel_w1/w1_master.h). Every kind keeps the operations'
// results, messages and pairing as ds1820.h gives them, so that nothing
// above the device layer knows which kind it talks to.
#include <cstdio>

#include "bus_masters/ds2480b/ds2480b_adapter.h"
#include "bus_masters/kernel_w1/w1_master.h"
#include "bus_masters/passive/passive_adapter.h"
#include "device_messages.h"
#include "device_sequences.h"
#include "ds1820.h"
#include "pc/pc.h"

namespace quillmar {

namespace {

// The transactions of the serial bus master behind the port; null for the
// kernel's master.
const SerialBusMaster* serial_kind(int16_t fd) {
  switch (pc::bus_master(fd)) {
    case pc::BusMaster::kDs2480b:
      return &ds2480b::kAdapter;
    case pc::BusMaster::kKernelW1:
      return nullptr;
    case pc::BusMaster::kPassiveAdapter:
      break;
  }
  return &passive::kAdapter;
}

// An index the list does not hold has no ROM code to send; nothing goes on
// the bus for it.
bool in_list(const _roms* rom_list, int16_t rom) {
  if (rom_list->roms != nullptr && rom >= 0 && rom < rom_list->max) return true;
  printf(messages::kNotInList, rom);
  return false;
}

}  // namespace

int16_t Setup(uint8_t CmPt) {
  if (const SerialBusMaster* bus = serial_kind(CmPt)) return sequences::Setup(*bus, CmPt);
  return w1::Setup(CmPt);
}

int16_t MatchROM(int16_t fd, int16_t timeout, _roms* rom_list, int16_t rom) {
  if (!in_list(rom_list, rom)) return -1;
  if (const SerialBusMaster* bus = serial_kind(fd)) return sequences::MatchROM(*bus, fd, rom_of(rom_list, rom), rom);
  return w1::MatchROM(fd, timeout, rom_list, rom);
}

int16_t ReadTemperature(int16_t fd, int16_t fail_time, int16_t read_time) {
  if (const SerialBusMaster* bus = serial_kind(fd)) return sequences::ReadTemperature(*bus, fd, read_time);
  return w1::ReadTemperature(fd, fail_time, read_time);
}

int16_t ReadTemperaturePolled(int16_t fd, int16_t fail_time, int16_t bound) {
  if (const SerialBusMaster* bus = serial_kind(fd)) return sequences::ReadTemperaturePolled(*bus, fd, bound);
  return w1::ReadTemperaturePolled(fd, fail_time, bound);
}

int16_t ConvertTimed(int16_t fd, int16_t timeout, int16_t bound, ConversionTiming* timing) {
  if (const SerialBusMaster* bus = serial_kind(fd)) return sequences::ConvertTimed(*bus, fd, bound, timing);
  return w1::ConvertTimed(fd, timeout, bound, timing);
}

int16_t ReadScratchpad(int16_t fd, int16_t timeout, uint8_t* scpad) {
  if (const SerialBusMaster* bus = serial_kind(fd)) return sequences::ReadScratchpad(*bus, fd, scpad);
  return w1::ReadScratchpad(fd, timeout, scpad);
}

int16_t ReadPowerAll(int16_t fd, int16_t timeout) {
  if (const SerialBusMaster* bus = serial_kind(fd)) return sequences::ReadPowerAll(*bus, fd);
  return w1::ReadPowerAll(fd, timeout);
}

int16_t ConvertAll(int16_t fd, int16_t timeout, int16_t least, int16_t poll_bound) {
  if (const SerialBusMaster* bus = serial_kind(fd)) return sequences::ConvertAll(*bus, fd, least, poll_bound);
  return w1::ConvertAll(fd, timeout, least, poll_bound);
}

// The kernel's master reads each sensor's w1_slave as its turn comes.
int16_t FetchScratchpads(int16_t fd, const _roms* rom_list) {
  if (const SerialBusMaster* bus = serial_kind(fd)) return sequences::FetchScratchpads(*bus, fd, rom_list);
  return 0;
}

int16_t StrongPullup(int16_t fd) {
  if (const SerialBusMaster* bus = serial_kind(fd)) return bus->strong_pullup ? 1 : 0;
  return w1::StrongPullup(fd);
}

int16_t SkipROM(int16_t fd, int16_t timeout) {
  if (const SerialBusMaster* bus = serial_kind(fd)) return sequences::SkipROM(*bus, fd);
  return w1::SkipROM(fd, timeout);
}

int16_t ReadROM(int16_t fd, int16_t timeout) {
  if (const SerialBusMaster* bus = serial_kind(fd)) return sequences::ReadROM(*bus, fd);
  return w1::ReadROM(fd, timeout);
}

int16_t WriteLimits(int16_t fd, int16_t timeout, int16_t tl, int16_t th) {
  if (const SerialBusMaster* bus = serial_kind(fd)) return sequences::WriteLimits(*bus, fd, tl, th);
  return w1::WriteLimits(fd, timeout, tl, th);
}

int16_t WriteEE(int16_t fd, int16_t fail_time, int16_t read_time) {
  if (const SerialBusMaster* bus = serial_kind(fd)) return sequences::WriteEE(*bus, fd, read_time);
  return w1::WriteEE(fd, fail_time, read_time);
}

int16_t WriteConfig(int16_t fd, int16_t timeout, uint8_t th, uint8_t tl, uint8_t config) {
  if (const SerialBusMaster* bus = serial_kind(fd)) return sequences::WriteConfig(*bus, fd, th, tl, config);
  return w1::WriteConfig(fd, timeout, th, tl, config);
}

// A kind with a strong pull-up holds it over every copy, which a
// parasite-powered device writes its EEPROM from and an externally powered
// one does not mind; the kernel's master writes the command file of the
// sensor MatchROM chose.
int16_t CopyScratchpad(int16_t fd, int16_t timeout, bool parasite) {
  if (const SerialBusMaster* bus = serial_kind(fd)) return sequences::CopyScratchpad(*bus, fd);
  return w1::CopyScratchpad(fd, timeout, parasite);
}

int16_t ReadEE(int16_t fd, int16_t timeout) {
  if (const SerialBusMaster* bus = serial_kind(fd)) return sequences::ReadEE(*bus, fd);
  return w1::ReadEE(fd, timeout);
}

int16_t ReadPWR(int16_t fd, int16_t timeout) {
  if (const SerialBusMaster* bus = serial_kind(fd)) return sequences::ReadPWR(*bus, fd);
  return w1::ReadPWR(fd, timeout);
}

int16_t ReadSupply(int16_t fd, int16_t timeout) {
  (void)timeout;
  if (const SerialBusMaster* bus = serial_kind(fd)) return sequences::ReadSupply(*bus, fd);
  return 0;
}

int16_t SearchROM(int16_t fd, int16_t timeout, _roms* rom_list) {
  int16_t passed_over[kMaxFamilies];
  return SearchFamilies(fd, timeout, rom_list, &kDs1820Family, 1, passed_over);
}

int16_t SearchFamilies(int16_t fd, int16_t timeout, _roms* rom_list, const uint8_t* keep, int16_t keep_count,
                       int16_t passed_over[kMaxFamilies]) {
  if (const SerialBusMaster* bus = serial_kind(fd))
    return sequences::SearchFamilies(*bus, fd, rom_list, keep, keep_count, passed_over);
  return w1::SearchFamilies(fd, timeout, rom_list, keep, keep_count, passed_over);
}

}  // namespace quillmar
