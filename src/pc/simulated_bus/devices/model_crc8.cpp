#include "pc/simulated_bus/devices/model_crc8.h"

namespace quillmar::pc {

uint8_t model_crc8(const uint8_t* bytes, size_t count) {
  // The generator reflected: the register shifts right, bit 0 leaves first,
  // as each bit arrives on the bus least significant first.
  constexpr uint8_t kReflectedPolynomial = 0x8C;
  uint8_t crc = 0;
  for (size_t i = 0; i < count; ++i) {
    uint8_t byte = bytes[i];
    for (int bit = 0; bit < 8; ++bit) {
      const bool feedback = ((crc ^ byte) & 0x01) != 0;
      crc = static_cast<uint8_t>(crc >> 1);
      if (feedback) crc ^= kReflectedPolynomial;
      byte = static_cast<uint8_t>(byte >> 1);
    }
  }
  return crc;
}

}  // namespace quillmar::pc
