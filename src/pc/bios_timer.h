// The PC's timer behind the BIOS tick count, which every machine's clock
// keeps and the link bounds its waits with.
#ifndef QUILLMAR_PC_BIOS_TIMER_H
#define QUILLMAR_PC_BIOS_TIMER_H

#include <cstdint>

namespace quillmar::pc {

// The timer's input clock and the count it divides by for one BIOS tick:
// about 18.2065 ticks a second, counted since local midnight.
constexpr uint32_t kTimerHz = 1193182;
constexpr uint32_t kTimerDivisor = 65536;
// The BIOS sets the count back to 0 when it reaches this (after 0x1800AF):
// 24 hours of ticks, less 0.147 s, since the timer is not quite 18.2065 Hz.
constexpr uint32_t kTicksPerDay = 0x1800B0;

}  // namespace quillmar::pc

#endif
