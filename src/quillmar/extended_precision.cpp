// c2f, and the arithmetic of the PC's extended precision where long double
// is shorter.
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include "quillmar.h"

namespace quillmar {

namespace {

// The Fahrenheit value is that of the PC's extended precision, a 64-bit
// significand rounded to nearest, ties to even, after every step. A long
// double of at least 64 bits gives the same printed digits; a shorter one
// (the double of 32-bit ARM) prints a different last digit for some
// readings, so there each step is done in integers, rounded as the 64-bit
// significand rounds it.
constexpr int kExtendedBits = 64;
constexpr bool kLongDoubleIsWideEnough = std::numeric_limits<long double>::digits >= kExtendedBits;

// sign * significand * 2^exponent, the significand's top bit set.
struct Extended {
  bool negative;
  uint64_t significand;
  int exponent;
};

// A 128-bit magnitude: high * 2^64 + low.
struct Wide {
  uint64_t high;
  uint64_t low;
};

bool is_zero(Wide x) { return x.high == 0 && x.low == 0; }

bool less(Wide a, Wide b) { return a.high != b.high ? a.high < b.high : a.low < b.low; }

// Shifted right by `count` bits; any 1 shifted out is kept in the lowest
// bit, which lies far enough below the 64 bits kept to decide the rounding
// as the bits lost would.
Wide shift_right_jamming(Wide x, int count) {
  if (count == 0) return x;
  if (count >= 128) return {0, is_zero(x) ? 0u : 1u};
  Wide shifted;
  uint64_t lost;
  if (count >= 64) {
    shifted = {0, count == 64 ? x.high : x.high >> (count - 64)};
    lost = x.low | (count == 64 ? 0 : x.high << (128 - count));
  } else {
    shifted = {x.high >> count, (x.low >> count) | (x.high << (64 - count))};
    lost = x.low << (64 - count);
  }
  if (lost != 0) shifted.low |= 1;
  return shifted;
}

// magnitude * 2^exponent rounded to 64 significant bits; `inexact` says
// that bits below the magnitude were not zero.
Extended round_to_extended(bool negative, Wide magnitude, int exponent, bool inexact) {
  if (is_zero(magnitude)) return {false, 0, 0};
  while ((magnitude.high >> 63) == 0) {
    magnitude = {(magnitude.high << 1) | (magnitude.low >> 63), magnitude.low << 1};
    --exponent;
  }
  Extended rounded{negative, magnitude.high, exponent + 64};
  const bool half = (magnitude.low >> 63) != 0;
  const bool above_half = (magnitude.low << 1) != 0 || inexact;
  if (half && (above_half || (rounded.significand & 1) != 0)) {
    if (++rounded.significand == 0) {
      rounded.significand = uint64_t{1} << 63;
      ++rounded.exponent;
    }
  }
  return rounded;
}

// m * 9 / 5 for the finite, non-zero float m * 2^e: the product is exact
// in 64 bits, the quotient rounded once.
Extended times_nine_fifths(bool negative, uint64_t m, int e) {
  const uint64_t nine_m = 9 * m;  // below 2^28
  // Quotient digits of 32 bits: the remainder stays below 5, so each
  // partial dividend fits in 64 bits. Four digits give 96 bits beyond the
  // binary point, more than the rounding needs.
  uint64_t digits[4] = {nine_m / 5, 0, 0, 0};
  uint64_t remainder = nine_m % 5;
  for (int i = 1; i < 4; ++i) {
    const uint64_t dividend = remainder << 32;
    digits[i] = dividend / 5;
    remainder = dividend % 5;
  }
  const Wide quotient{(digits[0] << 32) | digits[1], (digits[2] << 32) | digits[3]};
  return round_to_extended(negative, quotient, e - 96, remainder != 0);
}

// a + b, rounded once.
Extended add(Extended a, Extended b) {
  // Each significand one bit down, so that a carry has room.
  Wide wide_a{a.significand >> 1, a.significand << 63};
  Wide wide_b{b.significand >> 1, b.significand << 63};
  int exponent_a = a.exponent - 63;
  int exponent_b = b.exponent - 63;
  if (exponent_a < exponent_b || (exponent_a == exponent_b && less(wide_a, wide_b))) {
    std::swap(a, b);
    std::swap(wide_a, wide_b);
    std::swap(exponent_a, exponent_b);
  }
  wide_b = shift_right_jamming(wide_b, exponent_a - exponent_b);
  Wide sum;
  if (a.negative == b.negative) {
    sum.low = wide_a.low + wide_b.low;
    sum.high = wide_a.high + wide_b.high + (sum.low < wide_a.low);
  } else {
    sum.low = wide_a.low - wide_b.low;
    sum.high = wide_a.high - wide_b.high - (wide_a.low < wide_b.low);
  }
  return round_to_extended(a.negative, sum, exponent_a, false);
}

constexpr Extended kThirtyTwo{false, uint64_t{1} << 63, 5 - 63};

}  // namespace

long double c2f_extended(float temp) {
  if (!std::isfinite(temp) || temp == 0.0f) return static_cast<long double>(temp) * 9.0L / 5.0L + 32.0L;
  int exponent = 0;
  const float fraction = std::frexp(std::fabs(temp), &exponent);
  constexpr int kFloatBits = std::numeric_limits<float>::digits;
  const auto significand = static_cast<uint64_t>(std::ldexp(fraction, kFloatBits));
  const Extended fahrenheit = add(times_nine_fifths(std::signbit(temp), significand, exponent - kFloatBits), kThirtyTwo);
  const long double magnitude = std::ldexp(static_cast<long double>(fahrenheit.significand), fahrenheit.exponent);
  return fahrenheit.negative ? -magnitude : magnitude;
}

long double c2f(float temp) {
  if (!kLongDoubleIsWideEnough) return c2f_extended(temp);
  long double fahrenheit = static_cast<long double>(temp) * 9.0L;
  fahrenheit = fahrenheit / 5.0L;
  fahrenheit = fahrenheit + 32.0L;
  return fahrenheit;
}

}  // namespace quillmar
