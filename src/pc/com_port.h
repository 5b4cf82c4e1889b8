// What stands behind one COM port and behind the machine's clocks. The
// emulated PC and the host serial backend each implement these.
#ifndef QUILLMAR_PC_COM_PORT_H
#define QUILLMAR_PC_COM_PORT_H

#include <cstdint>
#include <ctime>

namespace quillmar::pc {

// One 8250-family UART as the program reaches it through port I/O: register
// offsets 0 to 7 from the port's base address. Reads have the register's
// side effects (RBR clears DR, LSR clears the error bits).
class ComPort {
 public:
  virtual ~ComPort() = default;
  virtual uint8_t read_register(unsigned offset) = 0;
  virtual void write_register(unsigned offset, uint8_t value) = 0;
};

// The machine's time: virtual on the emulated PC, the host's otherwise.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual uint32_t bios_ticks() = 0;  // since local midnight, 0 .. 0x1800AF
  virtual void delay(unsigned ms) = 0;
  virtual int64_t time_seconds() = 0;
  virtual std::tm local_time(int64_t seconds) = 0;
  virtual void wait_until_second(int64_t second) = 0;
  // As wait_until_second, and it ends early once `fd` has something to read.
  virtual void wait_until_second_or_readable(int64_t second, int fd) = 0;
};

}  // namespace quillmar::pc

#endif
