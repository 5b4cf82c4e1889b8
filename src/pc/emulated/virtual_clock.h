// The emulated machine's one clock. Only the machine steps it: each port
// access and memory read takes its bus cycle, `delay` its milliseconds, and
// a poll loop that can see nothing change may skip ahead. The seconds
// clock, local time and the BIOS tick count all derive from it.
#ifndef QUILLMAR_PC_VIRTUAL_CLOCK_H
#define QUILLMAR_PC_VIRTUAL_CLOCK_H

#include <cstdint>
#include <ctime>

#include "pc/bios_timer.h"
#include "pc/com_port.h"
#include "pc/simulated_bus/signal_schedule.h"
#include "pc/simulated_bus/virtual_time.h"

namespace quillmar::pc {

class VirtualClock final : public Clock {
 public:
  // The machine is switched on at `start_epoch_ns` (nanoseconds since the
  // Unix epoch, UTC); local time follows TZ as the C library's localtime.
  explicit VirtualClock(int64_t start_epoch_ns);

  Nanos now() const { return now_; }
  void advance(Nanos duration) {
    now_ += duration;
    if (now_ >= next_signal_) send_signals();
  }
  void advance_to(Nanos t) {
    if (t > now_) now_ = t;
    if (now_ >= next_signal_) send_signals();
  }
  // For a poll loop that nothing can change before `t`: moves to `t`, or
  // to the next change of the tick count or the seconds clock if that
  // comes first, so that every reading stays what the loop would see.
  void skip_idle_until(Nanos t) {
    if (t <= now_) return;
    // Usually neither the tick count nor the seconds clock changes first.
    if (now_ >= tick_valid_from_ && t <= tick_valid_until_ && now_ >= second_from_ && t <= second_until_) {
      now_ = t;
      if (now_ >= next_signal_) send_signals();
      return;
    }
    skip_idle_to_next_change(t);
  }
  // The operator's signal `number`, sent to this process once the clock
  // reaches `at`.
  void schedule_signal(Nanos at, int number);
  int64_t epoch_ns(Nanos t) const { return start_epoch_ns_ + t; }

  uint32_t bios_ticks() override {
    if (now_ < tick_valid_from_ || now_ >= tick_valid_until_) count_ticks();
    return tick_;
  }
  void delay(unsigned ms) override { advance(static_cast<Nanos>(ms) * kMillisecond); }
  int64_t time_seconds() override;
  std::tm local_time(int64_t seconds) override;
  void wait_until_second(int64_t second) override;
  // As wait_until_second, but it ends early where a signal of the schedule
  // falls before `second`, once that signal is sent: nothing else can make
  // `fd` readable while no host time passes.
  void wait_until_second_or_readable(int64_t second, int fd) override;

 private:
  int64_t start_epoch_ns_;
  Nanos now_ = 0;
  // The local midnight before the machine was switched on, in virtual
  // time: the count runs from there and wraps every kTicksPerDay ticks, as
  // the BIOS's count does from the time it was set.
  Nanos count_origin_ = 0;
  // The count is read far more often than it changes: the last reading
  // holds from `tick_valid_from_` until `tick_valid_until_`.
  uint32_t tick_ = 0;
  Nanos tick_valid_from_ = 1;
  Nanos tick_valid_until_ = 0;
  void count_ticks();
  // Likewise the seconds clock: it reads the same from `second_from_`
  // until `second_until_`, when it next changes.
  Nanos second_from_ = 1;
  Nanos second_until_ = 0;
  void find_second();
  void skip_idle_to_next_change(Nanos t);
  SignalSchedule signals_;
  Nanos next_signal_ = kNever;
  void send_signals();
};

}  // namespace quillmar::pc

#endif
