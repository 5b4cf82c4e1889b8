// 1-Wire timing at standard speed: the limits that the bus checks every
// pulse of the master against, and the moments at which the emulated
// devices act (typical values from inside the data sheet's windows).
#ifndef QUILLMAR_PC_ONE_WIRE_TIMING_H
#define QUILLMAR_PC_ONE_WIRE_TIMING_H

#include "pc/simulated_bus/virtual_time.h"

namespace quillmar::pc {

// Each rule that a pulse of the master can break. The names are the ones
// that warnings carry.
enum class TimingRule {
  kWrite1Low,       // a write-1 (or read) slot is low 1 to 15 us
  kWrite0Low,       // a write-0 slot is low 60 to 120 us
  kResetLow,        // a reset is low at least 400 us
  kSlotLength,      // a slot lasts at least 60 us, falling edge to falling edge
  kRecovery,        // the line is high at least 1 us before a slot begins
  kPresenceWindow,  // after a reset the master leaves the line alone until
                    // the latest presence pulse has ended
};

const char* timing_rule_name(TimingRule rule);

struct OneWireTiming {
  // The master's limits.
  Nanos write1_low_min;
  Nanos write1_low_max;
  Nanos write0_low_min;
  Nanos write0_low_max;
  // The data sheet asks 480 us of the master and gives no threshold between
  // a long write 0 and a reset; the passive adapter's 0xF0 at 115200/11 is
  // low for 477.4 us and every DS1820 takes it for a reset, so devices (and
  // this check) accept 400 us. A host serial line is held to 450 us instead
  // (host_serial_rate.h): the 400 here only splits a write 0 from a reset on
  // an exactly timed bus, while that one guards real devices whose own
  // threshold is not known against a driver's rounding.
  Nanos reset_low_min;
  // A low between write0_low_max and this is taken for a write 0 that is
  // too long; between this and reset_low_min for a reset that is too short.
  Nanos reset_or_write0_split;
  Nanos slot_min;
  Nanos recovery_min;
  // Presence: the device waits at most 60 us, then pulls low at most 240 us.
  Nanos presence_window;

  // What the emulated devices do.
  Nanos device_sample_delay;  // a device reads the line this long after the falling edge
  Nanos device_zero_hold;     // a device sending 0 holds the line this long
  Nanos presence_delay;       // from the end of the reset pulse to the presence pulse
  Nanos presence_low;         // length of the presence pulse
};

inline constexpr OneWireTiming kStandardSpeed{
    /*write1_low_min=*/1 * kMicrosecond,
    /*write1_low_max=*/15 * kMicrosecond,
    /*write0_low_min=*/60 * kMicrosecond,
    /*write0_low_max=*/120 * kMicrosecond,
    /*reset_low_min=*/400 * kMicrosecond,
    /*reset_or_write0_split=*/240 * kMicrosecond,
    /*slot_min=*/60 * kMicrosecond,
    /*recovery_min=*/1 * kMicrosecond,
    /*presence_window=*/(60 + 240) * kMicrosecond,
    /*device_sample_delay=*/30 * kMicrosecond,
    /*device_zero_hold=*/35 * kMicrosecond,
    /*presence_delay=*/30 * kMicrosecond,
    /*presence_low=*/120 * kMicrosecond,
};

}  // namespace quillmar::pc

#endif
