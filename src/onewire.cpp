/*
 * Answers each call of the serial link with a fixed negative number, without touching a port or
 * waiting.
 */
#include "onewire.h"

#include "pc/pc.h"

namespace quillmar {

int16_t Setup(uint8_t) { return -1; }
int16_t TouchReset(uint8_t, int16_t) { return -4; }
int16_t TouchBits(int16_t, int16_t, int16_t, uint8_t) { return -1; }
int16_t TouchByte(int16_t comport, int16_t timeout, uint8_t outch) {
  return TouchBits(comport, timeout, 8, outch);
}

}  // namespace quillmar
