// The host clock: BIOS ticks from the monotonic clock since local midnight,
// and waits that sleep on the host.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

#include "pc/bios_timer.h"
#include "pc/host/host_clock.h"

namespace quillmar::pc {
namespace {

struct TickCase {
  int64_t nanoseconds;
  uint32_t ticks;
};

class BiosTicks : public testing::TestWithParam<TickCase> {};

TEST_P(BiosTicks, FromNanosecondsSinceMidnight) {
  EXPECT_EQ(bios_ticks_of(GetParam().nanoseconds), GetParam().ticks) << GetParam().nanoseconds;
}

constexpr int64_t kSecond = 1000000000;

INSTANTIATE_TEST_SUITE_P(
    Clock, BiosTicks,
    testing::Values(TickCase{0, 0},
                    TickCase{54925000, 0},            // just short of one tick (54.9254 ms)
                    TickCase{54926000, 1},
                    TickCase{kSecond, 18},            // 18.2065 a second
                    TickCase{3600 * kSecond, 65543},  // one hour
                    TickCase{86399 * kSecond, 1573024},
                    // 0x1800B0 ticks are 86399.853 s: the count wraps to 0 there, as the BIOS's does
                    TickCase{86399 * kSecond + 850000000, 1573039},
                    TickCase{86399 * kSecond + 880000000, 0},
                    TickCase{86400 * kSecond, 2},
                    TickCase{10 * 86400 * kSecond, 26}));

TEST(HostClock, DelayWaitsAtLeastItsMilliseconds) {
  HostClock clock;
  for (unsigned ms : {0u, 1u, 30u}) {
    auto start = std::chrono::steady_clock::now();
    clock.delay(ms);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(ms));
  }
}

TEST(HostClock, TickCountAdvancesWithTime) {
  HostClock clock;
  uint32_t before = clock.bios_ticks();
  EXPECT_LT(before, kTicksPerDay);
  clock.delay(120);
  uint32_t after = clock.bios_ticks();
  uint32_t elapsed = (after + kTicksPerDay - before) % kTicksPerDay;
  EXPECT_GE(elapsed, 2u);  // 120 ms is 2.18 ticks
}

TEST(HostClock, WaitUntilSecondDoesNotReturnEarly) {
  HostClock clock;
  int64_t target = clock.time_seconds() + 1;
  clock.wait_until_second(target);
  EXPECT_GE(clock.time_seconds(), target);
  clock.wait_until_second(target - 5);  // a second in the past returns at once
}

}  // namespace
}  // namespace quillmar::pc
