#include "pc/simulated_bus/ds2480b_chip.h"

#include <algorithm>
#include <cmath>

namespace quillmar::pc {

namespace {

// Mode switches and the end of a pulse.
constexpr uint8_t kDataMode = 0xE1;
constexpr uint8_t kCommandMode = 0xE3;
constexpr uint8_t kEndPulse = 0xF1;

// Communication commands: bit 7 and bit 0 set, the function in bits 6 and 5.
constexpr uint8_t kCommunication = 0x81;
constexpr int kSingleBit = 0;
constexpr int kSearchAccelerator = 1;
constexpr int kReset = 2;
constexpr int kPulse = 3;
constexpr uint8_t kStrongPullupAfterSlot = 0x02;

// Speeds of bits 3 and 2.
constexpr uint8_t kRegularSpeed = 0;
constexpr uint8_t kOverdrive = 2;

// Answers.
constexpr uint8_t kResetAnswer = 0xCC;  // 11, then the chip revision 011, then 00
constexpr uint8_t kPresence = 0x01;
constexpr uint8_t kNoPresence = 0x03;
constexpr uint8_t kShorted = 0x00;
constexpr uint8_t kSingleBitAnswer = 0x80;
constexpr uint8_t kPulseAnswer = 0xEC;

// Configuration parameters.
constexpr int kPullupDuration = 3;
constexpr int kWrite1LowTime = 4;
constexpr int kSampleOffset = 5;
constexpr int kBaudRate = 7;
constexpr uint8_t kInfinite = 7;
constexpr uint32_t kRates[4] = {9600, 19200, 57600, 115200};
constexpr Nanos kPullupDurations[7] = {16400 * kMicrosecond, 65500 * kMicrosecond, 131 * kMillisecond,
                                       262 * kMillisecond,   524 * kMillisecond,   1048 * kMillisecond,
                                       1048 * kMillisecond};
// After power-up: the strong pull-up for 524 ms, 8 us write-1 low time,
// 3 us sample offset, 9600 baud.
constexpr uint8_t kPowerUpParameters[8] = {0, 0, 4, 4, 0, 0, 0, 0};

// Slot timing: a write 0 is low this long at every speed but overdrive,
// followed by the write-0 recovery (the sample offset's value).
constexpr Nanos kWrite0Low = 62 * kMicrosecond;
constexpr Nanos kRegularWrite1Low = 8 * kMicrosecond;
constexpr Nanos kRegularSample = 15 * kMicrosecond;
constexpr Nanos kRegularRecovery = 8 * kMicrosecond;
constexpr Nanos kOverdriveWrite1Low = 1 * kMicrosecond;
constexpr Nanos kOverdriveWrite0Low = 8 * kMicrosecond;
constexpr Nanos kOverdriveSample = 2 * kMicrosecond;
constexpr Nanos kOverdriveRecovery = 2 * kMicrosecond;
constexpr Nanos kResetLow = 512 * kMicrosecond;
constexpr Nanos kResetHigh = 584 * kMicrosecond;
constexpr Nanos kOverdriveResetLow = 64 * kMicrosecond;
constexpr Nanos kOverdriveResetHigh = 74 * kMicrosecond;

constexpr int kFrameBits = 10;
// A host rate this far from the chip's garbles its frames.
constexpr double kRateTolerance = 0.05;

}  // namespace

Ds2480bChip::Ds2480bChip(Bus& bus) : bus_(bus) { master_reset(); }

void Ds2480bChip::master_reset() {
  calibrated_ = false;
  data_mode_ = false;
  escape_pending_ = false;
  accelerator_ = false;
  speed_ = kRegularSpeed;
  std::copy(std::begin(kPowerUpParameters), std::end(kPowerUpParameters), std::begin(parameter_));
  baud_ = kRates[0];
}

void Ds2480bChip::receive_break(Nanos t) {
  if (pullup_on_) {
    bus_.end_strong_pullup(t);
    pullup_on_ = false;
  }
  master_reset();
}

void Ds2480bChip::set_powered(bool powered, Nanos t) {
  bus_.set_adapter_powered(powered, t);
  if (powered_ && !powered) receive_break(t);
  powered_ = powered;
}

void Ds2480bChip::receive_frame(uint8_t byte, BitTime bit_time, Nanos start, std::vector<Reply>& replies) {
  const Nanos arrival = start + bit_time.bits(kFrameBits);
  if (!powered_ || bus_.faults().unplugged.active(bus_.resets_sent(), arrival)) {
    // Nothing reaches a chip that is not there, and it loses its state.
    receive_break(arrival);
    ++lost_bytes_;
    return;
  }
  const double host_baud = 1e12 / static_cast<double>(bit_time.picoseconds());
  if (std::fabs(host_baud - baud_) > kRateTolerance * baud_) {
    // The chip samples the stop bit 9.5 of its bits after the start bit's
    // edge: a line still low there, all data bits 0, is a break.
    int low_bits = 1;
    while (low_bits < 9 && !((byte >> (low_bits - 1)) & 1)) ++low_bits;
    const double low_ns = low_bits * static_cast<double>(bit_time.picoseconds()) / 1000.0;
    if (low_ns > 9.5 * 1e9 / baud_) {
      receive_break(arrival);
    } else {
      ++lost_bytes_;
    }
    return;
  }
  if (bus_.serial_noise_strikes(arrival)) {
    ++lost_bytes_;
    return;
  }
  if (!calibrated_) {
    // The timing byte: taken for the chip's own clock, nothing else.
    calibrated_ = true;
    return;
  }
  Nanos begin = arrival;
  if (arrival < busy_until_) {
    if (arrival < buffer_taken_until_) {
      ++lost_bytes_;  // one byte is processed and one waits already
      return;
    }
    begin = busy_until_;
    buffer_taken_until_ = busy_until_;
  }
  busy_until_ = begin;
  process(byte, begin, replies);
}

void Ds2480bChip::process(uint8_t byte, Nanos t, std::vector<Reply>& replies) {
  if (!data_mode_) {
    command(byte, t, replies);
  } else if (escape_pending_) {
    escape_pending_ = false;
    if (byte == kCommandMode) {
      data_byte(byte, t, replies);
    } else {
      data_mode_ = false;
      command(byte, t, replies);
    }
  } else if (byte == kCommandMode) {
    escape_pending_ = true;
  } else {
    data_byte(byte, t, replies);
  }
}

void Ds2480bChip::command(uint8_t byte, Nanos t, std::vector<Reply>& replies) {
  if (pullup_on_ && byte != kEndPulse) end_pullup(t, replies);
  if (byte == kDataMode) {
    data_mode_ = true;
    return;
  }
  if (byte == kCommandMode) return;
  if (byte == kEndPulse) {
    end_pullup(t, replies);
    return;
  }
  if ((byte & kCommunication) == 0x01) {
    configure(byte, t, replies);
    return;
  }
  if ((byte & kCommunication) != kCommunication) return;  // no command of the chip's
  const uint8_t speed = (byte >> 2) & 0x03;
  speed_ = speed;
  switch ((byte >> 5) & 0x03) {
    case kSingleBit: {
      const bool bit = (byte >> 4) & 1;
      const bool pullup = byte & kStrongPullupAfterSlot;
      // Armed with the slot: a conversion that the slot starts already
      // finds the strong pull-up.
      if (pullup) bus_.begin_strong_pullup(t);
      const bool read = slot(bit, t);
      send(static_cast<uint8_t>(kSingleBitAnswer | (byte & 0x1C) | (read ? 0x03 : 0x00)), busy_until_, replies);
      if (pullup) start_pullup(busy_until_, replies);
      return;
    }
    case kSearchAccelerator:
      accelerator_ = (byte >> 4) & 1;
      return;
    case kReset: {
      const uint8_t answer = reset_bus(speed, t);
      // Unplugged from the reset on: nothing goes back, and the chip loses
      // its power with its state.
      if (bus_.faults().unplugged.active(bus_.resets_sent(), t)) {
        receive_break(t);
        return;
      }
      send(answer, busy_until_, replies);
      return;
    }
    case kPulse:
      bus_.begin_strong_pullup(t);
      start_pullup(t, replies);
      return;
  }
}

void Ds2480bChip::configure(uint8_t byte, Nanos t, std::vector<Reply>& replies) {
  const int parameter = (byte >> 4) & 0x07;
  if (parameter == 0) {
    send(static_cast<uint8_t>(parameter_[(byte >> 1) & 0x07] << 1), t, replies);
    return;
  }
  parameter_[parameter] = (byte >> 1) & 0x07;
  // A new rate is taken at once: the answer already goes out at it.
  if (parameter == kBaudRate) baud_ = kRates[parameter_[kBaudRate] & 0x03];
  send(static_cast<uint8_t>(byte & 0xFE), t, replies);
}

uint8_t Ds2480bChip::reset_bus(uint8_t speed, Nanos t) {
  const bool overdrive = speed == kOverdrive;
  const Bus::ResetAnswer answer = bus_.drive_reset(t, overdrive ? kOverdriveResetLow : kResetLow);
  busy_until_ = t + (overdrive ? kOverdriveResetLow + kOverdriveResetHigh : kResetLow + kResetHigh);
  if (answer.held_low) return kResetAnswer | kShorted;
  return kResetAnswer | (answer.presence ? kPresence : kNoPresence);
}

Nanos Ds2480bChip::slot_length() const {
  if (speed_ == kOverdrive) return kOverdriveWrite0Low + kOverdriveRecovery;
  if (speed_ == kRegularSpeed) return kWrite0Low + kRegularRecovery;
  return kWrite0Low + (3 + parameter_[kSampleOffset]) * kMicrosecond;
}

bool Ds2480bChip::slot(bool bit, Nanos t) {
  Nanos write1_low = (8 + parameter_[kWrite1LowTime]) * kMicrosecond;
  Nanos sample = write1_low + (3 + parameter_[kSampleOffset]) * kMicrosecond;
  Nanos write0_low = kWrite0Low;
  if (speed_ == kRegularSpeed) {
    write1_low = kRegularWrite1Low;
    sample = kRegularSample;
  } else if (speed_ == kOverdrive) {
    write1_low = kOverdriveWrite1Low;
    sample = kOverdriveSample;
    write0_low = kOverdriveWrite0Low;
  }
  const bool line = bus_.drive_slot(t, bit ? write1_low : write0_low, t + sample);
  busy_until_ = t + slot_length();
  return line;
}

uint8_t Ds2480bChip::search_byte(uint8_t request, Nanos t) {
  uint8_t answer = 0;
  for (int pair = 0; pair < 4; ++pair) {
    const bool preferred = (request >> (2 * pair + 1)) & 1;
    const bool bit = slot(true, t);
    const bool complement = slot(true, busy_until_);
    bool taken = preferred;
    bool discrepancy = true;
    if (bit != complement) {
      taken = bit;
      discrepancy = false;
    }
    slot(taken, busy_until_);
    t = busy_until_;
    answer |= static_cast<uint8_t>((discrepancy ? 1 : 0) << (2 * pair));
    answer |= static_cast<uint8_t>((taken ? 1 : 0) << (2 * pair + 1));
  }
  return answer;
}

void Ds2480bChip::data_byte(uint8_t byte, Nanos t, std::vector<Reply>& replies) {
  uint8_t answer = 0;
  if (accelerator_) {
    answer = search_byte(byte, t);
  } else {
    for (int i = 0; i < 8; ++i) {
      if (slot((byte >> i) & 1, t)) answer |= static_cast<uint8_t>(1u << i);
      t = busy_until_;
    }
  }
  send(answer, busy_until_, replies);
}

void Ds2480bChip::start_pullup(Nanos t, std::vector<Reply>& replies) {
  const uint8_t duration = parameter_[kPullupDuration];
  if (duration == kInfinite) {
    pullup_on_ = true;
    return;
  }
  // A set duration ends by itself, and the chip answers then.
  const Nanos end = t + kPullupDurations[duration];
  bus_.end_strong_pullup(end);
  busy_until_ = end;
  send(kPulseAnswer, end, replies);
}

void Ds2480bChip::end_pullup(Nanos t, std::vector<Reply>& replies) {
  if (!pullup_on_) return;
  pullup_on_ = false;
  bus_.end_strong_pullup(t);
  send(kPulseAnswer, t, replies);
}

void Ds2480bChip::send(uint8_t byte, Nanos t, std::vector<Reply>& replies) {
  const BitTime bit = BitTime::from_baud(baud_);
  const Nanos start = std::max(t, transmitter_free_);
  transmitter_free_ = start + bit.bits(kFrameBits);
  replies.push_back({start + bit.half_bits(2 * (kFrameBits - 1) + 1), byte});
}

}  // namespace quillmar::pc
