// The emulated PC's virtual clock: the BIOS tick count, the seconds clock,
// local time, and the skips of poll loops.
#include <gtest/gtest.h>

#include <cstdlib>

#include "pc/emulated/emulated_pc.h"
#include "pc/emulated/mul_div.h"
#include "pc/pc.h"
#include "pc/emulated/virtual_clock.h"

namespace {

namespace pc = quillmar::pc;
using pc::kSecond;
using pc::VirtualClock;

// The zone is fixed at UTC0 so that kMidnight is also local midnight, from which the tick count
// runs. A test that needs another zone sets its own, and TearDown, which runs even after a failed
// assertion, clears it again.
class EmulatedClockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC0", 1);
    tzset();
  }
  void TearDown() override {
    unsetenv("TZ");
    tzset();
    pc::reset_machine();
  }
};

// 2024-03-05 00:00:00 UTC.
constexpr int64_t kMidnight = 1709596800;

// The timer runs at 1193182 / 65536 = 18.2065 ticks a second and the count is rounded down: 3600 s
// give 65543.4, so 65543. The count's day has 1573040 ticks, slightly less than 24 hours, so it
// returns to 0 just before midnight.
TEST_F(EmulatedClockTest, TicksCountFromLocalMidnightAtTheTimersRate) {
  struct Case {
    int64_t after_midnight_ns;
    uint32_t ticks;
  } cases[] = {
      {0, 0},
      {54'925'000, 0},              // one tick is 54.9254 ms
      {54'926'000, 1},
      {kSecond, 18},
      {3600 * kSecond, 65543},      // 3600 * 18.2065
      {86399 * kSecond, 1573024},
      {86399'853'000'000, 1573039},  // the count's day ends 0.147 s early...
      {86399'854'000'000, 0},        // ...and wraps there
  };
  for (const Case& c : cases) {
    VirtualClock clock(kMidnight * kSecond);
    clock.advance(c.after_midnight_ns);
    EXPECT_EQ(clock.bios_ticks(), c.ticks) << c.after_midnight_ns;
  }
}

TEST_F(EmulatedClockTest, TicksStartFromTheLocalTimeOfDay) {
  setenv("TZ", "CET-1", 1);
  tzset();
  // 23:00 UTC is local midnight in CET.
  VirtualClock clock((kMidnight - 3600) * kSecond);
  EXPECT_EQ(clock.bios_ticks(), 0u);
  VirtualClock noon((kMidnight + 11 * 3600) * kSecond);
  // Eleven hours after UTC midnight is noon in CET. The ull keeps the product, about 5.2e10, from
  // overflowing 32 bits before the division.
  EXPECT_EQ(noon.bios_ticks(), static_cast<uint32_t>(12 * 3600 * 1193182ull / 65536));
}

TEST_F(EmulatedClockTest, SecondsAndLocalTimeFollowTheVirtualClock) {
  VirtualClock clock(kMidnight * kSecond + 999'000'000);
  EXPECT_EQ(clock.time_seconds(), kMidnight);
  // The clock starts 999 ms into a second, so one more millisecond reaches the next.
  clock.delay(1);
  EXPECT_EQ(clock.time_seconds(), kMidnight + 1);
  clock.wait_until_second(kMidnight + 3600);
  EXPECT_EQ(clock.time_seconds(), kMidnight + 3600);
  // now() counts from the clock's construction, not from the epoch, hence the 999 ms taken off.
  EXPECT_EQ(clock.now(), 3600 * kSecond - 999'000'000);
  clock.wait_until_second(kMidnight);  // in the past: no wait
  EXPECT_EQ(clock.time_seconds(), kMidnight + 3600);
  const std::tm local = clock.local_time(clock.time_seconds());
  EXPECT_EQ(local.tm_hour, 1);
  EXPECT_EQ(local.tm_mday, 5);
  // tm_mon counts from 0, so 2 is March.
  EXPECT_EQ(local.tm_mon, 2);
}

// 2147483647 is the largest signed 32-bit value; the next second fits only a wider type.
TEST_F(EmulatedClockTest, SecondsClockIsWideEnoughFor2038) {
  VirtualClock clock(int64_t{2147483647} * kSecond);
  clock.delay(1000);
  EXPECT_EQ(clock.time_seconds(), int64_t{2147483648});
}

// The first skip covers the 10 ms left in the second. By then 18 ticks have passed; the 19th comes
// at about 1.044 s after midnight, well before the next second, so the second skip stops there.
// The third is cut short by the caller's own limit.
TEST_F(EmulatedClockTest, IdleSkipsStopAtTheNextVisibleChange) {
  VirtualClock clock(kMidnight * kSecond + 990'000'000);
  clock.skip_idle_until(pc::kNever);
  EXPECT_EQ(clock.now(), 10'000'000) << "the seconds clock changes first";
  clock.skip_idle_until(pc::kNever);
  EXPECT_EQ(clock.bios_ticks(), 19u) << "then the tick count";
  const pc::Nanos at = clock.now();
  clock.skip_idle_until(at + 1000);
  EXPECT_EQ(clock.now(), at + 1000) << "an event before either";
}

// Costs are measured from the time just after installation and add up from call to call.
TEST_F(EmulatedClockTest, PlatformCallsCostVirtualTime) {
  pc::EmulatedPc& machine = pc::install_emulated_pc(kMidnight);
  const pc::Nanos start = machine.virtual_clock().now();
  pc::inportb(0x3F8);
  EXPECT_EQ(machine.virtual_clock().now() - start, pc::EmulatedPc::kPortAccessTime);
  pc::bios_dword(pc::kBiosTickCount);
  EXPECT_EQ(machine.virtual_clock().now() - start, pc::EmulatedPc::kPortAccessTime + pc::EmulatedPc::kMemoryReadTime);
  pc::delay(250);
  EXPECT_EQ(machine.virtual_clock().now() - start,
            pc::EmulatedPc::kPortAccessTime + pc::EmulatedPc::kMemoryReadTime + 250 * pc::kMillisecond);
  EXPECT_EQ(pc::inportb(0x3F8), 0xFF) << "no port there: an empty ISA bus";
  EXPECT_EQ(pc::bios_word(0), 0) << "COM1 absent";
}

// The clock's conversions need the 128-bit product of two 64-bit values,
// which 32-bit targets have no integer type for.
TEST(MulDiv, IsExactWhereTheProductPassesSixtyFourBits) {
  // Each row's quotient fits 64 bits although its product may not. In the carry row, 3 * (2^64 -
  // 1) is 3 * 2^64 - 3, and divided by 4 that gives 3 * 2^62 - 1, remainder 1. The last row is the
  // tick conversion at the end of the day.
  constexpr uint64_t kMax = UINT64_MAX;
  struct Case {
    const char* what;
    uint64_t a, b, c, quotient, remainder;
  } cases[] = {
      {"product within 64 bits", 123456789, 987654321, 1000, 121932631112635, 269},
      {"carry through the middle halves", kMax, 3, 4, 13835058055282163711u, 1},
      {"largest of everything", kMax, kMax, kMax, kMax, 0},
      {"divisor above 2^63", kMax, (uint64_t{1} << 63) + 1, (uint64_t{1} << 63) + 3, kMax - 4, 14},
      {"last tick of the day", 86399'853'000'000, 1193182, 65536 * uint64_t{kSecond}, 1573039, 65498246000000},
  };
  for (const Case& c : cases) {
    const pc::Quotient result = pc::mul_div(c.a, c.b, c.c);
    EXPECT_EQ(result.quotient, c.quotient) << c.what;
    EXPECT_EQ(result.remainder, c.remainder) << c.what;
  }
}

}  // namespace
