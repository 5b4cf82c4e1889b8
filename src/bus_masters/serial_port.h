// The UART behind COM 1 to 4 as both serial kinds of bus master set it up:
// its address from the BIOS table, 115200 baud 8N1 without interrupts and
// with DTR and RTS high (they power an adapter), and the depth of its FIFO,
// found once at set-up.
#ifndef QUILLMAR_BUS_MASTERS_SERIAL_PORT_H
#define QUILLMAR_BUS_MASTERS_SERIAL_PORT_H

#include <cstdint>

namespace quillmar::serial_port {

// COM `port`'s base address, 0 when absent. Ports outside 1 to 4 have no
// entry in the table and count as absent.
uint16_t address_of(int port);

// 115200 baud, 8N1, no interrupts, DTR and RTS.
void program(uint16_t spa);

// The port programmed and its FIFO probed; the port, or -1 when it is
// absent.
int16_t open(uint8_t port);

// The FIFO depth that open() found: how many frames may be written before
// their echoes are read; 1 without a FIFO.
int16_t fifo_depth(int port);

// How many frames may be on their way at once in a burst whose frames are
// all known before the first echo comes: the FIFO's depth, or what the
// platform says the port takes beyond it (a host device, whose kernel
// queues both ways); 1 without a FIFO. Found by open(), with no register
// access of its own.
int16_t burst_depth(int port);

}  // namespace quillmar::serial_port

#endif
