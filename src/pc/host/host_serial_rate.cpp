/*
 * Judges whether the baud rate a driver reports still gives the bus timing that a divisor was
 * chosen for. use_of_divisor classifies the divisor by its ideal rate, rate_keeps_bus_timing holds
 * the reported rate to the limit of that use, and standard_rate_for names the replacement when it
 * fails. A rate of 0 stands for a refusal throughout.
 */
#include "pc/host/host_serial_rate.h"

#include <cmath>
#include <cstdio>

namespace quillmar::pc {

uint32_t rate_of_divisor(uint16_t divisor) {
  if (divisor == 0) return 0;
  return static_cast<uint32_t>(std::lround(static_cast<double>(kUartClockBaud) / divisor));
}

double reset_pulse_us(uint32_t baud) {
  if (baud == 0) return 0.0;
  return kResetPulseBits * 1e6 / baud;
}

RateUse use_of_divisor(uint16_t divisor) {
  if (divisor == 1) return RateUse::kSlot;
  // Divisor 11 gives 10473 baud and a pulse of about 477 us, so it is a reset; divisor 10 gives
  // 11520 baud and 434 us, so it is not.
  if (divisor != 0 && reset_pulse_us(rate_of_divisor(divisor)) >= kShortestResetPulseUs) {
    return RateUse::kReset;
  }
  return RateUse::kOther;
}

bool rate_keeps_bus_timing(RateUse use, uint32_t driver_baud) {
  // A refused rate fails for every use, even kOther, which accepts any other rate.
  if (driver_baud == 0) return false;
  switch (use) {
    case RateUse::kSlot:
      // Rounding may go either way: 3% of 115200 is 3456, so 111744 to 118656 baud pass.
      return std::fabs(static_cast<double>(driver_baud) - kUartClockBaud) <=
             kSlotRateTolerance * kUartClockBaud;
    case RateUse::kReset:
      // Only a rate that is too fast fails, since a slower one lengthens the pulse: 14400 baud
      // gives 347 us and is rejected.
      return reset_pulse_us(driver_baud) >= kShortestResetPulseUs;
    case RateUse::kOther:
      return true;
  }
  return true;
}

uint32_t standard_rate_for(RateUse use) {
  switch (use) {
    case RateUse::kSlot:
      return kStandardSlotBaud;
    case RateUse::kReset:
      return kStandardResetBaud;
    case RateUse::kOther:
      return 0;
  }
  return 0;
}

std::string describe_rate_fallback(int com_number, const std::string& path, RateUse use,
                                   uint32_t requested_baud, uint32_t driver_baud,
                                   uint32_t standard_baud) {
  char given[160];
  // Tested first, or a refused reset rate would be worded as a pulse of 0 us.
  if (driver_baud == 0) {
    std::snprintf(given, sizeof given, "refuses %u baud", static_cast<unsigned>(requested_baud));
  } else if (use == RateUse::kReset) {
    std::snprintf(given, sizeof given,
                  "runs %u baud as %u baud, a reset pulse of %.0f us, too short for the devices",
                  static_cast<unsigned>(requested_baud), static_cast<unsigned>(driver_baud),
                  reset_pulse_us(driver_baud));
  } else {
    std::snprintf(given, sizeof given, "runs %u baud as %u baud, too far off for the bit slots",
                  static_cast<unsigned>(requested_baud), static_cast<unsigned>(driver_baud));
  }
  char instead[120];
  const char* what = use == RateUse::kReset ? "resets" : "bit slots";
  if (standard_baud == 0) {
    std::snprintf(instead, sizeof instead, "and refuses the standard %u baud too",
                  static_cast<unsigned>(standard_rate_for(use)));
  } else if (use == RateUse::kReset) {
    std::snprintf(instead, sizeof instead, "%s use the standard %u baud (%.0f us) instead", what,
                  static_cast<unsigned>(standard_baud), reset_pulse_us(standard_baud));
  } else {
    std::snprintf(instead, sizeof instead, "%s use the standard %u baud instead", what,
                  static_cast<unsigned>(standard_baud));
  }
  return "quillmar: COM" + std::to_string(com_number) + ": " + path + " " + given + "; " +
         instead + "\n";
}

}  // namespace quillmar::pc
