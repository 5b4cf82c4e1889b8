// The signals of a bus file on the virtual clock: each is sent once, when
// the clock reaches its moment, and a wait between samples ends there.
#include <gtest/gtest.h>
#include <signal.h>

#include <ctime>

#include "pc/emulated/virtual_clock.h"

namespace {

namespace pc = quillmar::pc;

constexpr int64_t kStart = 1709647620;  // 2024-03-05 14:07:00 UTC

// Holds SIGHUP for the test, so that a signal sent is kept pending where
// the test can see it, and takes it back afterwards.
class HeldHangUp : public testing::Test {
 protected:
  void SetUp() override {
    sigemptyset(&set_);
    sigaddset(&set_, SIGHUP);
    ASSERT_EQ(sigprocmask(SIG_BLOCK, &set_, &before_), 0);
  }
  void TearDown() override {
    while (pending()) taken();
    sigprocmask(SIG_SETMASK, &before_, nullptr);
  }
  bool pending() const {
    sigset_t now;
    sigpending(&now);
    return sigismember(&now, SIGHUP) == 1;
  }
  // Takes one pending SIGHUP; false when none was there.
  bool taken() const {
    const struct timespec no_wait = {0, 0};
    return sigtimedwait(&set_, nullptr, &no_wait) == SIGHUP;
  }

  sigset_t set_;
  sigset_t before_;
};

TEST_F(HeldHangUp, AWaitEndsAtTheSignalThatFallsIntoIt) {
  pc::VirtualClock clock(kStart * pc::kSecond);
  clock.schedule_signal(30 * pc::kSecond + 500 * pc::kMillisecond, SIGHUP);
  clock.wait_until_second_or_readable(kStart + 60, -1);
  EXPECT_EQ(clock.now(), 30 * pc::kSecond + 500 * pc::kMillisecond);
  EXPECT_TRUE(taken());
  // Sent once: the rest of the wait goes to its second.
  clock.wait_until_second_or_readable(kStart + 60, -1);
  EXPECT_EQ(clock.now(), 60 * pc::kSecond);
  EXPECT_FALSE(pending());
}

TEST_F(HeldHangUp, EveryAdvanceOfTheClockSendsWhatIsDue) {
  pc::VirtualClock clock(kStart * pc::kSecond);
  clock.schedule_signal(2 * pc::kSecond, SIGHUP);
  clock.delay(1999);
  EXPECT_FALSE(pending());
  clock.delay(1);
  EXPECT_TRUE(taken());
  // An ordinary wait does not stop at a signal, but sends it on its way.
  clock.schedule_signal(10 * pc::kSecond, SIGHUP);
  clock.wait_until_second(kStart + 20);
  EXPECT_EQ(clock.now(), 20 * pc::kSecond);
  EXPECT_TRUE(taken());
}

TEST_F(HeldHangUp, AWaitWithNoSignalInItRunsToItsSecond) {
  pc::VirtualClock clock(kStart * pc::kSecond);
  clock.schedule_signal(90 * pc::kSecond, SIGHUP);
  clock.wait_until_second_or_readable(kStart + 60, -1);
  EXPECT_EQ(clock.now(), 60 * pc::kSecond);
  EXPECT_FALSE(pending());
}

}  // namespace
