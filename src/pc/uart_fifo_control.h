// What the FIFO chips of the 8250 family show a program of their FIFOs:
// FCR (enable, clear, trigger level, the 16750's 64-byte mode, taken only
// while DLAB is set), IIR bits 7-5, and the 16C950's identification through
// its indexed control registers. Every UART model with FIFOs keeps one; the
// model itself moves the bytes.
#ifndef QUILLMAR_PC_UART_FIFO_CONTROL_H
#define QUILLMAR_PC_UART_FIFO_CONTROL_H

#include <cstdint>

#include "pc/uart_registers.h"

namespace quillmar::pc {

class FifoControl {
 public:
  // `depth`: the FIFOs once enabled; `large_depth`: in the 64-byte mode, 0
  // for a chip without it; `identifies`: the 16C950's ICR identification.
  FifoControl(int depth, int large_depth, bool identifies)
      : depth_(depth), large_depth_(large_depth), identifies_(identifies) {}

  static FifoControl chip_16550A() { return {kFifoDepth16550A, 0, false}; }
  static FifoControl chip_16750() { return {kFifoDepth16550A, kFifoDepth16750, false}; }
  static FifoControl chip_16C950() { return {kFifoDepth16550A, kFifoDepth16C950, true}; }

  struct Clearing {
    bool receiver;
    bool transmitter;
  };

  // A write to FCR; says which FIFOs it empties. Switching the FIFOs on or
  // off empties both, as the clear bits do.
  Clearing write_fcr(uint8_t value, bool dlab) {
    const bool was_enabled = fcr_ & kFcrFifoEnable;
    const bool enable = value & kFcrFifoEnable;
    bool large = fcr_ & kFcr64ByteFifo;
    if (dlab && large_depth_ > 0) large = value & kFcr64ByteFifo;
    fcr_ = static_cast<uint8_t>((value & (kFcrFifoEnable | kFcrTriggerMask)) | (large ? kFcr64ByteFifo : 0));
    const bool switched = enable != was_enabled;
    return {switched || (value & kFcrClearReceiver), switched || (value & kFcrClearTransmitter)};
  }

  // Frames that the transmitter and the receiver each hold.
  int depth() const {
    if (!(fcr_ & kFcrFifoEnable)) return 1;
    return (fcr_ & kFcr64ByteFifo) ? large_depth_ : depth_;
  }

  uint8_t iir() const {
    uint8_t iir = kIirNoInterruptPending;
    if (fcr_ & kFcrFifoEnable) {
      iir |= kIirFifosEnabled;
      if (fcr_ & kFcr64ByteFifo) iir |= kIir64ByteFifo;
    }
    return iir;
  }

  // A write at the LSR's offset, with SCR holding the index: only the
  // 16C950 takes it, and of its registers only ACR matters here.
  void write_icr(uint8_t index, uint8_t value) {
    if (identifies_ && index == kIcrAcr) acr_ = value;
  }
  // While set, a read at the LSR's offset reads an indexed register.
  bool icr_reads() const { return acr_ & kAcrIcrReadEnable; }
  uint8_t read_icr(uint8_t index) const {
    switch (index) {
      case kIcrAcr:
        return acr_;
      case kIcrId1:
        return kId1Of16C950;
      case kIcrId2:
        return kId2Of16C950;
      case kIcrId3:
        return kId3Of16C950;
      default:
        return 0x00;
    }
  }

 private:
  int depth_;
  int large_depth_;
  bool identifies_;
  uint8_t fcr_ = 0;
  uint8_t acr_ = 0;
};

}  // namespace quillmar::pc

#endif
