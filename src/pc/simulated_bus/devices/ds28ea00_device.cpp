/*
 * Puts the chain function in front of the DS18B20's function layer. Both layers take in the first
 * command byte bit by bit, and its eighth bit decides which of them carries on. A chain command
 * reads two more bytes, may change chain_, sends a confirmation and then waits for a reset. chain_
 * outlives resets, and each device looks at its predecessor's to know whether its turn has come.
 */
#include "pc/simulated_bus/devices/ds28ea00_device.h"

namespace quillmar::pc {

namespace {
constexpr uint8_t kChain = 0x99;
constexpr uint8_t kChainOn = 0x5A;
constexpr uint8_t kChainOff = 0x3C;
constexpr uint8_t kChainDone = 0x96;
constexpr uint8_t kConfirmation = 0xAA;
}  // namespace

Ds28ea00::Ds28ea00(const RomCode& rom, const Ds28ea00* previous) : Ds18b20(rom), previous_(previous) {}

void Ds28ea00::on_power_on() {
  chain_ = Chain::kOff;
  phase_ = Phase::kThermometer;
  Ds18b20::on_power_on();
}

// A device that is done no longer answers, while its state enables the next one, so the answer
// moves along the chain.
bool Ds28ea00::answers_conditional_read(Nanos) const { return chain_ == Chain::kOn && enabled(); }

void Ds28ea00::on_selected() {
  phase_ = Phase::kFirstByte;
  bit_index_ = 0;
  bits_ = 0;
  Ds18b20::on_selected();
}

SlotAction Ds28ea00::function_slot(Nanos t) {
  switch (phase_) {
    case Phase::kFirstByte:
    case Phase::kThermometer:
      return Ds18b20::function_slot(t);
    case Phase::kChainBytes:
      return SlotAction::kListen;
    case Phase::kConfirm:
      return (kConfirmation >> bit_index_) & 1 ? SlotAction::kSend1 : SlotAction::kSend0;
  }
  return SlotAction::kIgnore;
}

void Ds28ea00::function_slot_done(Nanos t, bool line_high) {
  switch (phase_) {
    case Phase::kThermometer:
      Ds18b20::function_slot_done(t, line_high);
      return;
    case Phase::kFirstByte:
      if (line_high) bits_ |= static_cast<uint16_t>(1u << bit_index_);
      // On 0x99 the eighth bit is withheld from the thermometer, which would take the byte for an
      // unknown command and wait for a reset.
      if (++bit_index_ < 8 || bits_ != kChain) {
        // Every other command is the thermometer's, bit for bit.
        if (bit_index_ == 8) phase_ = Phase::kThermometer;
        Ds18b20::function_slot_done(t, line_high);
        return;
      }
      phase_ = Phase::kChainBytes;
      bit_index_ = 0;
      bits_ = 0;
      return;
    case Phase::kChainBytes: {
      if (line_high) bits_ |= static_cast<uint16_t>(1u << bit_index_);
      if (++bit_index_ < 16) return;
      const uint8_t command = static_cast<uint8_t>(bits_ & 0xFF);
      const uint8_t inverse = static_cast<uint8_t>(bits_ >> 8);
      bit_index_ = 0;
      // The low byte came first: 0x5A then 0xA5 make bits_ 0xA55A, and 0x5A ^ 0xA5 is 0xFF.
      if ((command ^ inverse) != 0xFF || (command != kChainOn && command != kChainOff && command != kChainDone)) {
        wait_for_reset();
        return;
      }
      if (command == kChainOn) chain_ = Chain::kOn;
      if (command == kChainOff) chain_ = Chain::kOff;
      if (command == kChainDone && chain_ == Chain::kOn) chain_ = Chain::kDone;
      phase_ = Phase::kConfirm;
      return;
    }
    case Phase::kConfirm:
      if (++bit_index_ == 8) wait_for_reset();
      return;
  }
}

}  // namespace quillmar::pc
