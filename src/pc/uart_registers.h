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
constexpr uint8_t kIirFifoStateMask = 0xC0;   // 00: no FIFO; 10: the 16550's unusable one
constexpr uint8_t kIirFifosEnabled = 0xC0;    // a working FIFO (16550A and later)
constexpr uint8_t kIir64ByteFifo = 0x20;      // 16750: the 64-byte mode took effect

// FCR (write only). The clear bits clear themselves.
constexpr uint8_t kFcrFifoEnable = 0x01;
constexpr uint8_t kFcrClearReceiver = 0x02;
constexpr uint8_t kFcrClearTransmitter = 0x04;
constexpr uint8_t kFcr64ByteFifo = 0x20;      // 16750; taken only while DLAB is set
constexpr uint8_t kFcrTriggerMask = 0xC0;     // receive trigger level

// The 16C950's indexed control registers: SCR selects one, a write to the
// LSR's offset writes it, and with ACR's read enable a read of that offset
// reads it. Its identification registers read 16 C9 5x.
constexpr unsigned kIcr = kLsr;
constexpr uint8_t kIcrAcr = 0x00;
constexpr uint8_t kIcrId1 = 0x08;
constexpr uint8_t kIcrId2 = 0x09;
constexpr uint8_t kIcrId3 = 0x0A;
constexpr uint8_t kAcrIcrReadEnable = 0x40;
constexpr uint8_t kId1Of16C950 = 0x16;
constexpr uint8_t kId2Of16C950 = 0xC9;
constexpr uint8_t kId3Of16C950 = 0x50;  // 0x52 and 0x54 for the 952 and 954

// FIFO depths of the family, in frames.
constexpr int kFifoDepth16550A = 16;
constexpr int kFifoDepth16750 = 64;
constexpr int kFifoDepth16C950 = 128;

}  // namespace quillmar::pc

#endif
