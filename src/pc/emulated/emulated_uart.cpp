/*
 * Carries the UART forward by events: a register access replays the frame ends and echoes that
 * have fallen due, in time order, then acts on the registers. A byte sent goes to the bus or line
 * driver as one whole frame stamped with its start time, and what comes back waits in pending_
 * until it is ready. next_event_ holds the earlier of the shift's end and the first pending entry,
 * so code that changes either has to call plan_next_event afterwards. Repeated LSR polls may also
 * move the clock itself.
 */
#include "pc/emulated/emulated_uart.h"

#include <cstdio>

#include "pc/emulated/mul_div.h"
#include "pc/uart_registers.h"

namespace quillmar::pc {

namespace {
constexpr int kFrameBits = 10;
// A latch of 0 is timed as 65536, the bit time a new UART starts with, so BitTime is not handed a
// zero divisor.
constexpr uint32_t kDivisorZeroMeans = 65536;
}  // namespace

namespace {
std::optional<FifoControl> fifo_of(UartChip chip) {
  switch (chip) {
    case UartChip::k16550A:
      return FifoControl::chip_16550A();
    case UartChip::k16750:
      return FifoControl::chip_16750();
    case UartChip::k16950:
      return FifoControl::chip_16C950();
    default:
      return std::nullopt;
  }
}
}  // namespace

EmulatedUart::EmulatedUart(VirtualClock& clock, Bus& bus, UartChip chip)
    : clock_(clock), bus_(bus), chip_(chip), fifo_(fifo_of(chip)) {
  set_bit_time(bit_time_);
  // DTR and RTS are low at power-on: the adapter has no power yet.
  bus_.set_adapter_powered(false, clock_.now());
}

EmulatedUart::EmulatedUart(VirtualClock& clock, Bus& bus, Ds2480bChip& line_driver, UartChip chip)
    : clock_(clock), bus_(bus), line_driver_(&line_driver), chip_(chip), fifo_(fifo_of(chip)) {
  set_bit_time(bit_time_);
  line_driver.set_powered(false, clock_.now());
}

void EmulatedUart::refuse(const char* name, uint8_t value) {
  char detail[64];
  std::snprintf(detail, sizeof detail, "value 0x%02X", value);
  bus_.warnings().add(name, clock_.now(), detail);
}

// Runs only with next_event_ due, one event a turn. With 1 ms frames, three bytes sent from 0 and
// the next access at 2.5 ms, the frames ending at 1 and 2 ms are finished and the third is left
// under way.
void EmulatedUart::catch_up_events(Nanos now) {
  do {
    // An echo and the end of a frame at the same moment: the echo first.
    if (pending_count_ > 0 && pending_[0].ready == next_event_) {
      deliver(pending_[0].echo);
      for (int i = 1; i < pending_count_; ++i) pending_[i - 1] = pending_[i];
      --pending_count_;
    } else {
      if (transmit_.count > 0) {
        const uint8_t next = transmit_.pop();
        if (transmit_.count == 0) status_ |= kLsrThre;
        // Starting at the old frame's end, not at now, keeps FIFO frames back to back however late
        // the access comes.
        start_frame(next, shift_end_);
      } else {
        status_ |= kLsrTemt;
      }
    }
    plan_next_event();
  } while (next_event_ <= now);
}

// Unsupported settings only add a warning here: the frame still goes out, timed as 10 bits. DLAB
// is masked out of the check, but a break bit left set fails it.
inline void EmulatedUart::start_frame(uint8_t byte, Nanos start) {
  if ((lcr_ & ~kLcrDlab & 0xFF) != kLcrWordLength8) refuse("uart-line-settings", lcr_);
  if (divisor_ == 0) refuse("uart-divisor-zero", 0);
  status_ &= ~kLsrTemt;
  stop_bit_start_ = start + stop_bit_offset_;
  shift_end_ = start + frame_length_;
  if (line_driver_) {
    take_answers(byte, start);
  } else {
    const Echo echo = bus_.transmit_frame(byte, bit_time_, start);
    if (echo.arrived && pending_count_ < kMaxPending) pending_[pending_count_++] = {start + echo_offset_, echo};
  }
  plan_next_event();
}

// One frame may bring no answer or several. Those past kMaxPending are dropped, and only the front
// entry is compared with the clock, so a later one cannot overtake it.
void EmulatedUart::take_answers(uint8_t byte, Nanos start) {
  replies_.clear();
  line_driver_->receive_frame(byte, bit_time_, start, replies_);
  for (const Ds2480bChip::Reply& reply : replies_) {
    if (pending_count_ == kMaxPending) break;
    Echo answer;
    answer.arrived = true;
    answer.byte = reply.byte;
    pending_[pending_count_++] = {reply.ready, answer};
  }
}

inline void EmulatedUart::deliver(const Echo& echo) {
  if (receive_.count < depth_) {
    receive_.push(echo.byte);
  } else {
    // Without a FIFO the new byte takes the old one's place; a full FIFO
    // keeps what it holds and the new byte is lost.
    errors_ |= kLsrOe;
    if (depth_ == 1) receive_.bytes[receive_.head] = echo.byte;
  }
  status_ |= kLsrDr;
  if (echo.framing_error) errors_ |= kLsrFe;
  if (echo.break_detected) errors_ |= kLsrBi;
}

void EmulatedUart::set_bit_time(BitTime bit_time) {
  bit_time_ = bit_time;
  stop_bit_offset_ = bit_time_.bits(kFrameBits - 1);
  frame_length_ = bit_time_.bits(kFrameBits);
  // 2 * 9 + 1 = 19 half bits, or 9.5 bit times: the echo is ready in the middle of the stop bit,
  // half a bit before the frame ends.
  echo_offset_ = bit_time_.half_bits(2 * (kFrameBits - 1) + 1);
}

// Expects catch_up to have run. A repeated reading moves the clock first and is then taken afresh,
// because the event reached may have changed the bits.
uint8_t EmulatedUart::read_line_status() {
  uint8_t lsr = line_status();
  if (identical_lsr_readings_ > 0 && lsr == last_lsr_) {
    if (next_event_ != kNever) {
      clock_.skip_idle_until(next_event_);
    } else if (identical_lsr_readings_ + 1 >= kReadingsBeforeIdleSkip) {
      // A count of 2 makes this the third reading alike. kNever is no real target: the clock stops
      // at the next tick or second.
      clock_.skip_idle_until(kNever);
    }
    catch_up(clock_.now());
    lsr = line_status();
  }
  identical_lsr_readings_ = lsr == last_lsr_ ? identical_lsr_readings_ + 1 : 1;
  last_lsr_ = lsr;
  errors_ = 0;
  return lsr;
}

uint8_t EmulatedUart::read_after_catching_up(unsigned offset) {
  catch_up(clock_.now());
  if (offset == kLsr && !icr_reads()) return read_line_status();
  identical_lsr_readings_ = 0;
  const bool dlab = lcr_ & kLcrDlab;
  switch (offset) {
    case kRbr:
      if (dlab) return static_cast<uint8_t>(divisor_ & 0xFF);
      if (receive_.count > 0) rbr_ = receive_.pop();
      if (receive_.count == 0) status_ &= ~kLsrDr;
      return rbr_;
    case kIer:
      return dlab ? static_cast<uint8_t>(divisor_ >> 8) : ier_;
    case kIir:
      return fifo_ ? fifo_->iir() : kIirNoInterruptPending;
    case kIcr:
      return fifo_->read_icr(scr_);
    case kLcr:
      return lcr_;
    case kMcr:
      return mcr_;
    case kMsr:
      return 0x00;  // the adapter drives none of the modem status lines
    case kScr:
      return scr_;
    default:
      return 0xFF;
  }
}

void EmulatedUart::write_register(unsigned offset, uint8_t value) {
  catch_up(clock_.now());
  identical_lsr_readings_ = 0;
  ++writes_;
  const bool dlab = lcr_ & kLcrDlab;
  switch (offset) {
    case kThr:
      if (dlab) {
        // Each half takes effect at once, so a change can pass through a mixed divisor: from
        // 0x0180 to 0x000C, writing the low byte first gives 0x010C.
        set_divisor(static_cast<uint16_t>((divisor_ & 0xFF00) | value), value);
        return;
      }
      if (!shifting()) {
        // An idle transmitter takes the byte straight into the shift register, so THRE stays set
        // and another can be written at once.
        start_frame(value, clock_.now());
      } else if (depth_ == 1) {
        // Without a FIFO a second byte replaces the one still waiting.
        transmit_.clear();
        transmit_.push(value);
        status_ &= ~kLsrThre;
      } else if (transmit_.count < depth_) {
        transmit_.push(value);
        status_ &= ~kLsrThre;
      } else {
        refuse("uart-transmit-fifo-full", value);
      }
      return;
    case kIer:
      if (dlab) {
        set_divisor(static_cast<uint16_t>((divisor_ & 0x00FF) | (value << 8)), value);
        return;
      }
      ier_ = value;
      if (value != 0) refuse("uart-interrupts", value);
      return;
    case kFcr:
      write_fifo_control(value);
      return;
    case kLcr:
      // Only a change of the break bit from 0 to 1 reaches the driver, so lcr_ must keep its old
      // value until after this test.
      if (line_driver_ && (value & kLcrBreak) && !(lcr_ & kLcrBreak)) {
        line_driver_->receive_break(clock_.now());
      } else if (!line_driver_ && (value & kLcrBreak)) {
        refuse("uart-break", value);
      }
      lcr_ = value;
      return;
    case kMcr:
      mcr_ = value;
      if (value & kMcrLoop) refuse("uart-loopback", value);
      if (line_driver_) {
        line_driver_->set_powered((value & (kMcrDtr | kMcrRts)) == (kMcrDtr | kMcrRts), clock_.now());
      } else {
        bus_.set_adapter_powered((value & (kMcrDtr | kMcrRts)) == (kMcrDtr | kMcrRts), clock_.now());
      }
      return;
    case kScr:
      scr_ = value;
      return;
    case kIcr:
      if (fifo_) fifo_->write_icr(scr_, value);
      return;
    default:
      return;  // MSR takes no writes
  }
}

// An 8250 has no FIFO control register: the write goes nowhere.
void EmulatedUart::write_fifo_control(uint8_t value) {
  if (!fifo_) return;
  const FifoControl::Clearing clearing = fifo_->write_fcr(value, lcr_ & kLcrDlab);
  if (clearing.receiver) {
    receive_.clear();
    status_ &= ~kLsrDr;
  }
  // Drops only the waiting bytes: a frame already in the shift register runs on, and TEMT stays
  // clear until it ends.
  if (clearing.transmitter) {
    transmit_.clear();
    status_ |= kLsrThre;
  }
  depth_ = fifo_->depth();
}

void EmulatedUart::set_divisor(uint16_t divisor, uint8_t written) {
  if (divisor == divisor_) return;
  const BitTime old_bit = bit_time_;
  divisor_ = divisor;
  set_bit_time(BitTime::from_divisor(divisor_ == 0 ? kDivisorZeroMeans : divisor_));
  if (!shifting()) return;
  const Nanos now = clock_.now();
  if (now < stop_bit_start_) {
    // The bits of the frame still to go would change length: not emulated.
    refuse("uart-divisor-changed-mid-frame", written);
    return;
  }
  // Only the stop bit is left, and the line stays high whatever its
  // length: the rest of it runs at the new rate.
  const Nanos left = shift_end_ - now;
  // From divisor 12 to 1, 60 µs left become about 5 µs. An echo still pending keeps its ready time
  // and may now come after the frame's end.
  shift_end_ = now + static_cast<Nanos>(mul_div(static_cast<uint64_t>(left), static_cast<uint64_t>(bit_time_.picoseconds()),
                                                static_cast<uint64_t>(old_bit.picoseconds()))
                                            .quotient);
  plan_next_event();
}

}  // namespace quillmar::pc
