// The host clock: BIOS ticks from the monotonic clock since local midnight,
// and waits that sleep on the host.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>

#include "pc/bios_timer.h"
#include "pc/host/host_clock.h"

namespace quillmar::pc {
namespace {

struct TickCase {
  const char* name;
  int64_t nanoseconds;
  uint32_t ticks;
};

void PrintTo(const TickCase& c, std::ostream* os) { *os << c.name; }

class BiosTicks : public testing::TestWithParam<TickCase> {};

TEST_P(BiosTicks, FromNanosecondsSinceMidnight) {
  EXPECT_EQ(bios_ticks_of(GetParam().nanoseconds), GetParam().ticks) << GetParam().nanoseconds;
}

constexpr int64_t kSecond = 1000000000;

INSTANTIATE_TEST_SUITE_P(
    Clock, BiosTicks,
    testing::Values(TickCase{"Midnight", 0, 0},
                    TickCase{"JustShortOfTheFirstTick", 54925000, 0},  // a tick is 54.9254 ms
                    TickCase{"FirstTick", 54926000, 1},
                    TickCase{"OneSecond", kSecond, 18},  // 18.2065 a second
                    TickCase{"OneHour", 3600 * kSecond, 65543},
                    TickCase{"LastWholeSecondOfTheDay", 86399 * kSecond, 1573024},
                    // 0x1800B0 ticks are 86399.853 s: the count wraps to 0 there, as the BIOS's does
                    TickCase{"LastTickOfTheDay", 86399 * kSecond + 850000000, 1573039},
                    TickCase{"CountWrapsBeforeTheDayEnds", 86399 * kSecond + 880000000, 0},
                    TickCase{"MidnightIsTwoTicksPastTheWrap", 86400 * kSecond, 2},
                    TickCase{"TenDaysOn", 10 * 86400 * kSecond, 26}),
    [](const testing::TestParamInfo<TickCase>& info) { return std::string(info.param.name); });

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

// A service's stop arrives on a descriptor: the wait between samples ends
// with it, long before its second; without it, not before the second.
TEST(HostClock, WaitUntilSecondOrReadableEndsWithInput) {
  HostClock clock;
  int pipe_ends[2];
  ASSERT_EQ(pipe(pipe_ends), 0);
  int64_t target = clock.time_seconds() + 1;
  clock.wait_until_second_or_readable(target, pipe_ends[0]);
  EXPECT_GE(clock.time_seconds(), target);
  ASSERT_EQ(write(pipe_ends[1], "x", 1), 1);
  target = clock.time_seconds() + 60;
  clock.wait_until_second_or_readable(target, pipe_ends[0]);
  EXPECT_LT(clock.time_seconds(), target);
  close(pipe_ends[0]);
  close(pipe_ends[1]);
}

}  // namespace
}  // namespace quillmar::pc
