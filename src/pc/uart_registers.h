// The registers of an 8250-family UART and their bits, under the names of
// the data sheet. Offsets are from the port's base address.
#ifndef QUILLMAR_PC_UART_REGISTERS_H
#define QUILLMAR_PC_UART_REGISTERS_H

#include <cstdint>

namespace quillmar::pc {

// The 1.8432 MHz clock divided by 16: the baud rate of divisor 1, and the
// rate that every other divisor divides.
constexpr uint32_t kUartClockBaud = 115200;

// Register offsets. With DLAB set, offsets 0 and 1 reach the divisor latch.
constexpr unsigned kRbr = 0;  // receive buffer (read, DLAB 0)
constexpr unsigned kThr = 0;  // transmit holding (write, DLAB 0)
constexpr unsigned kDll = 0;  // divisor latch low (DLAB 1)
constexpr unsigned kIer = 1;  // interrupt enable (DLAB 0)
constexpr unsigned kDlm = 1;  // divisor latch high (DLAB 1)
constexpr unsigned kIir = 2;  // interrupt identification (read)
constexpr unsigned kFcr = 2;  // FIFO control (write; 16550 only)
constexpr unsigned kLcr = 3;  // line control
constexpr unsigned kMcr = 4;  // modem control
constexpr unsigned kLsr = 5;  // line status
constexpr unsigned kMsr = 6;  // modem status
constexpr unsigned kScr = 7;  // scratch
constexpr unsigned kRegisterCount = 8;

// LCR
constexpr uint8_t kLcrWordLengthMask = 0x03;
constexpr uint8_t kLcrWordLength8 = 0x03;
constexpr uint8_t kLcrTwoStopBits = 0x04;
constexpr uint8_t kLcrParityEnable = 0x08;
constexpr uint8_t kLcrEvenParity = 0x10;
constexpr uint8_t kLcrStickParity = 0x20;
constexpr uint8_t kLcrBreak = 0x40;
constexpr uint8_t kLcrDlab = 0x80;

// MCR
constexpr uint8_t kMcrDtr = 0x01;
constexpr uint8_t kMcrRts = 0x02;
constexpr uint8_t kMcrOut1 = 0x04;
constexpr uint8_t kMcrOut2 = 0x08;
constexpr uint8_t kMcrLoop = 0x10;

// LSR
constexpr uint8_t kLsrDr = 0x01;    // data ready
constexpr uint8_t kLsrOe = 0x02;    // overrun error
constexpr uint8_t kLsrPe = 0x04;    // parity error
constexpr uint8_t kLsrFe = 0x08;    // framing error
constexpr uint8_t kLsrBi = 0x10;    // break interrupt
constexpr uint8_t kLsrThre = 0x20;  // transmit holding register empty
constexpr uint8_t kLsrTemt = 0x40;  // transmitter empty
constexpr uint8_t kLsrErrors = kLsrOe | kLsrPe | kLsrFe | kLsrBi;

// IIR
constexpr uint8_t kIirNoInterruptPending = 0x01;

// FCR
constexpr uint8_t kFcrFifoEnable = 0x01;

}  // namespace quillmar::pc

#endif
