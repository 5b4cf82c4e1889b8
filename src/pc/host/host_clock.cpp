#include "pc/host/host_clock.h"

#include <poll.h>

#include <cerrno>
#include <ctime>

namespace quillmar::pc {

namespace {

constexpr int64_t kNanosecondsPerSecond = 1000000000;

int64_t now_ns(clockid_t clock) {
  struct timespec now;
  clock_gettime(clock, &now);
  return static_cast<int64_t>(now.tv_sec) * kNanosecondsPerSecond + now.tv_nsec;
}

void sleep_until(clockid_t clock, const struct timespec& when) {
  while (clock_nanosleep(clock, TIMER_ABSTIME, &when, nullptr) == EINTR) {
  }
}

}  // namespace

uint32_t bios_ticks_of(int64_t nanoseconds) {
  // Whole seconds and the rest apart, so that the product cannot overflow.
  int64_t seconds = nanoseconds / kNanosecondsPerSecond;
  int64_t rest = nanoseconds % kNanosecondsPerSecond;
  const int64_t hz = kTimerHz;
  int64_t ticks = (seconds * hz + rest * hz / kNanosecondsPerSecond) / kTimerDivisor;
  return static_cast<uint32_t>(ticks % kTicksPerDay);
}

HostClock::HostClock() {
  int64_t wall = now_ns(CLOCK_REALTIME);
  int64_t monotonic = now_ns(CLOCK_MONOTONIC);
  std::time_t seconds = static_cast<std::time_t>(wall / kNanosecondsPerSecond);
  std::tm local{};
  localtime_r(&seconds, &local);
  int64_t since_midnight = (static_cast<int64_t>(local.tm_hour) * 3600 + local.tm_min * 60 +
                            local.tm_sec) * kNanosecondsPerSecond +
                           wall % kNanosecondsPerSecond;
  midnight_offset_ns_ = since_midnight - monotonic;
}

uint32_t HostClock::bios_ticks() {
  return bios_ticks_of(now_ns(CLOCK_MONOTONIC) + midnight_offset_ns_);
}

void HostClock::delay(unsigned ms) {
  int64_t until = now_ns(CLOCK_MONOTONIC) + static_cast<int64_t>(ms) * 1000000;
  struct timespec when = {static_cast<time_t>(until / kNanosecondsPerSecond),
                          static_cast<long>(until % kNanosecondsPerSecond)};
  sleep_until(CLOCK_MONOTONIC, when);
}

// The same clock that wait_until_second sleeps on: time() may read a coarser
// clock that lags it by a few milliseconds.
int64_t HostClock::time_seconds() { return now_ns(CLOCK_REALTIME) / kNanosecondsPerSecond; }

std::tm HostClock::local_time(int64_t seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm result{};
  localtime_r(&t, &result);
  return result;
}

void HostClock::wait_until_second(int64_t second) {
  // An absolute wall-clock sleep ends when the clock reads `second`, also
  // when the clock is set meanwhile.
  if (time_seconds() >= second) return;
  struct timespec when = {static_cast<time_t>(second), 0};
  sleep_until(CLOCK_REALTIME, when);
}

void HostClock::wait_until_second_or_readable(int64_t second, int fd) {
  // A poll's timeout runs on the monotonic clock: it sleeps a second at most
  // at a time, so that a wall clock set forward meanwhile ends the wait
  // within a second, as the absolute sleep above would at once.
  constexpr int64_t kLongestPollMs = 1000;
  for (;;) {
    const int64_t left_ms = (second * kNanosecondsPerSecond - now_ns(CLOCK_REALTIME) + 999999) / 1000000;
    if (left_ms <= 0) return;
    struct pollfd entry = {fd, POLLIN, 0};
    const int ready = poll(&entry, 1, static_cast<int>(left_ms < kLongestPollMs ? left_ms : kLongestPollMs));
    if (ready > 0) return;
    if (ready < 0 && errno != EINTR) {
      wait_until_second(second);
      return;
    }
  }
}

}  // namespace quillmar::pc
