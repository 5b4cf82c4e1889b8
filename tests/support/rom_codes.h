// ROM codes for test buses and quillmar.cfg files: the family code, a
// serial number and the CRC-8 over them, without the program's own table.
#ifndef QUILLMAR_TESTS_ROM_CODES_H
#define QUILLMAR_TESTS_ROM_CODES_H

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace quillmar::test {

using Rom = std::array<uint8_t, 8>;

// x^8 + x^5 + x^4 + 1, bits least significant first, bit by bit.
inline Rom rom_of(std::array<uint8_t, 7> first_seven) {
  Rom rom{};
  uint8_t crc = 0;
  for (int i = 0; i < 7; ++i) {
    rom[i] = first_seven[i];
    uint8_t byte = first_seven[i];
    for (int bit = 0; bit < 8; ++bit, byte >>= 1) {
      const bool mix = (crc ^ byte) & 1;
      crc >>= 1;
      if (mix) crc ^= 0x8C;
    }
  }
  rom[7] = crc;
  return rom;
}

// A thermometer of `family` with the serial number `serial` 3C 21 07 00 00:
// the codes of one test bus differ in the one byte `serial`.
inline Rom sensor_rom(uint8_t family, uint8_t serial) {
  return rom_of({family, serial, 0x3C, 0x21, 0x07, 0x00, 0x00});
}

// "device" with all eight bytes, as a bus file takes it.
inline std::string device_line(const Rom& rom, const std::string& model = "") {
  std::string line = "device";
  char hex[4];
  for (uint8_t byte : rom) {
    snprintf(hex, sizeof hex, " %02X", byte);
    line += hex;
  }
  return line + (model.empty() ? "" : " " + model) + "\n";
}

// The ROM lines of quillmar.cfg for `roms`, after their "SENSORS" line.
inline std::string sensor_lines(const std::vector<Rom>& roms) {
  std::string lines = "SENSORS " + std::to_string(roms.size()) + "\n";
  for (size_t i = 0; i < roms.size(); ++i) {
    lines += "ROM " + std::to_string(i) + " ";
    for (uint8_t byte : roms[i]) lines += std::to_string(byte) + " ";
    lines += "\n";
  }
  return lines;
}

// The sixteen hex digits of a code, as messages, topics and labels name it.
inline std::string hex(const Rom& rom) {
  std::string text;
  char digits[3];
  for (uint8_t byte : rom) {
    snprintf(digits, sizeof digits, "%02X", byte);
    text += digits;
  }
  return text;
}

// "ROM #n : " and the sixteen hex digits, as -i lists a sensor.
inline std::string listed(int index, const Rom& rom) { return "ROM #" + std::to_string(index) + " : " + hex(rom) + "\n"; }

// What -i lists of `roms`, in this order.
inline std::string listing(const std::vector<Rom>& roms) {
  std::string text;
  for (size_t i = 0; i < roms.size(); ++i) text += listed(static_cast<int>(i), roms[i]);
  return text;
}

}  // namespace quillmar::test

#endif
