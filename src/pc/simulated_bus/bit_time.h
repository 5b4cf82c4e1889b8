// The length of one bit on a serial line, kept in picoseconds so that the
// ten bits of a frame at 115200 baud add up to 86.806 us without drift.
#ifndef QUILLMAR_PC_BIT_TIME_H
#define QUILLMAR_PC_BIT_TIME_H

#include <cstdint>

#include "pc/simulated_bus/virtual_time.h"

namespace quillmar::pc {

// The 8250's 1.8432 MHz clock divided by 16: the baud rate of divisor 1.
// The program's own is kUartClockBaud of pc/uart_registers.h; the bus keeps
// this copy so that it depends on nothing outside its folder.
constexpr int64_t kUartBaudBase = 115200;

class BitTime {
 public:
  static BitTime from_divisor(uint32_t divisor) {
    return BitTime((static_cast<int64_t>(divisor) * 1'000'000'000'000 + kUartBaudBase / 2) / kUartBaudBase);
  }
  static BitTime from_baud(double baud) {
    return BitTime(static_cast<int64_t>(1e12 / baud + 0.5));
  }

  int64_t picoseconds() const { return picoseconds_; }
  // Offset of the edge that begins bit `halves / 2` of a frame (counted in
  // half bits, so that bit middles can be named too), rounded to a nanosecond.
  Nanos half_bits(int64_t halves) const { return (halves * picoseconds_ / 2 + 500) / 1000; }
  Nanos bits(int64_t count) const { return half_bits(2 * count); }

 private:
  explicit BitTime(int64_t ps) : picoseconds_(ps) {}
  int64_t picoseconds_;
};

}  // namespace quillmar::pc

#endif
