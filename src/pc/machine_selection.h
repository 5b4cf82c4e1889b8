// Choosing the machine from QUILLMAR_COM1 to QUILLMAR_COM4.
//
// If any of them is `sim:FILE`, the machine is the emulated PC: its clock is
// the virtual clock (started at the first bus file's `start`, else at the
// host's current time), each COM port given as sim: is an emulated 8250
// with the bus of its file, and every other port is absent. A host device
// named beside sim ports is refused with one line on standard error, and so
// is a bus file that cannot be read or parsed (naming file, line and fault);
// such a port is absent. When the program ends, the emulated PC writes the
// warnings of its buses (timing violations, refused UART settings) to
// standard error, and with QUILLMAR_SIM_TRACE=FILE every bus's trace and
// warnings to FILE.
//
// Otherwise the machine is the host, with the host's clock; a port named by
// its variable is a host serial device.
#ifndef QUILLMAR_PC_MACHINE_SELECTION_H
#define QUILLMAR_PC_MACHINE_SELECTION_H

#include <memory>

#include "pc/machine.h"

namespace quillmar::pc {

std::unique_ptr<Machine> select_machine_from_environment();

// The machine behind the platform interface: the installed one, else the
// one the environment selects, installed now.
Machine& choose_machine();
inline Machine& current_machine() { return g_installed_machine ? *g_installed_machine : choose_machine(); }

// What the emulated PC has to say at the end of the run (see above); the
// exit handler calls it, and tests may.
void report_emulated_machine();

}  // namespace quillmar::pc

#endif
