#include "pc/simulated_bus/devices/ds18b20_device.h"

namespace quillmar::pc {

namespace {
constexpr int kTemperatureLsb = 0;
constexpr int kTemperatureMsb = 1;
constexpr int kTh = 2;
constexpr int kTl = 3;
constexpr int kConfiguration = 4;
constexpr int kReserved5 = 5;
constexpr int kReserved6 = 6;
constexpr int kReserved7 = 7;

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
  line_low_latched_ = false;
  line_low_until_ = 0;
  Thermometer::on_power_on();
}

Nanos Ds18b20::family_conversion_time() const {
  if (clone_.conversion_times) return (*clone_.conversion_times)[resolution() - 9];
  return conversion_time_at(resolution());
}

void Ds18b20::conversion_started(Nanos t, Nanos end) {
  (void)t;
  conversion_end_ = end;
  if (power() == PowerSupply::kParasite && clone_.parasite_failure == ParasiteFailure::kHoldsLineLowFromConvert)
    line_low_latched_ = true;
}

void Ds18b20::starved_during_conversion(Nanos t) {
  starved_ = true;
  if (clone_.parasite_failure == ParasiteFailure::kHoldsLineLowIfRead && t < conversion_end_)
    line_low_until_ = conversion_end_;
}

bool Ds18b20::holds_line_low(Nanos t) const { return line_low_latched_ || t < line_low_until_; }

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
  // The power-on scratchpad as the clone has it, its EEPROM's bytes kept.
  const uint8_t th = contents()[kTh];
  const uint8_t tl = contents()[kTl];
  contents() = power_on_scratchpad();
  contents()[kTh] = th;
  contents()[kTl] = tl;
}

void Ds18b20::apply_profile(const Profile& profile) {
  set_clone(profile.behaviour);
  set_eeprom(profile.th, profile.tl);
}

int Ds18b20::resolution() const { return 9 + ((contents()[kConfiguration] & kResolutionBits) >> 5); }

Scratchpad Ds18b20::power_on_scratchpad() const {
  // +85 C (0x0550) with byte 6 at 0x0C until the first conversion ends;
  // some clones start elsewhere.
  return {static_cast<uint8_t>(clone_.power_on_value & 0xFF),
          static_cast<uint8_t>(clone_.power_on_value >> 8),
          eeprom_th_,
          eeprom_tl_,
          clone_.fixed_resolution ? kTwelveBits : eeprom_config_,
          clone_.byte5,
          clone_.power_on_byte6,
          clone_.byte7,
          0x00};
}

void Ds18b20::encode(int sixteenths, Scratchpad& scratchpad) const {
  // At fewer than 12 bits the low bits are undefined: the model leaves what
  // a finer conversion would have put there, so that a reader that does
  // not mask them shows too fine a value.
  const uint16_t raw = static_cast<uint16_t>(static_cast<int16_t>(sixteenths));
  scratchpad[kTemperatureLsb] = static_cast<uint8_t>(raw & 0xFF);
  scratchpad[kTemperatureMsb] = static_cast<uint8_t>(raw >> 8);
  // The genuine part leaves 0x10 minus the sixteenths in byte 6.
  if (clone_.fixed_byte6)
    scratchpad[kReserved6] = kPowerOnByte6;
  else if (clone_.thirty_two_minus_byte6)
    scratchpad[kReserved6] = static_cast<uint8_t>(0x20 - (raw & 0x0F));
  else
    scratchpad[kReserved6] = static_cast<uint8_t>(0x10 - (raw & 0x0F));
  scratchpad[kReserved5] = clone_.byte5;
  scratchpad[kReserved7] = clone_.byte7;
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
    if (clone_.write_sets_byte6) scratchpad[kReserved6] = value;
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

namespace {
constexpr Nanos ms(double milliseconds) { return static_cast<Nanos>(milliseconds * kMillisecond); }
constexpr std::array<Nanos, 4> halving(double twelve_bits) {
  return {ms(twelve_bits / 8), ms(twelve_bits / 4), ms(twelve_bits / 2), ms(twelve_bits)};
}
constexpr std::array<Nanos, 4> at_any(double milliseconds) {
  return {ms(milliseconds), ms(milliseconds), ms(milliseconds), ms(milliseconds)};
}

using Clone = Ds18b20::CloneBehaviour;
using Parasite = Ds18b20::ParasiteFailure;

// Each family with a time from the middle of its measured range (C.
// Petrich's "counterfeit_DS18B20" research, at room temperature); the
// traits of its chips that a test on the bus can see.
Ds18b20::Profile make(const char* name, uint8_t th, uint8_t tl, Clone clone) { return {name, clone, th, tl}; }

const std::array<Ds18b20::Profile, 13>& profiles() {
  static const std::array<Ds18b20::Profile, 13> kProfiles = [] {
    Clone a1;
    a1.conversion_times = halving(600);
    Clone a2;
    a2.conversion_times = halving(415);
    Clone a3;
    a3.conversion_times = halving(600);
    a3.polls_valid_after = ms(1);
    Clone b1;
    b1.fixed_byte6 = true;
    b1.write_sets_byte6 = true;
    b1.conversion_times = halving(650);
    Clone b1v2;
    b1v2.conversion_times = halving(650);
    Clone b2 = b1;
    b2.conversion_times = halving(660);
    Clone c;
    c.fixed_byte6 = true;
    c.fixed_resolution = true;
    c.conversion_times = at_any(29);
    Clone d1;
    d1.byte5 = 0x00;
    d1.byte7 = 0x66;
    d1.power_on_value = 0x0190;  // +25 C
    d1.conversion_times = at_any(11);
    Clone d2 = d1;
    d2.conversion_times = at_any(490);
    d2.parasite_failure = Parasite::kHoldsLineLowFromConvert;
    Clone e;
    e.power_on_byte6 = 0x10;
    e.conversion_times = at_any(22);
    Clone f;
    f.fixed_byte6 = true;
    f.fixed_resolution = true;
    f.unpollable = true;
    f.conversion_times = at_any(27);
    Clone g;
    g.thirty_two_minus_byte6 = true;
    g.conversion_times = halving(270);
    g.parasite_failure = Parasite::kHoldsLineLowIfRead;
    Clone h;
    h.conversion_times = std::array<Nanos, 4>{ms(101), ms(141), ms(198), ms(279)};
    return std::array<Ds18b20::Profile, 13>{
        make("A1", 0x4B, 0x46, a1), make("A2", 0x4B, 0x46, a2),   make("A3", 0x7F, 0x80, a3),
        make("B1", 0x4B, 0x46, b1), make("B1v2", 0x4B, 0x46, b1v2), make("B2", 0x55, 0x00, b2),
        make("C", 0x55, 0x00, c),   make("D1", 0x55, 0x05, d1),   make("D2", 0x55, 0x05, d2),
        make("E", 0x4B, 0x46, e),   make("F", 0x55, 0x00, f),     make("G", 0x55, 0xAA, g),
        make("H", 0x55, 0xAA, h),
    };
  }();
  return kProfiles;
}
}  // namespace

const Ds18b20::Profile* Ds18b20::find_profile(const std::string& name) {
  for (const Profile& profile : profiles())
    if (name == profile.name) return &profile;
  return nullptr;
}

std::string Ds18b20::profile_names() {
  std::string names;
  for (const Profile& profile : profiles()) names += (names.empty() ? "" : " ") + std::string(profile.name);
  return names;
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
