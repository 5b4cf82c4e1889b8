// The passive adapter as a serial bus master: its transactions made of the
// link's reset pulses and slots (onewire.h), the UART's frames being the
// slots.
#ifndef QUILLMAR_BUS_MASTERS_PASSIVE_PASSIVE_ADAPTER_H
#define QUILLMAR_BUS_MASTERS_PASSIVE_PASSIVE_ADAPTER_H

#include "bus_masters/serial_bus.h"

namespace quillmar::passive {

// Each reset its own exchange, each run of slots between resets one
// sequence of the link (a batch per FIFO's depth); the selection goes out
// at once; no strong pull-up (the adapter's pull-up feeds one conversion
// at a time).
extern const SerialBusMaster kAdapter;

}  // namespace quillmar::passive

#endif
