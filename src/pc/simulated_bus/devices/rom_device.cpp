/*
 * Runs the ROM layer as a state machine that moves one bit per slot, and shares out the current of
 * parasite-powered devices. A reset opens the ROM command; begin_slot decides at the falling edge
 * what the device does, and end_slot moves the state on with the sampled line. Once a command
 * selects the device, the same two calls go to the family's function layer until it waits for a
 * reset again. Bits heard and sent are gathered into bytes for the trace on the way.
 */
#include "pc/simulated_bus/devices/rom_device.h"

#include <cstdio>

#include "pc/simulated_bus/devices/model_crc8.h"

namespace quillmar::pc {

namespace {
// The device layer of the program has the same codes; the models keep their
// own, so that a wrong code in the program meets a device that ignores it
// instead of one that shares the mistake.
constexpr uint8_t kReadRom = 0x33;
constexpr uint8_t kMatchRom = 0x55;
constexpr uint8_t kSkipRom = 0xCC;
constexpr uint8_t kSearchRom = 0xF0;
constexpr uint8_t kAlarmSearch = 0xEC;
constexpr uint8_t kConditionalReadRom = 0x0F;
constexpr int kRomBits = 64;
}  // namespace

RomCode rom_with_crc(const std::array<uint8_t, 7>& first_seven) {
  RomCode rom{};
  for (int i = 0; i < 7; ++i) rom[i] = first_seven[i];
  rom[7] = model_crc8(rom.data(), 7);
  return rom;
}

std::string rom_text(const RomCode& rom) {
  char text[32];
  std::snprintf(text, sizeof text, "%02X %02X %02X %02X %02X %02X %02X %02X", rom[0], rom[1], rom[2],
                rom[3], rom[4], rom[5], rom[6], rom[7]);
  return text;
}

// Compacts the list in place, keeping the draws that run past `t` and belong to another device. A
// draw that ends exactly at `t` counts as ended. With a null device only the time decides.
void ParasiteSupply::forget_ended(RomDevice* device, Nanos t) {
  size_t kept = 0;
  for (const Draw& other : draws_)
    if (other.until > t && other.device != device) draws_[kept++] = other;
  draws_.resize(kept);
}

void ParasiteSupply::draw(RomDevice* device, Nanos from, Nanos until) {
  forget_ended(device, from);
  // On the weak pull-up one draw still running is enough to fail both: if A draws from 0 to 750 ms
  // and B starts at 100 ms, both fail, but a B that starts at 750 ms runs alone. The new draw is
  // recorded even so, and a third device can collide with it.
  if (!draws_.empty() && !strong_) {
    for (const Draw& other : draws_) other.device->supply_failed(from);
    device->supply_failed(from);
  }
  draws_.push_back({device, until});
}

void ParasiteSupply::end_strong_pullup(Nanos t) {
  strong_ = false;
  forget_ended(nullptr, t);
  // Draws made under the strong pull-up were recorded without a check, so the check is made here
  // for those that still run.
  if (draws_.size() > 1)
    for (const Draw& other : draws_) other.device->supply_failed(t);
}

RomDevice::RomDevice(const RomCode& rom) : rom_(rom) {}

void RomDevice::attach(BusTrace* trace, int index, const int64_t* resets_sent) {
  trace_ = trace;
  index_ = index;
  resets_sent_ = resets_sent;
}

void RomDevice::power_on() {
  received_ = {};
  sent_ = {};
  rom_state_ = RomState::kWaitReset;
  on_power_on();
}

void RomDevice::reset(Nanos t) {
  // Must come before the new command's bits, or a byte cut off by the reset would run together
  // with them in the trace.
  flush_bits(t);
  rom_state_ = RomState::kRomCommand;
  bit_index_ = 0;
  command_ = 0;
  on_reset(t);
}

SlotAction RomDevice::begin_slot(Nanos t) {
  pending_ = rom_state_ == RomState::kFunction ? function_slot(t) : rom_slot();
  if (pending_ == SlotAction::kSend0 || pending_ == SlotAction::kSend1)
    note_bit(TraceKind::kDeviceSent, pending_ == SlotAction::kSend1, t);
  return pending_;
}

void RomDevice::end_slot(Nanos t, bool line_high) {
  // The action chosen at the falling edge decides how the slot ends. Clearing it makes a second
  // end_slot without a begin_slot do nothing.
  const SlotAction action = pending_;
  pending_ = SlotAction::kIgnore;
  if (action == SlotAction::kIgnore) return;
  if (action == SlotAction::kListen) note_bit(TraceKind::kDeviceReceived, line_high, t);
  // The state is read before a handler can change it, so the slot that completes the selection
  // stays with the ROM layer and the function layer starts with the next one.
  if (rom_state_ == RomState::kFunction)
    function_slot_done(t, line_high);
  else
    rom_slot_done(t, line_high);
}

SlotAction RomDevice::rom_slot() {
  switch (rom_state_) {
    case RomState::kWaitReset:
    case RomState::kFunction:
      return SlotAction::kIgnore;
    case RomState::kRomCommand:
    case RomState::kMatchRom:
    case RomState::kSearchReadDirection:
      return SlotAction::kListen;
    case RomState::kReadRom:
    case RomState::kSearchSendBit:
      return rom_bit(bit_index_) ? SlotAction::kSend1 : SlotAction::kSend0;
    // A 0 from one device pulls the line low for all, so devices that differ at this bit make both
    // the bit and its complement read 0, which tells the master of the conflict.
    case RomState::kSearchSendComplement:
      return rom_bit(bit_index_) ? SlotAction::kSend0 : SlotAction::kSend1;
  }
  return SlotAction::kIgnore;
}

void RomDevice::rom_slot_done(Nanos t, bool line_high) {
  switch (rom_state_) {
    case RomState::kWaitReset:
    case RomState::kFunction:
      return;
    case RomState::kRomCommand:
      if (line_high) command_ |= static_cast<uint8_t>(1u << bit_index_);
      if (++bit_index_ < 8) return;
      bit_index_ = 0;
      switch (command_) {
        case kReadRom:
          rom_state_ = RomState::kReadRom;
          return;
        case kMatchRom:
          rom_state_ = RomState::kMatchRom;
          return;
        case kSkipRom:
          rom_state_ = RomState::kFunction;
          on_selected();
          return;
        case kSearchRom:
          rom_state_ = RomState::kSearchSendBit;
          return;
        case kAlarmSearch:
          rom_state_ = alarm_set(t) ? RomState::kSearchSendBit : RomState::kWaitReset;
          return;
        case kConditionalReadRom:
          rom_state_ = answers_conditional_read(t) ? RomState::kReadRom : RomState::kWaitReset;
          return;
        default:
          rom_state_ = RomState::kWaitReset;
          return;
      }
    case RomState::kMatchRom:
      // One wrong bit drops the device until the next reset, so after 64 bits only a device with
      // the full code is selected.
      if (line_high != rom_bit(bit_index_)) {
        rom_state_ = RomState::kWaitReset;
        return;
      }
      if (++bit_index_ == kRomBits) {
        rom_state_ = RomState::kFunction;
        on_selected();
      }
      return;
    case RomState::kReadRom:
      if (++bit_index_ == kRomBits) {
        rom_state_ = RomState::kFunction;
        on_selected();
      }
      return;
    case RomState::kSearchSendBit:
      rom_state_ = RomState::kSearchSendComplement;
      return;
    case RomState::kSearchSendComplement:
      rom_state_ = RomState::kSearchReadDirection;
      return;
    case RomState::kSearchReadDirection:
      // The master writes the branch it follows, and devices with the other bit value leave the
      // search.
      if (line_high != rom_bit(bit_index_)) {
        rom_state_ = RomState::kWaitReset;
        return;
      }
      // After the 64th bit the search has picked this device; it then
      // waits for the next reset.
      rom_state_ = ++bit_index_ == kRomBits ? RomState::kWaitReset : RomState::kSearchSendBit;
      return;
  }
}

void RomDevice::record_bit(TraceKind kind, bool bit, Nanos t) {
  BitAccumulator& acc = kind == TraceKind::kDeviceReceived ? received_ : sent_;
  if (bit) acc.value |= static_cast<uint8_t>(1u << acc.count);
  if (++acc.count < 8) return;
  TraceEvent event{kind, t};
  event.device = index_;
  event.value = acc.value;
  event.bit_count = 8;
  trace_->add(event);
  acc = {};
}

void RomDevice::flush_bits(Nanos t) {
  // With the trace off, leftover bits are dropped, so that they cannot start a byte once it is
  // switched on.
  if (!trace_ || !trace_->enabled()) {
    received_ = {};
    sent_ = {};
    return;
  }
  for (TraceKind kind : {TraceKind::kDeviceReceived, TraceKind::kDeviceSent}) {
    BitAccumulator& acc = kind == TraceKind::kDeviceReceived ? received_ : sent_;
    if (acc.count == 0) continue;
    TraceEvent event{kind, t};
    event.device = index_;
    event.value = acc.value;
    event.bit_count = acc.count;
    trace_->add(event);
    acc = {};
  }
}

}  // namespace quillmar::pc
