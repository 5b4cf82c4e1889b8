// The host's time behind the platform's clocks. The BIOS tick count runs
// from the monotonic clock (so a change of the wall clock never stretches or
// cuts a wait of the link), set at start-up to the ticks since local
// midnight and wrapping at 24 hours as the BIOS count does. The seconds
// clock and local time are the wall clock's; every wait sleeps.
#ifndef QUILLMAR_PC_HOST_CLOCK_H
#define QUILLMAR_PC_HOST_CLOCK_H

#include <cstdint>

#include "pc/bios_timer.h"
#include "pc/com_port.h"

namespace quillmar::pc {

// Ticks of the BIOS timer in `nanoseconds`, wrapped to one day.
uint32_t bios_ticks_of(int64_t nanoseconds);

class HostClock : public Clock {
 public:
  HostClock();

  uint32_t bios_ticks() override;
  void delay(unsigned ms) override;
  int64_t time_seconds() override;
  std::tm local_time(int64_t seconds) override;
  void wait_until_second(int64_t second) override;
  void wait_until_second_or_readable(int64_t second, int fd) override;

 private:
  // Monotonic nanoseconds plus this offset: nanoseconds since the local
  // midnight before start-up.
  int64_t midnight_offset_ns_;
};

}  // namespace quillmar::pc

#endif
