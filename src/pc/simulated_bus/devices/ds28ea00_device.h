// The DS28EA00: a DS18B20-like thermometer with the chain function that
// tells its place on a wire of several. Chain ON (0x99 0x5A 0xA5, after
// Skip ROM) puts every device in chain mode; then the one whose EN input is
// active and that is not done yet answers Conditional Read ROM (0x0F) as
// Read ROM; Chain DONE (0x99 0x96 0x69) makes it done, which drives the
// next device's EN; Chain OFF (0x99 0x3C 0xC3) ends chain mode. Each
// chain command is confirmed with 0xAA. On a bus the DS28EA00s form one
// chain in the order they were added, the first with EN tied active.
//
// Its own command codes are here; nothing of the program's.
#ifndef QUILLMAR_PC_DS28EA00_DEVICE_H
#define QUILLMAR_PC_DS28EA00_DEVICE_H

#include "pc/simulated_bus/devices/ds18b20_device.h"

namespace quillmar::pc {

class Ds28ea00 final : public Ds18b20 {
 public:
  // `previous`: the device before it on the chain, whose DONE output is
  // its EN input; none for the first.
  Ds28ea00(const RomCode& rom, const Ds28ea00* previous);

 protected:
  void on_power_on() override;
  void on_selected() override;
  SlotAction function_slot(Nanos t) override;
  void function_slot_done(Nanos t, bool line_high) override;
  bool answers_conditional_read(Nanos t) const override;

 private:
  enum class Chain : uint8_t { kOff, kOn, kDone };
  // Where a selected device stands in a function command: its first byte
  // (shared with the thermometer), a chain command's two bytes, the
  // confirmation, or another command, which the thermometer has.
  enum class Phase : uint8_t { kFirstByte, kChainBytes, kConfirm, kThermometer };

  bool enabled() const { return previous_ == nullptr || previous_->chain_ == Chain::kDone; }

  const Ds28ea00* previous_;
  Chain chain_ = Chain::kOff;
  Phase phase_ = Phase::kThermometer;
  int bit_index_ = 0;
  uint16_t bits_ = 0;
};

}  // namespace quillmar::pc

#endif
