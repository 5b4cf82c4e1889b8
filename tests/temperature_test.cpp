// From scratchpad bytes to degrees: do_temp with the extended resolution,
// c2f in extended precision, and the two decimals that the reports print.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

#include "quillmar.h"

namespace {

std::string two_decimals(double value) {
  char text[64];
  snprintf(text, sizeof text, "%3.2f", value);
  return text;
}

struct TemperatureRow {
  uint8_t temperature, sign, remain, count_per_c;
  const char* celsius;
  const char* fahrenheit;
};

void PrintTo(const TemperatureRow& row, std::ostream* os) {
  char text[80];
  snprintf(text, sizeof text, "%02X %02X .. %02X %02X reads %s C %s F", row.temperature, row.sign, row.remain,
           row.count_per_c, row.celsius, row.fahrenheit);
  *os << text;
}

class TemperatureTable : public testing::TestWithParam<TemperatureRow> {};

TEST_P(TemperatureTable, PrintsAsTheReportsShowIt) {
  const TemperatureRow& row = GetParam();
  const uint8_t scratch[9] = {row.temperature, row.sign, 0x4B, 0x46, 0xFF, 0xFF, row.remain, row.count_per_c, 0};
  const float celsius = quillmar::do_temp(scratch);
  EXPECT_EQ(two_decimals(celsius), row.celsius);
  EXPECT_EQ(two_decimals(static_cast<double>(quillmar::c2f(celsius))), row.fahrenheit);
}

INSTANTIATE_TEST_SUITE_P(
    Ds1820, TemperatureTable,
    testing::Values(TemperatureRow{0x32, 0x00, 0x0C, 0x10, "25.00", "77.00"},
                    TemperatureRow{0x2B, 0x00, 0x09, 0x10, "21.19", "70.14"},
                    TemperatureRow{0xCE, 0xFF, 0x0B, 0x10, "-24.94", "-12.89"},
                    TemperatureRow{0xFF, 0xFF, 0x0C, 0x10, "-1.00", "30.20"},
                    TemperatureRow{0xAA, 0x00, 0x0C, 0x10, "85.00", "185.00"},
                    // The half-degree bit is dropped: 0 - 0.25 + 1/16.
                    TemperatureRow{0x01, 0x00, 0x0F, 0x10, "-0.19", "31.66"},
                    // Any non-zero sign byte means below zero.
                    TemperatureRow{0x00, 0x01, 0x10, 0x10, "-128.25", "-198.85"},
                    // 0.125 exactly: the tie goes to the even digit; 32.225
                    // would print 32.22 from a float.
                    TemperatureRow{0x00, 0x00, 0x0A, 0x10, "0.12", "32.23"},
                    // -17.625 exactly: 0.275 would print 0.27 from doubles
                    // computed step by step.
                    TemperatureRow{0xDC, 0xFF, 0x06, 0x10, "-17.62", "0.28"},
                    TemperatureRow{0x2B, 0x00, 0x0A, 0x10, "21.12", "70.03"},
                    // -52.375 exactly: -62.275 in double arithmetic, where
                    // long double is double, would print -62.28.
                    TemperatureRow{0x96, 0xFF, 0x02, 0x10, "-52.38", "-62.27"},
                    // A count remaining above the count per degree takes away.
                    TemperatureRow{0x32, 0x00, 0x14, 0x10, "24.50", "76.10"}));

TEST(DoTemp, ShiftRoundsNegativeHalfDegreesDown) {
  struct Case {
    uint8_t temperature, sign;
    float truncated;  // the register without its half-degree bit
  };
  const Case cases[] = {{0xFF, 0xFF, -1.0f}, {0xCE, 0xFF, -25.0f}, {0x33, 0x00, 25.0f}, {0x01, 0x00, 0.0f}};
  for (const Case& c : cases) {
    // COUNT_REMAIN 0x0C of 0x10 adds exactly 0.25 back.
    const uint8_t scratch[9] = {c.temperature, c.sign, 0, 0, 0, 0, 0x0C, 0x10, 0};
    EXPECT_EQ(quillmar::do_temp(scratch), c.truncated) << int(c.temperature);
  }
}

// Every value a DS1820 can report, -55 to +125 in sixteenths, encoded the way
// the sensor encodes it, comes back exactly; and its Fahrenheit value is the
// exact C * 9 / 5 + 32 rounded once to a double, which one correctly rounded
// division of two exact integers gives: F = (9 * n + 2560) / 80 for C = n / 16.
TEST(DoTemp, EverySensorValueIsExactAndFahrenheitIsRoundedOnce) {
  for (int n = -55 * 16; n <= 125 * 16; ++n) {
    const double celsius = n / 16.0;
    const int temp_read = static_cast<int>(std::floor(celsius + 0.25));
    const int remain = static_cast<int>(16 - 16 * (celsius + 0.25 - temp_read));
    const int register_value = 2 * temp_read;  // the half-degree bit plays no part
    const uint8_t scratch[9] = {static_cast<uint8_t>(register_value & 0xFF),
                                static_cast<uint8_t>(register_value < 0 ? 0xFF : 0x00),
                                0,
                                0,
                                0xFF,
                                0xFF,
                                static_cast<uint8_t>(remain),
                                0x10,
                                0};
    const float computed = quillmar::do_temp(scratch);
    ASSERT_EQ(static_cast<double>(computed), celsius) << "n = " << n;
    const double expected_fahrenheit = static_cast<double>(9 * n + 2560) / 80.0;
    ASSERT_EQ(static_cast<double>(quillmar::c2f(computed)), expected_fahrenheit) << "n = " << n;
  }
}

// Where long double is the PC's extended format, the integer arithmetic of
// c2f_extended must give what the hardware gives, bit for bit; elsewhere c2f
// relies on it.
TEST(C2f, IntegerArithmeticRoundsAsTheExtendedFormatDoes) {
  if (std::numeric_limits<long double>::digits != 64) GTEST_SKIP() << "long double is not the extended format here";
  const auto check = [](float celsius) {
    const long double hardware = static_cast<long double>(celsius) * 9.0L / 5.0L + 32.0L;
    const long double integers = quillmar::c2f_extended(celsius);
    // Equal values of the same sign; memcmp would see the padding bytes.
    return hardware == integers && std::signbit(hardware) == std::signbit(integers);
  };
  // Every reading a scratchpad can give, whatever its counts, and floats
  // from every binade, subnormals and both signs included.
  for (int temperature = 0; temperature < 256; ++temperature) {
    for (int sign : {0x00, 0xFF}) {
      for (int count_per_c = 1; count_per_c < 256; count_per_c += 7) {
        for (int remain = 0; remain < 256; ++remain) {
          const uint8_t scratch[9] = {static_cast<uint8_t>(temperature), static_cast<uint8_t>(sign), 0, 0, 0, 0,
                                      static_cast<uint8_t>(remain), static_cast<uint8_t>(count_per_c), 0};
          const float celsius = quillmar::do_temp(scratch);
          ASSERT_TRUE(check(celsius)) << "scratchpad " << temperature << " " << sign << " " << remain << " "
                                      << count_per_c;
        }
      }
    }
  }
  for (uint64_t bits = 0; bits < (uint64_t{1} << 32); bits += 4093) {
    float celsius;
    const uint32_t pattern = static_cast<uint32_t>(bits);
    std::memcpy(&celsius, &pattern, sizeof celsius);
    if (!std::isfinite(celsius)) continue;
    ASSERT_TRUE(check(celsius)) << "float bits " << std::hex << pattern;
  }
  // Around -160/9 C, where adding 32 cancels nearly every bit.
  float celsius = -160.0f / 9.0f;
  for (int i = 0; i < 20000; ++i) celsius = std::nextafter(celsius, 0.0f);
  for (int i = 0; i < 40000; ++i, celsius = std::nextafter(celsius, -100.0f)) {
    ASSERT_TRUE(check(celsius)) << std::hexfloat << celsius;
  }
}

TEST(C2f, KeepsMoreThanFloatPrecision) {
  // 0.125 C is 32.225 F, which a float holds only as 32.2249985.
  const long double fahrenheit = quillmar::c2f(0.125f);
  EXPECT_NE(static_cast<double>(fahrenheit), static_cast<double>(static_cast<float>(fahrenheit)));
  EXPECT_EQ(static_cast<double>(fahrenheit), 32.225);
}

}  // namespace
