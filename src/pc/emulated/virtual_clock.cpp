/*
 * Works out the readings that change seldom, the tick count and the second, and sends the
 * scheduled signals. Times are nanoseconds since switch-on; start_epoch_ns_ turns them into Unix
 * time, and count_origin_ marks the local midnight before. Each reading has a span in which it
 * holds, and an idle skip goes no further than the nearer span's end.
 */
#include "pc/emulated/virtual_clock.h"

#include "pc/emulated/mul_div.h"

namespace quillmar::pc {

namespace {
// Rounds down, where plain division rounds towards zero: -1 ns falls in second -1, not 0.
int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Timer ticks in `elapsed` nanoseconds, and the nanoseconds that `ticks`
// take; both count from the midnight before the start, never negative.
constexpr uint64_t kNanosPerTimerCycle = uint64_t{kTimerDivisor} * kSecond;
int64_t ticks_in(Nanos elapsed) {
  return static_cast<int64_t>(mul_div(static_cast<uint64_t>(elapsed), kTimerHz, kNanosPerTimerCycle).quotient);
}
Nanos time_of_tick(int64_t ticks) {
  const Quotient time = mul_div(static_cast<uint64_t>(ticks), kNanosPerTimerCycle, kTimerHz);
  // Rounded up to the first whole nanosecond that shows the new count: a tick due at 10.3 ns
  // starts at 11, as ticks_in(10) still gives the old one.
  return static_cast<Nanos>(time.quotient + (time.remainder != 0));
}
}  // namespace

VirtualClock::VirtualClock(int64_t start_epoch_ns) : start_epoch_ns_(start_epoch_ns) {
  // localtime_r need not look at TZ again; a new machine takes the zone in
  // force when it is made.
  tzset();
  const int64_t second = floor_div(start_epoch_ns_, kSecond);
  const std::tm local = local_time(second);
  const int64_t since_midnight = local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec;
  // Switched on at 14:07:00.25, since_midnight is 50820 and the origin lands at -50820.25 s.
  count_origin_ = (second - since_midnight) * kSecond - start_epoch_ns_;
}

void VirtualClock::count_ticks() {
  const int64_t ticks = ticks_in(now_ - count_origin_);
  tick_ = static_cast<uint32_t>(ticks % kTicksPerDay);
  tick_valid_from_ = count_origin_ + time_of_tick(ticks);
  tick_valid_until_ = count_origin_ + time_of_tick(ticks + 1);
}

void VirtualClock::find_second() {
  second_from_ = floor_div(epoch_ns(now_), kSecond) * kSecond - start_epoch_ns_;
  second_until_ = second_from_ + kSecond;
}

void VirtualClock::skip_idle_to_next_change(Nanos t) {
  Nanos target = t;
  // A stale span would end in the past and hold the clock where it is.
  if (now_ < tick_valid_from_ || now_ >= tick_valid_until_) count_ticks();
  if (tick_valid_until_ < target) target = tick_valid_until_;
  if (now_ < second_from_ || now_ >= second_until_) find_second();
  if (second_until_ < target) target = second_until_;
  advance_to(target);
}

int64_t VirtualClock::time_seconds() { return floor_div(epoch_ns(now_), kSecond); }

std::tm VirtualClock::local_time(int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm result{};
  localtime_r(&t, &result);
  return result;
}

void VirtualClock::wait_until_second(int64_t second) {
  advance_to(second * kSecond - start_epoch_ns_);
}

void VirtualClock::wait_until_second_or_readable(int64_t second, int fd) {
  (void)fd;
  const Nanos until = second * kSecond - start_epoch_ns_;
  advance_to(next_signal_ < until ? next_signal_ : until);
}

void VirtualClock::schedule_signal(Nanos at, int number) {
  signals_.add({at, number});
  next_signal_ = signals_.next();
  // A signal whose time has already come is sent at once, not at the next advance.
  if (now_ >= next_signal_) send_signals();
}

void VirtualClock::send_signals() {
  signals_.send_due(now_);
  next_signal_ = signals_.next();
}

}  // namespace quillmar::pc
