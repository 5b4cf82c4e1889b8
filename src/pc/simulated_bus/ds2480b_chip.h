// A DS2480B serial 1-Wire line driver between a host's UART and the bus.
// The host's bytes are its commands and data, never slots: the chip shapes
// every reset and slot on the bus itself (Bus::drive_reset, drive_slot), so
// the bus's timing table and the device models judge it as they judge a
// passive adapter's frames.
//
// Modelled from the data sheet: power-up and master reset (a break, or a
// NUL at half the chip's rate or slower) into command mode, waiting for
// the timing byte at 9600 baud, which it takes without an answer; command
// mode and data mode (0xE1, 0xE3, with 0xE3 0xE3 a literal 0xE3 in data
// mode); reset (answer 110 011 PP: 00 shorted, 01 presence, 10 alarming
// presence, 11 none), single bit (answer 100 V SS BB), the search
// accelerator (16 bytes, ROM bit n at bit pair n), the strong pull-up
// after a single bit with P set and the pulse command, ended by the
// configured duration or by 0xF1 (answer 111 0 11 00); the configuration
// parameters read and written (answer the byte with bit 0 clear, a read
// 000 VVV 0), the baud rate among them, answered at the new rate. Its
// one-byte receive buffer: a byte that arrives while one is processed and
// one waits is lost. A byte at another rate than the chip's arrives
// garbled and is lost. The `noise` fault of the bus loses bytes on the
// serial line; `unplugged` is a chip that gets nothing and has no power.
//
// Its own command codes and timings are here; nothing of the program's.
#ifndef QUILLMAR_PC_DS2480B_CHIP_H
#define QUILLMAR_PC_DS2480B_CHIP_H

#include <cstdint>
#include <vector>

#include "pc/simulated_bus/bit_time.h"
#include "pc/simulated_bus/one_wire_bus.h"
#include "pc/simulated_bus/virtual_time.h"

namespace quillmar::pc {

class Ds2480bChip {
 public:
  // A byte the chip sends back: `ready` when its frame has arrived at the
  // host's receiver (the middle of its stop bit).
  struct Reply {
    Nanos ready;
    uint8_t byte;
  };

  explicit Ds2480bChip(Bus& bus);

  // A frame of the host's, `bit_time` per bit from `start`. What the chip
  // answers to it is appended to `replies`, in order.
  void receive_frame(uint8_t byte, BitTime bit_time, Nanos start, std::vector<Reply>& replies);
  // A break on the line (or an event that stands for one where the line
  // cannot carry it): a master reset.
  void receive_break(Nanos t);
  // The chip's supply (DTR and RTS on a serial adapter).
  void set_powered(bool powered, Nanos t);

  uint32_t baud() const { return baud_; }
  bool calibrated() const { return calibrated_; }
  bool in_data_mode() const { return data_mode_; }
  // Bytes lost in its receive buffer, on a wrong rate or to noise.
  uint64_t lost_bytes() const { return lost_bytes_; }
  Bus& bus() { return bus_; }

 private:
  void master_reset();
  void process(uint8_t byte, Nanos t, std::vector<Reply>& replies);
  void command(uint8_t byte, Nanos t, std::vector<Reply>& replies);
  void data_byte(uint8_t byte, Nanos t, std::vector<Reply>& replies);
  void configure(uint8_t byte, Nanos t, std::vector<Reply>& replies);
  uint8_t reset_bus(uint8_t speed, Nanos t);
  bool slot(bool bit, Nanos t);
  uint8_t search_byte(uint8_t request, Nanos t);
  void start_pullup(Nanos t, std::vector<Reply>& replies);
  void end_pullup(Nanos t, std::vector<Reply>& replies);
  void send(uint8_t byte, Nanos t, std::vector<Reply>& replies);
  Nanos slot_length() const;

  Bus& bus_;
  bool powered_ = true;
  bool calibrated_ = false;
  bool data_mode_ = false;
  bool escape_pending_ = false;  // a 0xE3 in data mode: a literal or the switch
  bool accelerator_ = false;
  bool pullup_on_ = false;
  uint8_t speed_ = 0;          // of the last communication command
  uint32_t baud_ = 9600;

  // The configuration parameters by their number 1 to 7, each 0 to 7.
  uint8_t parameter_[8] = {};

  // When the chip is done with what it has taken in, and until when a byte
  // waits in its buffer.
  Nanos busy_until_ = 0;
  Nanos buffer_taken_until_ = 0;
  Nanos transmitter_free_ = 0;
  uint64_t lost_bytes_ = 0;
};

}  // namespace quillmar::pc

#endif
