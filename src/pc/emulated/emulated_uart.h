// An 8250-family UART whose transmit and receive lines go to a 1-Wire bus
// through a passive adapter. Its state moves on with the machine's virtual
// clock: each access first catches up with the frames that have gone out
// and the echoes that have come back since the last one.
//
// Emulated: the divisor latch and the baud rate, frames of 10 bit times,
// the transmit holding and shift registers with THRE and TEMT, the
// receiver with DR, overrun, framing error and break, and DTR and RTS,
// which power the adapter. The chips with FIFOs (16550A: 16 bytes; 16750:
// 64 in its 64-byte mode; 16C950: 128 in that mode) add FCR (enable, clear,
// trigger level, the 64-byte mode while DLAB is set) and IIR bits 7-5:
// THRE then means an empty transmit FIFO, DR a byte in the receive FIFO,
// OE a receive FIFO that overflowed, and the transmit FIFO's frames follow
// each other back to back. The 16C950 also shows its identification
// through its indexed control registers. Refused with a named warning (and
// otherwise ignored): word lengths, stop bits and parity other than 8N1,
// break, loop-back, interrupts, a divisor of 0, a divisor changed while a
// frame is under way, and a byte written into a full transmit FIFO.
#ifndef QUILLMAR_PC_EMULATED_UART_H
#define QUILLMAR_PC_EMULATED_UART_H

#include <cstdint>

#include "pc/simulated_bus/bit_time.h"
#include "pc/simulated_bus/bus_file.h"
#include "pc/com_port.h"
#include "pc/simulated_bus/ds2480b_chip.h"
#include "pc/simulated_bus/one_wire_bus.h"
#include "pc/uart_fifo_control.h"
#include "pc/uart_registers.h"
#include "pc/emulated/virtual_clock.h"

#include <optional>
#include <vector>

namespace quillmar::pc {

class EmulatedUart final : public ComPort {
 public:
  EmulatedUart(VirtualClock& clock, Bus& bus, UartChip chip = UartChip::k8250);
  // Its lines go to `line_driver` instead, which drives `bus`: the frames
  // are the chip's commands and data, what comes back its answers, and a
  // break (LCR bit 6) is passed on to it.
  EmulatedUart(VirtualClock& clock, Bus& bus, Ds2480bChip& line_driver, UartChip chip = UartChip::k8250);

  // A poll loop reads LSR again and again, mostly with nothing due and a
  // reading unlike the one before: that case is kept free of calls.
  uint8_t read_register(unsigned offset) override {
    if (offset != kLsr || clock_.now() >= next_event_ || icr_reads()) return read_after_catching_up(offset);
    const uint8_t lsr = line_status();
    if (lsr == last_lsr_ && identical_lsr_readings_ > 0) return read_line_status();
    identical_lsr_readings_ = 1;
    last_lsr_ = lsr;
    errors_ = 0;
    return lsr;
  }
  void write_register(unsigned offset, uint8_t value) override;

  // The registers as they stand, read without side effects.
  uint8_t lcr() const { return lcr_; }
  uint8_t mcr() const { return mcr_; }
  uint8_t ier() const { return ier_; }
  uint8_t scratch() const { return scr_; }
  uint16_t divisor() const { return divisor_; }
  UartChip chip() const { return chip_; }
  // Frames the transmitter and the receiver each hold: 1 with the FIFOs off.
  int fifo_depth() const { return fifo_ ? fifo_->depth() : 1; }
  // How many register writes the port has taken.
  uint64_t writes() const { return writes_; }
  Bus& bus() { return bus_; }

 private:
  struct PendingEcho {
    Nanos ready;
    Echo echo;
  };
  // A line driver answers a whole FIFO of commands, some of them late.
  static constexpr int kMaxPending = 160;
  static constexpr int kMaxDepth = kFifoDepth16C950;

  // Bytes in order, at most the FIFO's depth of them.
  struct Queue {
    uint8_t bytes[kMaxDepth];
    int head = 0;
    int count = 0;
    void push(uint8_t b) { bytes[(head + count++) % kMaxDepth] = b; }
    uint8_t pop() {
      const uint8_t b = bytes[head];
      head = (head + 1) % kMaxDepth;
      --count;
      return b;
    }
    void clear() { head = count = 0; }
  };

  // Most accesses find nothing due: only then is there work to do.
  void catch_up(Nanos now) {
    if (now >= next_event_) catch_up_events(now);
  }
  void catch_up_events(Nanos now);
  void start_frame(uint8_t byte, Nanos start);
  void take_answers(uint8_t byte, Nanos start);
  void deliver(const Echo& echo);
  uint8_t read_after_catching_up(unsigned offset);
  uint8_t read_line_status();
  void set_bit_time(BitTime bit_time);
  // The end of the frame being shifted out or the first echo due, whichever
  // comes first; worked out again whenever either changes.
  void plan_next_event() {
    Nanos next = shifting() ? shift_end_ : kNever;
    if (pending_count_ > 0 && pending_[0].ready < next) next = pending_[0].ready;
    next_event_ = next;
  }
  uint8_t line_status() const { return errors_ | status_; }
  // A byte waits in the holding register only while another is shifted out.
  bool shifting() const { return !(status_ & kLsrTemt); }
  bool icr_reads() const { return fifo_ && fifo_->icr_reads(); }
  [[gnu::cold]] void refuse(const char* name, uint8_t value);
  void set_divisor(uint16_t divisor, uint8_t written);
  void write_fifo_control(uint8_t value);

  VirtualClock& clock_;
  Bus& bus_;
  Ds2480bChip* line_driver_ = nullptr;
  std::vector<Ds2480bChip::Reply> replies_;
  const UartChip chip_;
  // None on an 8250.
  std::optional<FifoControl> fifo_;
  int depth_ = 1;  // the FIFO control's depth, kept at hand for every byte

  uint8_t lcr_ = 0;
  uint8_t mcr_ = 0;
  uint8_t ier_ = 0;
  uint8_t scr_ = 0;
  uint16_t divisor_ = 0;
  BitTime bit_time_ = BitTime::from_divisor(65536);
  // Where a frame's stop bit begins, where the frame ends and when its echo
  // is ready, from the frame's start at this bit time.
  Nanos stop_bit_offset_ = 0;
  Nanos frame_length_ = 0;
  Nanos echo_offset_ = 0;

  // The state of transmitter and receiver as the LSR bits that show it:
  // DR, THRE (holding register empty) and TEMT (nothing being shifted out).
  uint8_t status_ = kLsrThre | kLsrTemt;

  // Transmitter: the holding register or the transmit FIFO.
  Queue transmit_;
  Nanos stop_bit_start_ = 0;
  Nanos shift_end_ = 0;

  // Receiver.
  PendingEcho pending_[kMaxPending];
  int pending_count_ = 0;
  // Receiver: the buffer register or the receive FIFO; RBR keeps showing
  // the last byte read once it is empty.
  Queue receive_;
  uint8_t rbr_ = 0;
  uint8_t errors_ = 0;

  Nanos next_event_ = kNever;

  // A poll loop reads LSR again and again. When a reading would repeat the
  // one before it (with nothing but clock reads between them), the clock
  // first skips to the UART's next event, as if the loop had spun until
  // then; on the third identical reading in a row it also skips, with no
  // event ahead, to the next change of the tick count. A wait that ends on
  // its first reading never skips, and one that follows a wait ended by
  // the same reading skips only while a frame is under way.
  static constexpr int kReadingsBeforeIdleSkip = 3;
  int identical_lsr_readings_ = 0;
  uint8_t last_lsr_ = 0;

  uint64_t writes_ = 0;
};

}  // namespace quillmar::pc

#endif
