// An 8250 whose line is a host serial device. The link programs the
// registers as on a PC; this model maps them onto the device:
//   divisor latch -> baud rate 115200/divisor, applied when DLAB is cleared,
//                    judged against the bus timing and replaced by a
//                    standard rate where the driver's rounding breaks it;
//   MCR DTR, RTS  -> the modem lines (they power the adapter);
//   THR           -> a byte for the next write();
//   RBR           -> the next byte received;
//   LSR           -> DR from bytes received, THRE and TEMT from the driver's
//                    output queue;
//   FCR, IIR, ICR -> a 16C950's FIFOs, 128 frames deep in its 64-byte mode
//                    (16 otherwise), and its identification.
// A host device takes many frames at once, and every write() waits one
// USB latency for its echoes (1 ms on a bridge at its best, 16 ms on an
// FTDI at its default): so the port presents a deep FIFO, and the bytes
// written to THR go out with one write() when the program next reads a
// register, as a batch that the line sends back to back. Without the FIFO
// enabled (or on a port made without one) each THR write is its own
// write(), as on an 8250.
//
// Why 128: the longest batch the link hands over is 80 slots (Read
// Scratchpad with its nine bytes), and only a depth of at least that makes
// every sequence one round trip: a reading takes 8 (its 4 resets, both
// selections, Convert T, the scratchpad) where 16 frames would need 20 and
// 24 frames 15. Depths of 16 or 24 are what a UART's own FIFO takes with
// nobody refilling or draining it; behind a host device the kernel does
// both, from buffers of kilobytes, so a write() is not bounded by any
// chip's FIFO. The echoes never pile up in a bridge either: at 115200
// baud one comes every 86.8 us, about 12 per 1 ms USB frame, while the
// receive buffers of FT232R, CP2102 and CH340 hold at least 32 bytes and
// the host drains them every frame. The transmit side is flow-controlled
// all the way down, so nothing is lost there; the depth only bounds what
// goes out after an echo that never comes. 128 is the 16C950's, a chip
// the link knows.
//
// For the same reasons the port takes more than its FIFO's depth at once
// where the program asks how many frames may be on their way
// (frames_in_flight in pc.h): kHostFramesInFlight. A burst that the link
// knows whole before its first echo (a sensor's Match ROM and Read
// Scratchpad, 152 slots) then goes out with one write(), and its echoes
// come back behind one latency, not two. Nothing of the burst can be
// lost: the kernel refills the UART's FIFO from its own queue and drains
// the receiver at its trigger level into its own buffer; a bridge holds
// what comes from the line until its buffer fills or its latency timer
// runs out, and passes it on either way (256 bytes on an FT232, by one
// account), while the host asks for more every 1 ms USB frame. A
// gap where a refill comes late only lengthens a slot's recovery time,
// which has no maximum. What the depth still bounds is what goes out
// after an echo that never comes: 256 frames, 22 ms of slots at 115200
// baud, and of a burst fixed in advance, so no frame depends on an echo
// that went missing.
//
// The link polls LSR in a busy loop. So that a run costs little processor
// time, an LSR read that finds the program polling (the same answer as the
// LSR reads just before it) first waits a short, bounded time for the line
// to change: a byte to arrive or the output to drain. The link's own bounded
// waits still end in time because each read returns within that bound.
//
// A device that goes away during the run (a USB bridge pulled, the other
// side of a terminal closed) is closed and said so once on standard error;
// the port then acts as a UART whose adapter is unplugged: no echo, and the
// waits for one sleep until they run out. Every bus reset tries to open the
// device again under its name, so a bridge plugged back in carries on.
#ifndef QUILLMAR_PC_HOST_SERIAL_H
#define QUILLMAR_PC_HOST_SERIAL_H

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "pc/com_port.h"
#include "pc/host/host_serial_line.h"
#include "pc/uart_fifo_control.h"
#include "pc/uart_registers.h"

#include <optional>

namespace quillmar::pc {

// The longest time one LSR read may block.
constexpr int64_t kLineStatusWaitUs = 5000;

// How many frames the port lets the program write before it reads their
// echoes, with the FIFO enabled: what its batch holds.
constexpr int kHostFramesInFlight = 256;

struct HostSerialStats {
  uint64_t bytes_sent = 0;      // THR writes that reached the driver
  uint64_t bursts = 0;          // write() calls: each is one write-then-echo round trip
  uint64_t bytes_received = 0;  // RBR reads that took a byte
  uint64_t status_waits = 0;    // LSR reads that blocked
};

class HostSerialPort : public ComPort {
 public:
  // `line` is open; `com_number` and `path` name the port in messages.
  // `with_fifo` false: an 8250, one write() per byte.
  // `echoes` false: the adapter answers in its own time and not byte for
  // byte (a line driver), so the transmitter's state comes from the
  // driver's output queue alone.
  HostSerialPort(int com_number, std::string path, std::unique_ptr<SerialLine> line, bool with_fifo = true,
                 bool echoes = true);

  uint8_t read_register(unsigned offset) override;
  void write_register(unsigned offset, uint8_t value) override;

  // Frames that may be on their way at once: kHostFramesInFlight with the
  // FIFO enabled, 1 without it (each THR write is its own write()).
  int frames_in_flight() const { return fifo_depth() > 1 ? kHostFramesInFlight : 1; }

  const HostSerialStats& stats() const { return stats_; }
  uint32_t line_rate() const { return line_rate_; }
  // The device went away and has not been opened again yet.
  bool gone() const { return gone_; }

 private:
  bool dlab() const;
  void apply_divisor();
  void apply_modem_lines();
  void take_received_bytes();
  uint8_t compose_line_status();
  uint8_t read_line_status();
  void wait_for_echo();
  void forget_lost_echoes();
  void wait_for_line_change();
  uint8_t read_receive_buffer();
  void transmit(uint8_t byte);
  void notice_hang_up();
  bool reopen();
  void send_batch();
  void write_fifo_control(uint8_t value);
  int fifo_depth() const { return fifo_ ? fifo_->depth() : 1; }

  int com_number_;
  std::string path_;
  std::unique_ptr<SerialLine> line_;
  bool echoes_;

  uint8_t lcr_ = 0;
  uint8_t mcr_ = 0;
  uint8_t ier_ = 0;
  uint8_t scr_ = 0;
  uint8_t dll_ = 1;
  uint8_t dlm_ = 0;
  uint16_t applied_divisor_ = 1;  // the line opens at 115200 baud
  uint32_t line_rate_ = kUartClockBaud;

  // How each divisor is set once its first setting has been judged: the
  // arbitrary rate of 115200/divisor, or a standard rate in its place.
  struct RateSetting {
    bool standard;
    uint32_t baud;
  };
  std::map<uint16_t, RateSetting> rate_settings_;

  std::optional<FifoControl> fifo_;
  uint8_t batch_[kHostFramesInFlight];  // THR bytes for the next write()
  unsigned batch_count_ = 0;

  uint8_t receive_buffer_[256];
  unsigned receive_head_ = 0;
  unsigned receive_count_ = 0;
  uint8_t last_received_ = 0;

  bool output_pending_ = false;
  unsigned unechoed_bytes_ = 0;
  bool echo_awaited_ = false;  // bytes went out and not all came back yet
  int64_t sent_at_ns_ = 0;     // of the last write()
  int64_t last_echo_due_ns_ = 0;  // the earliest its last echo can be back, for a batch
  bool last_access_was_line_status_ = false;
  uint8_t last_line_status_ = 0;
  unsigned unchanged_line_status_reads_ = 0;
  bool modem_line_warning_given_ = false;
  bool gone_ = false;

  HostSerialStats stats_;
};

// The device of COM n when QUILLMAR_COMn is unset: /dev/ttyS(n-1).
std::string default_host_serial_path(int com_number);

// Opens `path` as COM `com_number` (`with_fifo` false: presented as an
// 8250). When it cannot be used, writes one line on standard error that
// names the device and the cause, and returns null.
std::unique_ptr<HostSerialPort> open_host_serial_port(int com_number, const std::string& path, bool with_fifo = true,
                                                      bool echoes = true);

}  // namespace quillmar::pc

#endif
