// a * b / c for 64-bit values whose product needs 128 bits: the virtual
// clock turns nanoseconds into timer ticks and back, the UART rescales the
// rest of a stop bit. Compilers for 32-bit targets (ARM among them) have no
// 128-bit integer type, so the product is formed from 32-bit halves.
#ifndef QUILLMAR_PC_MUL_DIV_H
#define QUILLMAR_PC_MUL_DIV_H

#include <cstdint>

namespace quillmar::pc {

struct Quotient {
  uint64_t quotient;
  uint64_t remainder;
};

// Exact wherever the quotient fits in 64 bits; `c` must not be 0.
constexpr Quotient mul_div(uint64_t a, uint64_t b, uint64_t c) {
  constexpr uint64_t kLow32 = 0xFFFFFFFFu;
  const uint64_t low_low = (a & kLow32) * (b & kLow32);
  const uint64_t high_low = (a >> 32) * (b & kLow32);
  const uint64_t low_high = (a & kLow32) * (b >> 32);
  const uint64_t middle = (low_low >> 32) + (high_low & kLow32) + (low_high & kLow32);
  const uint64_t high = (a >> 32) * (b >> 32) + (high_low >> 32) + (low_high >> 32) + (middle >> 32);
  const uint64_t low = (middle << 32) | (low_low & kLow32);
  if (high == 0) return {low / c, low % c};

  // Long division one bit at a time; the remainder stays below c, so a bit
  // shifted out of its top means it has passed c.
  uint64_t quotient = 0;
  uint64_t remainder = high % c;
  for (int bit = 63; bit >= 0; --bit) {
    const bool overflow = (remainder >> 63) != 0;
    remainder = (remainder << 1) | ((low >> bit) & 1);
    quotient <<= 1;
    if (overflow || remainder >= c) {
      remainder -= c;
      quotient |= 1;
    }
  }
  return {quotient, remainder};
}

}  // namespace quillmar::pc

#endif
