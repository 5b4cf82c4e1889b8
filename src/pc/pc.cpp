// Placeholder platform: every COM port absent, host clocks.
#include "pc/pc.h"

#include <chrono>
#include <thread>

namespace quillmar::pc {

uint8_t inportb(uint16_t) { return 0xFF; }
void outportb(uint16_t, uint8_t) {}
uint16_t bios_word(uint16_t) { return 0; }
uint32_t bios_dword(uint16_t) { return 0; }
void delay(unsigned ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
int64_t time_seconds() { return static_cast<int64_t>(std::time(nullptr)); }
std::tm local_time(int64_t seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm result{};
  localtime_r(&t, &result);
  return result;
}
void wait_until_second(int64_t second) {
  if (time_seconds() < second) std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

}  // namespace quillmar::pc
