// The DS2480B line driver as a serial bus master: each transaction one
// transaction of the chip's commands and data bytes (ds2480b_link.h), sent
// with one write and answered with one read. Three things differ from a
// passive adapter:
//  - a selection (reset, Match ROM or Skip ROM) goes out with the function
//    command that follows, as one transaction;
//  - a byte written before a wait arms the strong pull-up on its last
//    slot, so that parasite-powered devices get their power, all of them
//    at once after Skip ROM;
//  - a search pass is one transaction with the chip's search accelerator.
#ifndef QUILLMAR_BUS_MASTERS_DS2480B_DS2480B_ADAPTER_H
#define QUILLMAR_BUS_MASTERS_DS2480B_DS2480B_ADAPTER_H

#include "bus_masters/serial_bus.h"

namespace quillmar::ds2480b {

extern const SerialBusMaster kAdapter;

}  // namespace quillmar::ds2480b

#endif
