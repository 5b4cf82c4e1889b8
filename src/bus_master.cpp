// Where the kinds of bus master meet: the one place that tells them apart.
//
// The main module sets a port up with Setup and reads the bus through the
// device layer's operations (ds1820.h): select a ROM, convert, poll, read a
// scratchpad, ask for the power supply, convert the whole bus, search with
// families. Each is defined here once, and hands the call to the kind of
// bus master that the platform says stands behind the port (pc::bus_master):
// each kind has its own file, with the same operations under the same names
// in a namespace of its own (passive_master.h), and keeps whatever it must
// between calls itself. Every kind keeps the operations' results, messages
// and pairing as ds1820.h gives them, so that nothing above the device layer
// knows which kind it talks to.
//
// A new kind: a value of pc::BusMaster and the machine that reports it, a
// file with its namespace, and one case per operation below. A kind that
// cannot carry an operation fails it with a message of its own, as a
// failing step of the operation would.
#include "ds1820.h"
#include "ds2480b_master.h"
#include "onewire.h"
#include "passive_master.h"
#include "w1_master.h"
#include "pc/pc.h"

namespace quillmar {

namespace {

pc::BusMaster kind_of(int16_t fd) { return pc::bus_master(fd); }

}  // namespace

int16_t Setup(uint8_t CmPt) {
  switch (kind_of(CmPt)) {
    case pc::BusMaster::kDs2480b:
      return ds2480b::Setup(CmPt);
    case pc::BusMaster::kKernelW1:
      return w1::Setup(CmPt);
    case pc::BusMaster::kPassiveAdapter:
      break;
  }
  return passive::Setup(CmPt);
}

int16_t MatchROM(int16_t fd, int16_t timeout, _roms* rom_list, int16_t rom) {
  switch (kind_of(fd)) {
    case pc::BusMaster::kDs2480b:
      return ds2480b::MatchROM(fd, timeout, rom_list, rom);
    case pc::BusMaster::kKernelW1:
      return w1::MatchROM(fd, timeout, rom_list, rom);
    case pc::BusMaster::kPassiveAdapter:
      break;
  }
  return passive::MatchROM(fd, timeout, rom_list, rom);
}

int16_t ReadTemperature(int16_t fd, int16_t fail_time, int16_t read_time) {
  switch (kind_of(fd)) {
    case pc::BusMaster::kDs2480b:
      return ds2480b::ReadTemperature(fd, fail_time, read_time);
    case pc::BusMaster::kKernelW1:
      return w1::ReadTemperature(fd, fail_time, read_time);
    case pc::BusMaster::kPassiveAdapter:
      break;
  }
  return passive::ReadTemperature(fd, fail_time, read_time);
}

int16_t ReadTemperaturePolled(int16_t fd, int16_t fail_time, int16_t bound) {
  switch (kind_of(fd)) {
    case pc::BusMaster::kDs2480b:
      return ds2480b::ReadTemperaturePolled(fd, fail_time, bound);
    case pc::BusMaster::kKernelW1:
      return w1::ReadTemperaturePolled(fd, fail_time, bound);
    case pc::BusMaster::kPassiveAdapter:
      break;
  }
  return passive::ReadTemperaturePolled(fd, fail_time, bound);
}

int16_t ConvertTimed(int16_t fd, int16_t timeout, int16_t bound, ConversionTiming* timing) {
  (void)fd;
  (void)timeout;
  (void)bound;
  timing->why = "this build does not time conversions on the bus";
  return kConversionNotTimed;
}

int16_t ReadScratchpad(int16_t fd, int16_t timeout, uint8_t* scpad) {
  switch (kind_of(fd)) {
    case pc::BusMaster::kDs2480b:
      return ds2480b::ReadScratchpad(fd, timeout, scpad);
    case pc::BusMaster::kKernelW1:
      return w1::ReadScratchpad(fd, timeout, scpad);
    case pc::BusMaster::kPassiveAdapter:
      break;
  }
  return passive::ReadScratchpad(fd, timeout, scpad);
}

int16_t ReadPowerAll(int16_t fd, int16_t timeout) {
  switch (kind_of(fd)) {
    case pc::BusMaster::kDs2480b:
      return ds2480b::ReadPowerAll(fd, timeout);
    case pc::BusMaster::kKernelW1:
      return w1::ReadPowerAll(fd, timeout);
    case pc::BusMaster::kPassiveAdapter:
      break;
  }
  return passive::ReadPowerAll(fd, timeout);
}

int16_t ConvertAll(int16_t fd, int16_t timeout, int16_t least, int16_t poll_bound) {
  switch (kind_of(fd)) {
    case pc::BusMaster::kDs2480b:
      return ds2480b::ConvertAll(fd, timeout, least, poll_bound);
    case pc::BusMaster::kKernelW1:
      return w1::ConvertAll(fd, timeout, least, poll_bound);
    case pc::BusMaster::kPassiveAdapter:
      break;
  }
  return passive::ConvertAll(fd, timeout, least, poll_bound);
}

int16_t StrongPullup(int16_t fd) {
  switch (kind_of(fd)) {
    case pc::BusMaster::kDs2480b:
      return ds2480b::StrongPullup(fd);
    case pc::BusMaster::kKernelW1:
      return w1::StrongPullup(fd);
    case pc::BusMaster::kPassiveAdapter:
      break;
  }
  return passive::StrongPullup(fd);
}

int16_t SkipROM(int16_t fd, int16_t timeout) {
  switch (kind_of(fd)) {
    case pc::BusMaster::kDs2480b:
      return ds2480b::SkipROM(fd, timeout);
    case pc::BusMaster::kKernelW1:
      return w1::SkipROM(fd, timeout);
    case pc::BusMaster::kPassiveAdapter:
      break;
  }
  return passive::SkipROM(fd, timeout);
}

int16_t ReadROM(int16_t fd, int16_t timeout) {
  switch (kind_of(fd)) {
    case pc::BusMaster::kDs2480b:
      return ds2480b::ReadROM(fd, timeout);
    case pc::BusMaster::kKernelW1:
      return w1::ReadROM(fd, timeout);
    case pc::BusMaster::kPassiveAdapter:
      break;
  }
  return passive::ReadROM(fd, timeout);
}

int16_t WriteLimits(int16_t fd, int16_t timeout, int16_t tl, int16_t th) {
  switch (kind_of(fd)) {
    case pc::BusMaster::kDs2480b:
      return ds2480b::WriteLimits(fd, timeout, tl, th);
    case pc::BusMaster::kKernelW1:
      return w1::WriteLimits(fd, timeout, tl, th);
    case pc::BusMaster::kPassiveAdapter:
      break;
  }
  return passive::WriteLimits(fd, timeout, tl, th);
}

int16_t WriteEE(int16_t fd, int16_t fail_time, int16_t read_time) {
  switch (kind_of(fd)) {
    case pc::BusMaster::kDs2480b:
      return ds2480b::WriteEE(fd, fail_time, read_time);
    case pc::BusMaster::kKernelW1:
      return w1::WriteEE(fd, fail_time, read_time);
    case pc::BusMaster::kPassiveAdapter:
      break;
  }
  return passive::WriteEE(fd, fail_time, read_time);
}

// A kind with a strong pull-up (a DS2480B) switches it on over the copy for
// a parasite-powered device; the kernel's master writes the resolution
// file of the sensor MatchROM chose and its EEPROM command.
int16_t WriteConfig(int16_t fd, int16_t timeout, uint8_t th, uint8_t tl, uint8_t config) {
  switch (kind_of(fd)) {
    case pc::BusMaster::kDs2480b:
      return ds2480b::WriteConfig(fd, timeout, th, tl, config);
    case pc::BusMaster::kKernelW1:
      return w1::WriteConfig(fd, timeout, th, tl, config);
    case pc::BusMaster::kPassiveAdapter:
      break;
  }
  return passive::WriteConfig(fd, timeout, th, tl, config);
}

int16_t CopyScratchpad(int16_t fd, int16_t timeout, bool parasite) {
  switch (kind_of(fd)) {
    case pc::BusMaster::kDs2480b:
      return ds2480b::CopyScratchpad(fd, timeout, parasite);
    case pc::BusMaster::kKernelW1:
      return w1::CopyScratchpad(fd, timeout, parasite);
    case pc::BusMaster::kPassiveAdapter:
      break;
  }
  return passive::CopyScratchpad(fd, timeout, parasite);
}

int16_t ReadEE(int16_t fd, int16_t timeout) {
  switch (kind_of(fd)) {
    case pc::BusMaster::kDs2480b:
      return ds2480b::ReadEE(fd, timeout);
    case pc::BusMaster::kKernelW1:
      return w1::ReadEE(fd, timeout);
    case pc::BusMaster::kPassiveAdapter:
      break;
  }
  return passive::ReadEE(fd, timeout);
}

int16_t ReadPWR(int16_t fd, int16_t timeout) {
  switch (kind_of(fd)) {
    case pc::BusMaster::kDs2480b:
      return ds2480b::ReadPWR(fd, timeout);
    case pc::BusMaster::kKernelW1:
      return w1::ReadPWR(fd, timeout);
    case pc::BusMaster::kPassiveAdapter:
      break;
  }
  return passive::ReadPWR(fd, timeout);
}

int16_t SearchROM(int16_t fd, int16_t timeout, _roms* rom_list) {
  switch (kind_of(fd)) {
    case pc::BusMaster::kDs2480b:
      return ds2480b::SearchROM(fd, timeout, rom_list);
    case pc::BusMaster::kKernelW1:
      return w1::SearchROM(fd, timeout, rom_list);
    case pc::BusMaster::kPassiveAdapter:
      break;
  }
  return passive::SearchROM(fd, timeout, rom_list);
}

int16_t SearchFamilies(int16_t fd, int16_t timeout, _roms* rom_list, const uint8_t* keep, int16_t keep_count,
                       int16_t passed_over[kMaxFamilies]) {
  switch (kind_of(fd)) {
    case pc::BusMaster::kDs2480b:
      return ds2480b::SearchFamilies(fd, timeout, rom_list, keep, keep_count, passed_over);
    case pc::BusMaster::kKernelW1:
      return w1::SearchFamilies(fd, timeout, rom_list, keep, keep_count, passed_over);
    case pc::BusMaster::kPassiveAdapter:
      break;
  }
  return passive::SearchFamilies(fd, timeout, rom_list, keep, keep_count, passed_over);
}

}  // namespace quillmar
