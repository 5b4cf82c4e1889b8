#include "pc/simulated_bus/devices/ds18b20_device.h"

namespace quillmar::pc {

namespace {
constexpr int kTemperatureLsb = 0;
constexpr int kTemperatureMsb = 1;
constexpr int kTh = 2;
constexpr int kTl = 3;
constexpr int kConfiguration = 4;
constexpr int kReserved6 = 6;

// Configuration register 0 R1 R0 1 1 1 1 1: only the resolution bits are
// written, the others always read as shown.
constexpr uint8_t kResolutionBits = 0x60;
constexpr uint8_t kConfigurationOnes = 0x1F;
constexpr uint8_t kTwelveBits = 0x7F;
constexpr uint8_t kPowerOnByte6 = 0x0C;

// 0x07FF, +127.94 C: what a conversion that ran short of power leaves.
constexpr uint8_t kFailedLsb = 0xFF;
constexpr uint8_t kFailedMsb = 0x07;

// MAX31850: configuration bits 7 to 4 read 1, bits 3 to 0 are the address
// pins (all low here); the fault flag is bit 0 of byte 0.
constexpr uint8_t kMax31850Configuration = 0xF0;
constexpr uint8_t kThermocoupleFault = 0x01;

int floor_div(int a, int b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }
}  // namespace

Nanos conversion_time_at(int resolution_bits) {
  return (93750 * kMicrosecond) << (resolution_bits - 9);
}

Ds18b20::Ds18b20(const RomCode& rom) : Thermometer(rom) { on_power_on(); }

void Ds18b20::on_power_on() {
  starved_ = false;
  Thermometer::on_power_on();
}

void Ds18b20::set_eeprom(uint8_t th, uint8_t tl) {
  eeprom_th_ = th;
  eeprom_tl_ = tl;
  contents()[kTh] = th;
  contents()[kTl] = tl;
}

void Ds18b20::set_resolution(int bits) {
  eeprom_config_ = static_cast<uint8_t>(kConfigurationOnes | ((bits - 9) << 5));
  contents()[kConfiguration] = clone_.fixed_resolution ? kTwelveBits : eeprom_config_;
}

void Ds18b20::set_clone(const CloneBehaviour& clone) {
  clone_ = clone;
  if (clone_.fixed_resolution) contents()[kConfiguration] = kTwelveBits;
}

int Ds18b20::resolution() const { return 9 + ((contents()[kConfiguration] & kResolutionBits) >> 5); }

Scratchpad Ds18b20::power_on_scratchpad() const {
  // +85 C (0x0550) with byte 6 at 0x0C until the first conversion ends.
  return {0x50, 0x05, eeprom_th_, eeprom_tl_, clone_.fixed_resolution ? kTwelveBits : eeprom_config_,
          0xFF, kPowerOnByte6, 0x10, 0x00};
}

void Ds18b20::encode(int sixteenths, Scratchpad& scratchpad) const {
  // At fewer than 12 bits the low bits are undefined: the model leaves what
  // a finer conversion would have put there, so that a reader that does
  // not mask them shows too fine a value.
  const uint16_t raw = static_cast<uint16_t>(static_cast<int16_t>(sixteenths));
  scratchpad[kTemperatureLsb] = static_cast<uint8_t>(raw & 0xFF);
  scratchpad[kTemperatureMsb] = static_cast<uint8_t>(raw >> 8);
  // The genuine part leaves 0x10 minus the sixteenths in byte 6.
  scratchpad[kReserved6] = clone_.fixed_byte6 ? kPowerOnByte6 : static_cast<uint8_t>(0x10 - (raw & 0x0F));
}

void Ds18b20::conversion_ended(Scratchpad& scratchpad) {
  if (!starved_) return;
  starved_ = false;
  scratchpad[kTemperatureLsb] = kFailedLsb;
  scratchpad[kTemperatureMsb] = kFailedMsb;
}

bool Ds18b20::alarm_after(const Scratchpad& scratchpad) const {
  // The integer degrees, bits 11 to 4, against the limits, both included.
  const int raw = static_cast<int16_t>(scratchpad[kTemperatureLsb] | (scratchpad[kTemperatureMsb] << 8));
  const int degrees = floor_div(raw, 16);
  return degrees >= static_cast<int8_t>(scratchpad[kTh]) || degrees <= static_cast<int8_t>(scratchpad[kTl]);
}

void Ds18b20::write_byte(int index, uint8_t value, Scratchpad& scratchpad) {
  if (clone_.ignores_writes) return;
  if (index < 2) {
    scratchpad[kTh + index] = value;
  } else {
    scratchpad[kConfiguration] =
        clone_.fixed_resolution ? kTwelveBits : static_cast<uint8_t>((value & kResolutionBits) | kConfigurationOnes);
  }
}

void Ds18b20::copy_to_eeprom(const Scratchpad& scratchpad) {
  eeprom_th_ = scratchpad[kTh];
  eeprom_tl_ = scratchpad[kTl];
  if (!clone_.config_not_copied) eeprom_config_ = scratchpad[kConfiguration];
}

void Ds18b20::recall_eeprom(Scratchpad& scratchpad) const {
  scratchpad[kTh] = eeprom_th_;
  scratchpad[kTl] = eeprom_tl_;
  scratchpad[kConfiguration] = eeprom_config_;
}

Max31850::Max31850(const RomCode& rom) : Thermometer(rom) { on_power_on(); }

Scratchpad Max31850::power_on_scratchpad() const {
  return {0x00, 0x00, 0x00, 0x00, kMax31850Configuration, 0xFF, 0xFF, 0xFF, 0x00};
}

void Max31850::encode(int sixteenths, Scratchpad& scratchpad) const {
  // The thermocouple in quarter degrees above the two flag bits, the cold
  // junction in sixteenths above its four.
  const uint16_t thermocouple = static_cast<uint16_t>(static_cast<int16_t>(floor_div(sixteenths, 4) * 4));
  const uint16_t cold = static_cast<uint16_t>(static_cast<int16_t>(cold_junction_ * 16));
  scratchpad[0] = static_cast<uint8_t>((thermocouple & 0xFC) | (faults_ != kNoFault ? kThermocoupleFault : 0));
  scratchpad[1] = static_cast<uint8_t>(thermocouple >> 8);
  scratchpad[2] = static_cast<uint8_t>((cold & 0xF0) | faults_);
  scratchpad[3] = static_cast<uint8_t>(cold >> 8);
  scratchpad[4] = kMax31850Configuration;
  scratchpad[5] = scratchpad[6] = scratchpad[7] = 0xFF;
}

}  // namespace quillmar::pc
