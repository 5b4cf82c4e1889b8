/*
 * Owns the installed machine and routes port I/O to the attached COM ports. Reads and writes both
 * go through find(), which turns an address into a port and a register offset. The slot holds
 * ownership and g_installed_machine a raw copy of the same pointer, so the two must change
 * together.
 */
#include "pc/machine.h"

#include "pc/pc.h"


namespace quillmar::pc {

Machine* g_installed_machine = nullptr;

namespace {
// At namespace scope, so that it is destroyed only after every exit
// handler registered while the program ran (the emulated PC's report).
struct MachineSlot {
  std::unique_ptr<Machine> machine;
  // The body runs before the member is destroyed, so the raw pointer is already null while the
  // machine is torn down.
  ~MachineSlot() { g_installed_machine = nullptr; }
};
MachineSlot slot;
std::unique_ptr<Machine>& machine_slot() { return slot.machine; }
}  // namespace

ComPort& PortMachine::attach_port(int com, std::unique_ptr<ComPort> port) {
  // Destroys a port attached earlier under the same number, which leaves references to it
  // dangling. The index is unchecked.
  ports_[com - 1] = std::move(port);
  return *ports_[com - 1];
}

ComPort* PortMachine::port(int com) const {
  if (com < 1 || com > 4) return nullptr;
  return ports_[com - 1].get();
}

ComPort* PortMachine::find(uint16_t address, unsigned& offset) const {
  if (address < kLowestComAddress || address > kHighestComAddress) return nullptr;
  for (int i = 0; i < 4; ++i) {
    const uint16_t base = kComBaseAddress[i];
    if (address >= base && address < base + kComPortSpan) {
      // For 0x2FB the base is 0x2F8 and the offset 3. The result is still null when that port is
      // not attached.
      offset = address - base;
      return ports_[i].get();
    }
  }
  return nullptr;
}

uint8_t PortMachine::inportb(uint16_t address) {
  unsigned offset = 0;
  ComPort* port = find(address, offset);
  return port ? port->read_register(offset) : kFloatingBus;
}

void PortMachine::outportb(uint16_t address, uint8_t value) {
  unsigned offset = 0;
  if (ComPort* port = find(address, offset)) port->write_register(offset, value);
}

uint16_t PortMachine::bios_word(uint16_t offset) {
  if (offset >= kBiosComTable && offset < kBiosComTable + 8 && offset % 2 == 0) {
    const int index = (offset - kBiosComTable) / 2;
    return ports_[index] ? kComBaseAddress[index] : 0;
  }
  return 0;
}

uint32_t PortMachine::bios_dword(uint16_t offset) {
  return offset == kBiosTickCount ? clock().bios_ticks() : 0;
}

Machine& install_machine(std::unique_ptr<Machine> machine) {
  machine_slot() = std::move(machine);
  g_installed_machine = machine_slot().get();
  return *machine_slot();
}

void reset_machine() {
  // Cleared first, so that nothing run by the machine's destructor can reach it through this
  // pointer.
  g_installed_machine = nullptr;
  machine_slot().reset();
}

Machine* installed_machine() { return machine_slot().get(); }

}  // namespace quillmar::pc
