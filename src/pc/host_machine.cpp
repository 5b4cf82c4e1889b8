#include "pc/host_machine.h"

#include <chrono>
#include <thread>

#include "pc/host_serial_machine.h"
#include "pc/virtual_clock.h"

namespace quillmar::pc {

namespace {

// The host's wall clock, standing in until the host serial backend brings
// its own.
class WallClock final : public Clock {
 public:
  uint32_t bios_ticks() override {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    localtime_r(&seconds, &local);
    const int64_t since_midnight_ms =
        (local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec) * 1000 +
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    const int64_t ticks = since_midnight_ms * kTimerHz / (int64_t{kTimerDivisor} * 1000);
    return static_cast<uint32_t>(ticks < kTicksPerDay ? ticks : kTicksPerDay - 1);
  }
  void delay(unsigned ms) override { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
  int64_t time_seconds() override { return static_cast<int64_t>(std::time(nullptr)); }
  std::tm local_time(int64_t seconds) override {
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm result{};
    localtime_r(&t, &result);
    return result;
  }
  void wait_until_second(int64_t second) override {
    const auto until = std::chrono::system_clock::time_point(std::chrono::seconds(second));
    std::this_thread::sleep_until(until);
  }
};

}  // namespace

std::unique_ptr<Machine> make_host_machine(const std::string (&values)[4]) {
  return make_host_serial_machine(values);
}

}  // namespace quillmar::pc
