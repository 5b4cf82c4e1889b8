// Which baud rate a host serial line may run for an 8250 divisor. The
// adapter turns the rate into bus timing: at divisor 1 a bit slot, at the
// slow divisor of a reset the 0xF0 frame whose five low bits are the reset
// pulse. Drivers round arbitrary rates, sometimes far enough to break that
// timing, so the rate that the driver reports back is judged here.
#ifndef QUILLMAR_PC_HOST_SERIAL_RATE_H
#define QUILLMAR_PC_HOST_SERIAL_RATE_H

#include <cstdint>
#include <string>

#include "pc/uart_registers.h"

namespace quillmar::pc {

// The reset pulse is five bit times low (start bit and four 0 bits). The
// devices ask for 480 us; what the drivers make of divisor 11 gives about
// 477 us, which they take, while the chips that round it badly give 347 us
// or less. Where a real device stops taking a short low for a reset is not
// published, so a real line is held to 450 us, near what the devices ask.
// The simulated devices take 400 us (one_wire_timing.h) on purpose: there
// the limit only has to tell a long write 0 from a reset, which the
// adapter's frames (78 us and 477 us low) leave far apart.
constexpr double kShortestResetPulseUs = 450.0;
constexpr unsigned kResetPulseBits = 5;
// How far the slot rate may stray from 115200 baud.
constexpr double kSlotRateTolerance = 0.03;
// The standard rates that keep the bus timing when a driver's rounding does
// not: 9600 baud gives a 521 us reset pulse.
constexpr uint32_t kStandardResetBaud = 9600;
constexpr uint32_t kStandardSlotBaud = kUartClockBaud;  // itself a standard rate

// The rate the 8250 would run at (0 for divisor 0, which no link uses).
uint32_t rate_of_divisor(uint16_t divisor);

enum class RateUse {
  kSlot,   // divisor 1: bit slots
  kReset,  // a divisor slow enough that 0xF0 is a reset pulse
  kOther,  // anything between: no bus timing to keep
};
RateUse use_of_divisor(uint16_t divisor);

double reset_pulse_us(uint32_t baud);

// Whether the rate that the driver gives keeps the timing for this use.
bool rate_keeps_bus_timing(RateUse use, uint32_t driver_baud);

// The standard rate to set instead when the driver's rate breaks the timing
// for this use; 0 for kOther, which has no timing to keep.
uint32_t standard_rate_for(RateUse use);

// The one line on standard error that says a rate was replaced: `driver_baud`
// is what the driver gave for `requested_baud` (0: refused), `standard_baud`
// what it gives for the standard rate set instead.
std::string describe_rate_fallback(int com_number, const std::string& path, RateUse use,
                                   uint32_t requested_baud, uint32_t driver_baud,
                                   uint32_t standard_baud);

}  // namespace quillmar::pc

#endif
