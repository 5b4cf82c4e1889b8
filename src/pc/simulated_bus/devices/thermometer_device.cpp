/*
 * Models the function layer of a thermometer whose scratchpad has nine bytes, leaving the
 * encoding, the alarm rule and the EEPROM to the family. Selection opens a command byte,
 * start_command acts on its eighth bit, and state_ then says how later slots are answered. Nothing
 * runs in the background: a conversion or copy only notes its end time, and settle applies the
 * outcome when the device is next touched. Code that reads the scratchpad or the alarm flag at a
 * given time therefore has to call settle first.
 */
#include "pc/simulated_bus/devices/thermometer_device.h"

#include <algorithm>

#include "pc/simulated_bus/devices/model_crc8.h"

namespace quillmar::pc {

namespace {
// The device layer of the program has the same codes; the model keeps its
// own, so that a wrong code in the program meets a device that ignores it
// instead of one that shares the mistake.
constexpr uint8_t kConvertT = 0x44;
constexpr uint8_t kReadScratchpad = 0xBE;
constexpr uint8_t kWriteScratchpad = 0x4E;
constexpr uint8_t kCopyScratchpad = 0x48;
constexpr uint8_t kRecallE2 = 0xB8;
constexpr uint8_t kReadPowerSupply = 0xB4;

constexpr int kScratchpadBits = 9 * 8;
constexpr int kCrc = 8;
constexpr int kDefaultSixteenths = 25 * 16;
}  // namespace

// Keeps the steps sorted by start time, which temperature_at relies on: the new step goes before
// the first later one, and a step with the same start is overwritten.
void Thermometer::set_temperature(int sixteenths, Nanos from) {
  auto at = std::find_if(temperatures_.begin(), temperatures_.end(),
                         [from](const TemperatureStep& step) { return step.from >= from; });
  if (at != temperatures_.end() && at->from == from)
    at->sixteenths = sixteenths;
  else
    temperatures_.insert(at, {from, sixteenths});
}

void Thermometer::set_conversion_result(const std::array<uint8_t, 8>& bytes, std::optional<uint8_t> crc) {
  conversion_bytes_ = bytes;
  fixed_crc_ = crc;
}

// The last step begun by `t` holds. With steps at 10 s and 20 s, 15 s gives the first step's
// value, and 5 s gives the default of 400 sixteenths, 25 C.
int Thermometer::temperature_at(Nanos t) const {
  int value = kDefaultSixteenths;
  for (const TemperatureStep& step : temperatures_) {
    if (step.from > t) break;
    value = step.sixteenths;
  }
  return value;
}

void Thermometer::on_power_on() {
  scratchpad_ = power_on_scratchpad();
  alarm_ = false;
  conversion_pending_ = false;
  restart_ = false;
  busy_until_ = 0;
  copy_pending_ = false;
  state_ = State::kDone;
}

void Thermometer::supply_failed(Nanos t) {
  // Settling first keeps the result of a conversion that had already ended by `t`; only one still
  // running loses its supply.
  settle(t);
  if (conversion_pending_) conversion_lost_supply();
  copy_cut_short();
}

void Thermometer::settle(Nanos t) {
  if (copy_pending_ && t >= busy_until_) {
    copy_pending_ = false;
    copy_to_eeprom(copy_source_);
  }
  if (!conversion_pending_ || t < conversion_end_) return;
  conversion_pending_ = false;
  // A restart takes the place of the result: the scratchpad shows its power-on content and the
  // alarm is cleared.
  if (restart_) {
    restart_ = false;
    scratchpad_ = power_on_scratchpad();
    alarm_ = false;
    return;
  }
  if (conversion_bytes_) {
    std::copy(conversion_bytes_->begin(), conversion_bytes_->end(), scratchpad_.begin());
  } else {
    // The temperature is that of the conversion's start, so a step that falls within the
    // conversion shows up only in the next one.
    encode(temperature_at(conversion_start_), scratchpad_);
  }
  // Has to precede alarm_after, since the family may still change the scratchpad here.
  conversion_ended(scratchpad_);
  alarm_ = alarm_after(scratchpad_);
}

Scratchpad Thermometer::scratchpad(Nanos t) {
  settle(t);
  Scratchpad bytes = scratchpad_;
  // Computed on the copy at each read, so the CRC follows bytes changed by a write, a recall or a
  // conversion.
  bytes[kCrc] = fixed_crc_ ? *fixed_crc_ : model_crc8(bytes.data(), 8);
  if (bad_crc_.active(resets_sent(), t)) bytes[kCrc] = static_cast<uint8_t>(bytes[kCrc] ^ 0xFF);
  return bytes;
}

void Thermometer::on_reset(Nanos t) {
  settle(t);
  // Reached only by a copy whose time is not up. A running conversion is left pending and goes on
  // through the reset.
  if (copy_pending_) {
    // An externally powered device finishes the copy on its own supply.
    if (power_ == PowerSupply::kParasite) {
      copy_cut_short();
    } else {
      copy_pending_ = false;
      copy_to_eeprom(copy_source_);
    }
  }
  state_ = State::kDone;
}

void Thermometer::on_selected() {
  state_ = State::kCommand;
  bit_index_ = 0;
  incoming_ = 0;
}

bool Thermometer::alarm_set(Nanos t) {
  settle(t);
  return alarm_;
}

void Thermometer::start_command(Nanos t) {
  bit_index_ = 0;
  switch (incoming_) {
    case kConvertT:
      // Set before the draw, because a collision there calls supply_failed at once, which looks at
      // this flag.
      conversion_pending_ = true;
      conversion_start_ = t;
      conversion_end_ = t + (conversion_time_ ? *conversion_time_ : family_conversion_time());
      state_ = State::kConverting;
      if (power_ == PowerSupply::kParasite && supply()) supply()->draw(this, t, conversion_end_);
      conversion_started(t, conversion_end_);
      break;
    case kReadScratchpad:
      // A snapshot, so that a conversion that ends during the read cannot mix old and new bytes
      // under one CRC.
      outgoing_ = scratchpad(t);
      state_ = State::kReadScratchpad;
      break;
    case kWriteScratchpad:
      state_ = State::kWriteScratchpad;
      if (write_byte_count() == 0) wait_for_reset();
      break;
    case kCopyScratchpad:
      copy_pending_ = true;
      // Taken now because settle stores the copy later, when the scratchpad may already hold other
      // values.
      copy_source_ = scratchpad_;
      busy_until_ = t + kCopyTime;
      state_ = State::kCopying;
      if (power_ == PowerSupply::kParasite && supply()) supply()->draw(this, t, busy_until_);
      break;
    case kRecallE2:
      // The scratchpad changes at once; busy_until_ only governs what the read slots answer.
      recall_eeprom(scratchpad_);
      busy_until_ = t + kRecallTime;
      state_ = State::kRecalling;
      break;
    case kReadPowerSupply:
      state_ = State::kReadPower;
      break;
    default:
      state_ = State::kDone;
      wait_for_reset();
      break;
  }
  incoming_ = 0;
}

SlotAction Thermometer::function_slot(Nanos t) {
  settle(t);
  switch (state_) {
    case State::kCommand:
    case State::kWriteScratchpad:
      return SlotAction::kListen;
    case State::kReadScratchpad:
      if (bit_index_ >= kScratchpadBits) return SlotAction::kIgnore;
      return (outgoing_[bit_index_ / 8] >> (bit_index_ % 8)) & 1 ? SlotAction::kSend1
                                                                  : SlotAction::kSend0;
    case State::kConverting:
      // Only an externally powered device can signal; a parasite-powered
      // one needs the line held high and leaves it alone.
      if (power_ == PowerSupply::kParasite) {
        if (conversion_pending_) starved_during_conversion(t);
        return SlotAction::kIgnore;
      }
      return conversion_pending_ && signals_busy(t - conversion_start_) ? SlotAction::kSend0 : SlotAction::kSend1;
    case State::kCopying:
      if (power_ == PowerSupply::kParasite) {
        if (copy_pending_) copy_cut_short();
        return SlotAction::kIgnore;
      }
      return t < busy_until_ ? SlotAction::kSend0 : SlotAction::kSend1;
    case State::kRecalling:
      return t < busy_until_ ? SlotAction::kSend0 : SlotAction::kSend1;
    case State::kReadPower:
      // A 0 wins on a shared line, so a single parasite-powered device among those selected shows
      // up.
      return power_ == PowerSupply::kParasite ? SlotAction::kSend0 : SlotAction::kSend1;
    case State::kDone:
      return SlotAction::kIgnore;
  }
  return SlotAction::kIgnore;
}

void Thermometer::function_slot_done(Nanos t, bool line_high) {
  switch (state_) {
    case State::kCommand:
      if (line_high) incoming_ |= static_cast<uint8_t>(1u << bit_index_);
      if (++bit_index_ == 8) start_command(t);
      return;
    case State::kWriteScratchpad:
      if (line_high) incoming_ |= static_cast<uint8_t>(1u << (bit_index_ % 8));
      ++bit_index_;
      if (bit_index_ % 8 == 0) {
        // Each byte takes effect as its eighth bit arrives: at bit_index_ 16 the byte of index 1
        // is stored. A reset after that leaves the bytes already written in place.
        write_byte(bit_index_ / 8 - 1, incoming_, scratchpad_);
        incoming_ = 0;
      }
      if (bit_index_ == 8 * write_byte_count()) {
        state_ = State::kDone;
        wait_for_reset();
      }
      return;
    case State::kReadScratchpad:
      // After the ninth byte the device has nothing more to say: it leaves
      // the line alone until the next reset.
      if (++bit_index_ == kScratchpadBits) wait_for_reset();
      return;
    default:
      return;
  }
}

}  // namespace quillmar::pc
