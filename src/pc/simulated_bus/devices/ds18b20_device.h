// The thermometers of selectable resolution, DS18B20 (family 0x28) and the
// parts that share its scratchpad and commands: DS1822 (0x22), DS1825
// (0x3B) and DS28EA00 (0x42). Beside them the MAX31850 (0x3B), a
// thermocouple interface behind the same commands, and the behaviours of
// the clones that most cheap DS18B20 probes hold.
#ifndef QUILLMAR_PC_DS18B20_DEVICE_H
#define QUILLMAR_PC_DS18B20_DEVICE_H

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "pc/simulated_bus/devices/thermometer_device.h"

namespace quillmar::pc {

// The family codes of the parts that Ds18b20 models.
constexpr uint8_t kDs18b20Family = 0x28;
constexpr uint8_t kDs1822Family = 0x22;
constexpr uint8_t kDs1825Family = 0x3B;  // also the MAX31850's
constexpr uint8_t kDs28ea00Family = 0x42;

// The data sheet's longest conversion at 9 to 12 bits: 93.75 ms doubled
// for every further bit.
Nanos conversion_time_at(int resolution_bits);

class Ds18b20 : public Thermometer {
 public:
  // What byte 6 holds after a conversion.
  enum class Byte6 : uint8_t {
    kSixteenthsLeft,    // 0x10 minus the sixteenths, as the genuine part
    kFixed,             // 0x0C, as at power-up
    kThirtyTwoMinus,    // 0x20 minus the sixteenths (family G)
  };
  // On parasite power.
  enum class ParasiteFailure : uint8_t {
    kNone,
    kHoldsLineLowFromConvert,  // from Convert T on the line stays low until power goes (family D2)
    kHoldsLineLowIfRead,       // a slot during a conversion holds the line low until it ends (family G)
  };
  // What clones do differently from the genuine part.
  struct CloneBehaviour {
    bool fixed_byte6 = false;       // byte 6 stays 0x0C after a conversion
    bool fixed_resolution = false;  // always 12 bits; configuration writes are lost
    bool unpollable = false;        // read slots answer 1 during a conversion
    bool ignores_writes = false;    // Write Scratchpad is taken and changes nothing
    bool config_not_copied = false;  // Copy Scratchpad keeps the EEPROM's configuration
    bool thirty_two_minus_byte6 = false;  // byte 6 is 0x20 minus the sixteenths
    bool write_sets_byte6 = false;  // the third byte of a Write Scratchpad lands in byte 6 too
    uint8_t byte5 = 0xFF;
    uint8_t byte7 = 0x10;
    uint8_t power_on_byte6 = 0x0C;
    uint16_t power_on_value = 0x0550;  // +85 C
    // The conversion at 9, 10, 11 and 12 bits; none: the data sheet's longest.
    std::optional<std::array<Nanos, 4>> conversion_times;
    // Read slots this soon after Convert T answer 1 as if it were done.
    Nanos polls_valid_after = 0;
    ParasiteFailure parasite_failure = ParasiteFailure::kNone;
  };

  // A clone family as research that tested many chips describes it, or the
  // genuine part: what a bus file's `profile NAME` gives a device.
  struct Profile {
    const char* name;
    CloneBehaviour behaviour;
    uint8_t th;  // TH and TL in EEPROM as shipped
    uint8_t tl;
  };
  // The profile of that name, or null.
  static const Profile* find_profile(const std::string& name);
  // Their names, blank separated, for messages.
  static std::string profile_names();
  void apply_profile(const Profile& profile);

  // `rom` may be of any of the four families.
  explicit Ds18b20(const RomCode& rom);

  // TH, TL and the resolution in EEPROM, and so in the scratchpad as
  // power-on leaves it.
  void set_eeprom(uint8_t th, uint8_t tl);
  void set_resolution(int bits);
  int resolution() const;  // of the configuration in the scratchpad
  const CloneBehaviour& clone() const { return clone_; }
  void set_clone(const CloneBehaviour& clone);

 protected:
  Scratchpad power_on_scratchpad() const override;
  Nanos family_conversion_time() const override;
  void encode(int sixteenths, Scratchpad& scratchpad) const override;
  bool alarm_after(const Scratchpad& scratchpad) const override;
  int write_byte_count() const override { return 3; }  // TH, TL, configuration
  void write_byte(int index, uint8_t value, Scratchpad& scratchpad) override;
  void copy_to_eeprom(const Scratchpad& scratchpad) override;
  void recall_eeprom(Scratchpad& scratchpad) const override;
  bool signals_busy(Nanos since_convert) const override {
    return !clone_.unpollable && since_convert >= clone_.polls_valid_after;
  }
  void starved_during_conversion(Nanos t) override;
  void conversion_started(Nanos t, Nanos end) override;
  bool holds_line_low(Nanos t) const override;
  bool may_hold_line_low() const override { return clone_.parasite_failure != ParasiteFailure::kNone; }
  void power_lost() override { line_low_latched_ = false; line_low_until_ = 0; }
  void conversion_lost_supply() override { starved_ = true; }
  void conversion_ended(Scratchpad& scratchpad) override;
  void on_power_on() override;

 private:
  uint8_t eeprom_th_ = 75;
  uint8_t eeprom_tl_ = 70;
  uint8_t eeprom_config_ = 0x7F;  // 12 bits
  CloneBehaviour clone_;
  bool starved_ = false;  // the running conversion lost its supply
  bool line_low_latched_ = false;  // a D2-like clone holds the line until power goes
  Nanos line_low_until_ = 0;       // a G-like clone holds it until its conversion ends
  Nanos conversion_end_ = 0;
};

// The MAX31850 thermocouple interface: the thermocouple's temperature in
// quarter degrees with a fault flag in bytes 0 and 1, the cold junction
// with the fault's kind in bytes 2 and 3, and a configuration byte whose
// top four bits read 1. It has no alarm limits and no EEPROM.
class Max31850 final : public Thermometer {
 public:
  static constexpr Nanos kConversionTime = 100 * kMillisecond;
  enum Fault : uint8_t { kNoFault = 0, kOpenCircuit = 0x01, kShortToGnd = 0x02, kShortToVdd = 0x04 };

  explicit Max31850(const RomCode& rom);

  void set_fault(uint8_t faults) { faults_ = faults; }
  void set_cold_junction(int sixteenths) { cold_junction_ = sixteenths; }

 protected:
  Scratchpad power_on_scratchpad() const override;
  Nanos family_conversion_time() const override { return kConversionTime; }
  void encode(int sixteenths, Scratchpad& scratchpad) const override;
  bool alarm_after(const Scratchpad&) const override { return false; }
  int write_byte_count() const override { return 0; }
  void write_byte(int, uint8_t, Scratchpad&) override {}
  void copy_to_eeprom(const Scratchpad&) override {}
  void recall_eeprom(Scratchpad&) const override {}

 private:
  uint8_t faults_ = kNoFault;
  int cold_junction_ = 25 * 16;
};

}  // namespace quillmar::pc

#endif
