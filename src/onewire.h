// The serial 1-Wire link: UART registers, reset pulses, bit slots.
#ifndef QUILLMAR_ONEWIRE_H
#define QUILLMAR_ONEWIRE_H

#include <cstdint>

namespace quillmar {

int16_t Setup(uint8_t CmPt);
int16_t TouchReset(uint8_t comport, int16_t timeout);
int16_t TouchBits(int16_t comport, int16_t timeout, int16_t nbits, uint8_t outch);
int16_t TouchByte(int16_t comport, int16_t timeout, uint8_t outch);

}  // namespace quillmar

#endif
