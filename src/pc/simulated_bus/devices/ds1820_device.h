// The DS1820 digital thermometer (family 0x10) on top of the shared ROM
// layer: Convert T 0x44, Read Scratchpad 0xBE, Write Scratchpad 0x4E, Copy
// Scratchpad 0x48, Recall E2 0xB8, Read Power Supply 0xB4.
#ifndef QUILLMAR_PC_DS1820_DEVICE_H
#define QUILLMAR_PC_DS1820_DEVICE_H

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "pc/simulated_bus/fault_schedule.h"
#include "pc/simulated_bus/devices/rom_device.h"

namespace quillmar::pc {

constexpr uint8_t kDs1820Family = 0x10;

using Scratchpad = std::array<uint8_t, 9>;

// Scratchpad bytes 0, 1, 6 and 7 for a temperature in sixteenths of a
// degree, in the extended-resolution encoding: the register holds the value
// rounded to half a degree, COUNT_REMAIN the rest below TEMP_READ + 0.25.
void encode_temperature(int sixteenths, Scratchpad& scratchpad);

enum class PowerSupply { kExternal, kParasite };

class Ds1820 final : public RomDevice {
 public:
  static constexpr Nanos kDefaultConversionTime = 500 * kMillisecond;  // the data sheet's maximum
  static constexpr Nanos kCopyTime = 10 * kMillisecond;
  static constexpr Nanos kRecallTime = 10 * kMicrosecond;

  explicit Ds1820(const RomCode& rom);

  // The temperature that conversions measure, in sixteenths of a degree,
  // from virtual time `from` on (until a later step). Before the first step
  // the device measures 25 degrees.
  void set_temperature(int sixteenths, Nanos from = 0);
  void set_power(PowerSupply power) { power_ = power; }
  PowerSupply power() const { return power_; }
  // The alarm limits in EEPROM, and so in the scratchpad as power-on left it.
  void set_eeprom(uint8_t th, uint8_t tl) {
    eeprom_th_ = th;
    eeprom_tl_ = tl;
    scratchpad_[2] = th;
    scratchpad_[3] = tl;
  }
  uint8_t eeprom_th() const { return eeprom_th_; }
  uint8_t eeprom_tl() const { return eeprom_tl_; }
  void set_conversion_time(Nanos time) { conversion_time_ = time; }
  // Every conversion then ends with these bytes 0 to 7 in the scratchpad
  // (TH and TL included) instead of an encoded temperature; with `crc`, the
  // scratchpad's byte 8 is that byte rather than the computed CRC-8.
  void set_conversion_result(const std::array<uint8_t, 8>& bytes, std::optional<uint8_t> crc);
  // While in effect, Read Scratchpad sends a byte 8 that is not the CRC-8.
  FaultSchedule& bad_crc() { return bad_crc_; }

  // The scratchpad as Read Scratchpad would send it at `t`.
  Scratchpad scratchpad(Nanos t);
  bool converting(Nanos t);

  bool parasite_powered() const override { return power_ == PowerSupply::kParasite; }

 protected:
  void on_power_on() override;
  void on_reset(Nanos t) override;
  void on_selected() override;
  SlotAction function_slot(Nanos t) override;
  void function_slot_done(Nanos t, bool line_high) override;
  bool alarm_set(Nanos t) override;

 private:
  enum class State : uint8_t {
    kCommand,
    kReadScratchpad,
    kWriteScratchpad,
    kConverting,
    kCopying,
    kRecalling,
    kReadPower,
    kDone,
  };
  struct TemperatureStep {
    Nanos from;
    int sixteenths;
  };

  void settle(Nanos t);  // ends a conversion whose time is up
  int temperature_at(Nanos t) const;
  void start_command(Nanos t);

  std::vector<TemperatureStep> temperatures_;
  PowerSupply power_ = PowerSupply::kExternal;
  uint8_t eeprom_th_ = 75;
  uint8_t eeprom_tl_ = 70;
  Nanos conversion_time_ = kDefaultConversionTime;
  std::optional<std::array<uint8_t, 8>> conversion_bytes_;
  std::optional<uint8_t> fixed_crc_;
  FaultSchedule bad_crc_;

  Scratchpad scratchpad_{};  // byte 8 is computed when sent
  bool alarm_ = false;
  bool conversion_pending_ = false;
  Nanos conversion_start_ = 0;
  Nanos conversion_end_ = 0;
  Nanos busy_until_ = 0;

  State state_ = State::kDone;
  int bit_index_ = 0;
  uint8_t incoming_ = 0;
  Scratchpad outgoing_{};
};

}  // namespace quillmar::pc

#endif
