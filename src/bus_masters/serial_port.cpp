#include "bus_masters/serial_port.h"

#include "pc/pc.h"
#include "pc/uart_registers.h"

namespace quillmar::serial_port {

namespace {

using pc::kDll;
using pc::kDlm;
using pc::kFcr;
using pc::kIcr;
using pc::kIer;
using pc::kIir;
using pc::kLcr;
using pc::kMcr;
using pc::kScr;

constexpr uint8_t kLcr8N1DivisorLatch = pc::kLcrDlab | pc::kLcrWordLength8;
constexpr uint8_t kLcr8N1 = pc::kLcrWordLength8;
constexpr uint8_t kMcrDtrRts = pc::kMcrDtr | pc::kMcrRts;  // they power the adapter
constexpr uint8_t kIerNone = 0x00;
constexpr uint8_t kDivisorHigh = 0x00;
constexpr uint8_t kDivisorFast = 0x01;  // 115200 baud

constexpr uint8_t kFcrEnableAndClear = pc::kFcrFifoEnable | pc::kFcrClearReceiver | pc::kFcrClearTransmitter;

// The FIFO depth of COM 1 to 4 as open() found it: asking the UART before
// every exchange would cost an 8250 a register access it never needed.
int16_t depths[4] = {1, 1, 1, 1};
int16_t burst_depths[4] = {1, 1, 1, 1};

// Through the 16C950's indexed control registers, leaving them as found.
uint8_t read_indexed_control(uint16_t spa, uint8_t index) {
  pc::outportb(spa + kScr, pc::kIcrAcr);
  pc::outportb(spa + kIcr, pc::kAcrIcrReadEnable);
  pc::outportb(spa + kScr, index);
  const uint8_t value = pc::inportb(spa + kIcr);
  pc::outportb(spa + kScr, pc::kIcrAcr);
  pc::outportb(spa + kIcr, 0x00);
  return value;
}

// As PC software has always told the UARTs apart: an enabled FIFO shows in
// IIR bits 7 and 6 (an 8250 or 16450 has none, and the 16550's own does not
// work); the 16750's 64-byte mode, asked for with DLAB set, in IIR bit 5;
// a 16C950, whose FIFOs are 128 bytes deep in that mode, by its
// identification. An 8250 sees one write and one read.
int16_t probe_fifo(uint16_t spa) {
  pc::outportb(spa + kFcr, kFcrEnableAndClear);
  if ((pc::inportb(spa + kIir) & pc::kIirFifoStateMask) != pc::kIirFifosEnabled) return 1;
  pc::outportb(spa + kLcr, kLcr8N1DivisorLatch);
  pc::outportb(spa + kFcr, kFcrEnableAndClear | pc::kFcr64ByteFifo);
  pc::outportb(spa + kLcr, kLcr8N1);
  if (!(pc::inportb(spa + kIir) & pc::kIir64ByteFifo)) return pc::kFifoDepth16550A;
  if (read_indexed_control(spa, pc::kIcrId1) == pc::kId1Of16C950 &&
      read_indexed_control(spa, pc::kIcrId2) == pc::kId2Of16C950 &&
      (read_indexed_control(spa, pc::kIcrId3) & 0xF0) == (pc::kId3Of16C950 & 0xF0))
    return pc::kFifoDepth16C950;
  return pc::kFifoDepth16750;
}

}  // namespace

uint16_t address_of(int port) {
  if (port < 1 || port > 4) return 0;
  return pc::bios_word(static_cast<uint16_t>(2 * (port - 1)));
}

void program(uint16_t spa) {
  pc::outportb(spa + kLcr, kLcr8N1DivisorLatch);
  pc::outportb(spa + kDll, kDivisorFast);
  pc::outportb(spa + kDlm, kDivisorHigh);
  pc::outportb(spa + kLcr, kLcr8N1);
  pc::outportb(spa + kIer, kIerNone);
  pc::outportb(spa + kMcr, kMcrDtrRts);
}

int16_t open(uint8_t port) {
  if (port < 1 || port > 4) return -1;
  const uint16_t spa = address_of(port);
  if (spa == 0) return -1;
  program(spa);
  const int16_t depth = probe_fifo(spa);
  depths[port - 1] = depth;
  const int in_flight = depth > 1 ? pc::frames_in_flight(port) : 0;
  burst_depths[port - 1] = in_flight > depth ? static_cast<int16_t>(in_flight) : depth;
  return port;
}

int16_t fifo_depth(int port) {
  if (port < 1 || port > 4) return 1;
  return depths[port - 1];
}

int16_t burst_depth(int port) {
  if (port < 1 || port > 4) return 1;
  return burst_depths[port - 1];
}

}  // namespace quillmar::serial_port
