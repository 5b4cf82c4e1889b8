/*
 * Holds the DS1820's number formats: encode_temperature writes a temperature into the scratchpad,
 * and alarm_after reads its two register bytes back to compare them with TH and TL. The limits
 * exist twice, in the scratchpad and in EEPROM members, and the copy and recall methods move them
 * across.
 */
#include "pc/simulated_bus/devices/ds1820_device.h"

namespace quillmar::pc {

namespace {
constexpr int kTemperatureLsb = 0;
constexpr int kTemperatureSign = 1;
constexpr int kTh = 2;
constexpr int kTl = 3;
constexpr int kCountRemain = 6;
constexpr int kCountPerC = 7;
constexpr uint8_t kCountsPerDegree = 0x10;

// Rounds down where plain division truncates toward zero: -4 by 16 gives -1, not 0.
int floor_div(int a, int b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }
}  // namespace

void encode_temperature(int sixteenths, Scratchpad& scratchpad) {
  const int plus_quarter = sixteenths + 4;                // T + 0.25
  const int temp_read = floor_div(plus_quarter, 16);      // the register without its half bit
  // Stays within 1 to 16. For 25.0 C, 400 sixteenths, plus_quarter is 404, temp_read 25 and
  // count_remain 12; a reader gets back 25 - 0.25 + (16 - 12) / 16 = 25.0.
  const int count_remain = 16 - (plus_quarter - 16 * temp_read);
  const int half_degrees = floor_div(plus_quarter, 8);    // T to the nearest half degree
  scratchpad[kTemperatureLsb] = static_cast<uint8_t>(half_degrees & 0xFF);
  scratchpad[kTemperatureSign] = half_degrees < 0 ? 0xFF : 0x00;
  scratchpad[kCountRemain] = static_cast<uint8_t>(count_remain);
  scratchpad[kCountPerC] = kCountsPerDegree;
}

Ds1820::Ds1820(const RomCode& rom) : Thermometer(rom) { on_power_on(); }

Scratchpad Ds1820::power_on_scratchpad() const {
  // +85 C with COUNT_REMAIN 0x0C until the first conversion ends.
  return {0xAA, 0x00, eeprom_th_, eeprom_tl_, 0xFF, 0xFF, 0x0C, kCountsPerDegree, 0x00};
}

bool Ds1820::alarm_after(const Scratchpad& scratchpad) const {
  const int half_degrees =
      static_cast<int16_t>(scratchpad[kTemperatureLsb] | (scratchpad[kTemperatureSign] ? 0xFF00 : 0));
  const int degrees = floor_div(half_degrees, 2);
  // Strict on both sides: 25.5 C counts as 25 and raises no alarm at TH 25.
  return degrees > static_cast<int8_t>(scratchpad[kTh]) || degrees < static_cast<int8_t>(scratchpad[kTl]);
}

void Ds1820::copy_to_eeprom(const Scratchpad& scratchpad) {
  eeprom_th_ = scratchpad[kTh];
  eeprom_tl_ = scratchpad[kTl];
}

void Ds1820::recall_eeprom(Scratchpad& scratchpad) const {
  scratchpad[kTh] = eeprom_th_;
  scratchpad[kTl] = eeprom_tl_;
}

}  // namespace quillmar::pc
