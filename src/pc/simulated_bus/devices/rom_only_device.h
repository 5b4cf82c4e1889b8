// A device of any family other than the DS1820's (a serial number chip, a
// thermometer of another kind): it takes part in the ROM commands and
// ignores every function command.
#ifndef QUILLMAR_PC_ROM_ONLY_DEVICE_H
#define QUILLMAR_PC_ROM_ONLY_DEVICE_H

#include "pc/simulated_bus/devices/rom_device.h"

namespace quillmar::pc {

class RomOnlyDevice final : public RomDevice {
 public:
  explicit RomOnlyDevice(const RomCode& rom) : RomDevice(rom) {}
};

}  // namespace quillmar::pc

#endif
