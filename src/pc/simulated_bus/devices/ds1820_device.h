// The DS1820 digital thermometer (family 0x10): half degrees with
// COUNT_REMAIN and COUNT_PER_C for the extended resolution, TH and TL in
// EEPROM.
#ifndef QUILLMAR_PC_DS1820_DEVICE_H
#define QUILLMAR_PC_DS1820_DEVICE_H

#include <array>
#include <cstdint>

#include "pc/simulated_bus/devices/thermometer_device.h"

namespace quillmar::pc {

constexpr uint8_t kDs1820Family = 0x10;

// Scratchpad bytes 0, 1, 6 and 7 for a temperature in sixteenths of a
// degree, in the extended-resolution encoding: the register holds the value
// rounded to half a degree, COUNT_REMAIN the rest below TEMP_READ + 0.25.
void encode_temperature(int sixteenths, Scratchpad& scratchpad);

class Ds1820 final : public Thermometer {
 public:
  static constexpr Nanos kDefaultConversionTime = 500 * kMillisecond;  // the data sheet's maximum

  explicit Ds1820(const RomCode& rom);

  // The alarm limits in EEPROM, and so in the scratchpad as power-on left it.
  void set_eeprom(uint8_t th, uint8_t tl) {
    eeprom_th_ = th;
    eeprom_tl_ = tl;
    contents()[2] = th;
    contents()[3] = tl;
  }
  uint8_t eeprom_th() const { return eeprom_th_; }
  uint8_t eeprom_tl() const { return eeprom_tl_; }

 protected:
  Scratchpad power_on_scratchpad() const override;
  Nanos family_conversion_time() const override { return kDefaultConversionTime; }
  void encode(int sixteenths, Scratchpad& scratchpad) const override { encode_temperature(sixteenths, scratchpad); }
  bool alarm_after(const Scratchpad& scratchpad) const override;
  int write_byte_count() const override { return 2; }  // TH, then TL
  void write_byte(int index, uint8_t value, Scratchpad& scratchpad) override { scratchpad[2 + index] = value; }
  void copy_to_eeprom(const Scratchpad& scratchpad) override;
  void recall_eeprom(Scratchpad& scratchpad) const override;

 private:
  uint8_t eeprom_th_ = 75;
  uint8_t eeprom_tl_ = 70;
};

}  // namespace quillmar::pc

#endif
