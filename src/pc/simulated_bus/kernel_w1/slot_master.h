// The slots of a bus master that drives the line itself, as the kernel's
// w1-gpio does: resets, bits and bytes on the simulated bus at a time
// cursor of its own. The bus takes a master's low pulses as UART frames,
// so a reset is 0xF0 at 115200/11 baud and a slot one frame at 115200
// baud (0xFF for a write-1 or read slot, 0x00 for a write-0), which keeps
// every pulse within the bus's timing table.
#ifndef QUILLMAR_PC_SLOT_MASTER_H
#define QUILLMAR_PC_SLOT_MASTER_H

#include <cstdint>

#include "pc/simulated_bus/bit_time.h"
#include "pc/simulated_bus/one_wire_bus.h"
#include "pc/simulated_bus/virtual_time.h"

namespace quillmar::pc {

class SlotMaster {
 public:
  explicit SlotMaster(Bus& bus);

  // A reset pulse; true when a device answered with its presence.
  bool reset();
  void write_bit(bool bit);
  bool read_bit();
  void write_byte(uint8_t byte);
  uint8_t read_byte();
  // The line left high for `time`, as during a conversion.
  void wait(Nanos time) { now_ += time; }
  // Nothing happens before `t`.
  void catch_up(Nanos t) { now_ = t > now_ ? t : now_; }
  Nanos now() const { return now_; }
  Bus& bus() { return bus_; }

 private:
  Echo frame(uint8_t byte, BitTime bit_time);

  Bus& bus_;
  BitTime slot_bit_ = BitTime::from_divisor(1);
  BitTime reset_bit_ = BitTime::from_divisor(11);
  Nanos now_ = 0;
};

}  // namespace quillmar::pc

#endif
