// What the 1-Wire thermometers share on top of the ROM layer: Convert T
// 0x44, Read Scratchpad 0xBE, Write Scratchpad 0x4E, Copy Scratchpad 0x48,
// Recall E2 0xB8 and Read Power Supply 0xB4 over a 9-byte scratchpad whose
// byte 8 is the CRC-8. A family says how a conversion fills the scratchpad,
// which bytes Write Scratchpad and the EEPROM hold, and how long a
// conversion takes.
#ifndef QUILLMAR_PC_THERMOMETER_DEVICE_H
#define QUILLMAR_PC_THERMOMETER_DEVICE_H

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "pc/simulated_bus/fault_schedule.h"
#include "pc/simulated_bus/devices/rom_device.h"

namespace quillmar::pc {

using Scratchpad = std::array<uint8_t, 9>;

enum class PowerSupply { kExternal, kParasite };

class Thermometer : public RomDevice {
 public:
  static constexpr Nanos kCopyTime = 10 * kMillisecond;
  static constexpr Nanos kRecallTime = 10 * kMicrosecond;

  // The temperature that conversions measure, in sixteenths of a degree,
  // from virtual time `from` on (until a later step). Before the first step
  // the device measures 25 degrees.
  void set_temperature(int sixteenths, Nanos from = 0);
  void set_power(PowerSupply power) { power_ = power; }
  PowerSupply power() const { return power_; }
  // Every conversion takes this long, whatever the family would take.
  void set_conversion_time(Nanos time) { conversion_time_ = time; }
  // Every conversion then ends with these bytes 0 to 7 in the scratchpad
  // instead of an encoded temperature; with `crc`, the scratchpad's byte 8
  // is that byte rather than the computed CRC-8.
  void set_conversion_result(const std::array<uint8_t, 8>& bytes, std::optional<uint8_t> crc);
  // While in effect, Read Scratchpad sends a byte 8 that is not the CRC-8.
  FaultSchedule& bad_crc() { return bad_crc_; }

  // The scratchpad as Read Scratchpad would send it at `t`.
  Scratchpad scratchpad(Nanos t);

  bool parasite_powered() const override { return power_ == PowerSupply::kParasite; }
  // Another parasite-powered device converted at the same time: this
  // conversion ends as the family's failed one.
  void supply_failed(Nanos t) override;

 protected:
  explicit Thermometer(const RomCode& rom) : RomDevice(rom) {}

  // The family's part.
  virtual Scratchpad power_on_scratchpad() const = 0;
  virtual Nanos family_conversion_time() const = 0;
  // Fills bytes 0 to 7 from a conversion that measured `sixteenths`.
  virtual void encode(int sixteenths, Scratchpad& scratchpad) const = 0;
  // Whether the finished conversion in the scratchpad raises the alarm.
  virtual bool alarm_after(const Scratchpad& scratchpad) const = 0;
  // The scratchpad bytes that Write Scratchpad fills, in order; none for a
  // family without it.
  virtual int write_byte_count() const = 0;
  virtual void write_byte(int index, uint8_t value, Scratchpad& scratchpad) = 0;
  // Copy Scratchpad and Recall E2 of the EEPROM-backed bytes.
  virtual void copy_to_eeprom(const Scratchpad& scratchpad) = 0;
  virtual void recall_eeprom(Scratchpad& scratchpad) const = 0;
  // What an externally powered device answers in a read slot during its
  // conversion, `since_convert` after Convert T: 0 while busy, 1 once done.
  virtual bool signals_busy(Nanos since_convert) const { (void)since_convert; return true; }
  // A slot at `t` pulls a parasite-powered device's supply during a conversion.
  virtual void starved_during_conversion(Nanos t) { (void)t; }
  // Convert T at `t`, due to end at `end`.
  virtual void conversion_started(Nanos t, Nanos end) { (void)t; (void)end; }
  // The supply gave out during the conversion: the family's failed
  // conversion; without one the device restarts and shows its power-on
  // value.
  virtual void conversion_lost_supply() { restart_ = true; }
  // The conversion that ends now; a family may spoil it.
  virtual void conversion_ended(Scratchpad& scratchpad) { (void)scratchpad; }

  void on_power_on() override;
  void on_reset(Nanos t) override;
  void on_selected() override;
  SlotAction function_slot(Nanos t) override;
  void function_slot_done(Nanos t, bool line_high) override;
  bool alarm_set(Nanos t) override;

  // The scratchpad as it stands, byte 8 aside.
  Scratchpad& contents() { return scratchpad_; }
  const Scratchpad& contents() const { return scratchpad_; }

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

  void settle(Nanos t);  // ends a conversion or a copy whose time is up
  // A copy to the EEPROM that the line or the supply cut short: the EEPROM
  // keeps what it held.
  void copy_cut_short() { copy_pending_ = false; }
  int temperature_at(Nanos t) const;
  void start_command(Nanos t);

  std::vector<TemperatureStep> temperatures_;
  PowerSupply power_ = PowerSupply::kExternal;
  std::optional<Nanos> conversion_time_;
  std::optional<std::array<uint8_t, 8>> conversion_bytes_;
  std::optional<uint8_t> fixed_crc_;
  FaultSchedule bad_crc_;

  Scratchpad scratchpad_{};  // byte 8 is computed when sent
  bool alarm_ = false;
  bool conversion_pending_ = false;
  bool restart_ = false;  // the conversion ends in a restart
  Nanos conversion_start_ = 0;
  Nanos conversion_end_ = 0;
  Nanos busy_until_ = 0;
  // Copy Scratchpad writes the EEPROM over kCopyTime. A parasite-powered
  // device lives on the line meanwhile: a slot or a reset before the end
  // takes its supply, and the copy is lost.
  bool copy_pending_ = false;
  Scratchpad copy_source_{};

  State state_ = State::kDone;
  int bit_index_ = 0;
  uint8_t incoming_ = 0;
  Scratchpad outgoing_{};
};

}  // namespace quillmar::pc

#endif
