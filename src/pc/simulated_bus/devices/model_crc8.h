// The 1-Wire CRC-8 (x^8 + x^5 + x^4 + 1) as the devices' shift register
// computes it, bit by bit. The emulated hardware keeps its own so that a
// fault in the program's table cannot cancel itself out on the bus.
#ifndef QUILLMAR_PC_MODEL_CRC8_H
#define QUILLMAR_PC_MODEL_CRC8_H

#include <cstddef>
#include <cstdint>

namespace quillmar::pc {

uint8_t model_crc8(const uint8_t* bytes, size_t count);

}  // namespace quillmar::pc

#endif
