#include "pc/simulated_bus/kernel_w1/slot_master.h"

namespace quillmar::pc {

namespace {
constexpr uint8_t kResetPulse = 0xF0;
constexpr uint8_t kReadOrWrite1 = 0xFF;
constexpr uint8_t kWrite0 = 0x00;
// The line is high this long between two frames: the recovery a master
// leaves before its next slot.
constexpr Nanos kRecovery = 2 * kMicrosecond;
}  // namespace

SlotMaster::SlotMaster(Bus& bus) : bus_(bus) {}

Echo SlotMaster::frame(uint8_t byte, BitTime bit_time) {
  const Echo echo = bus_.transmit_frame(byte, bit_time, now_);
  now_ += bit_time.bits(10) + kRecovery;
  return echo;
}

bool SlotMaster::reset() {
  const Echo echo = frame(kResetPulse, reset_bit_);
  // A presence pulse pulls the high half of the frame low.
  return echo.arrived && echo.byte != kResetPulse && !echo.break_detected;
}

void SlotMaster::write_bit(bool bit) { frame(bit ? kReadOrWrite1 : kWrite0, slot_bit_); }

bool SlotMaster::read_bit() {
  const Echo echo = frame(kReadOrWrite1, slot_bit_);
  // The first data bit lies before any device's sampling point: a device
  // that sends 0 holds it low.
  return !echo.arrived || (echo.byte & 0x01) != 0;
}

void SlotMaster::write_byte(uint8_t byte) {
  for (int i = 0; i < 8; ++i) write_bit((byte >> i) & 1);
}

uint8_t SlotMaster::read_byte() {
  uint8_t byte = 0;
  for (int i = 0; i < 8; ++i)
    if (read_bit()) byte = static_cast<uint8_t>(byte | (1u << i));
  return byte;
}

}  // namespace quillmar::pc
