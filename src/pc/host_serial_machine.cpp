/*
 * Serves port I/O and BIOS reads from up to four host serial ports. A device is opened by the
 * first bios_word look-up of its port, and until then its addresses behave as an empty bus, so a
 * caller must look the port up before touching its registers.
 */
#include "pc/host_serial_machine.h"

#include <utility>

namespace quillmar::pc {

namespace {
constexpr unsigned kPortSpan = 8;
constexpr uint8_t kFloatingBus = 0xFF;
constexpr uint16_t kBiosTickCountOffset = 0x6C;
}  // namespace

HostSerialMachine::HostSerialMachine(std::array<std::string, 4> device_paths)
    : device_paths_(std::move(device_paths)) {}

HostSerialPort* HostSerialMachine::port(int com) const {
  if (com < 1 || com > 4) return nullptr;
  return ports_[com - 1].get();
}

// Sets offset only on a hit; callers must test the returned pointer before using it.
HostSerialPort* HostSerialMachine::find(uint16_t address, unsigned& offset) const {
  for (int i = 0; i < 4; ++i) {
    if (!ports_[i]) continue;
    const uint16_t base = kComBaseAddress[i];
    if (address >= base && address < base + kPortSpan) {
      offset = address - base;
      return ports_[i].get();
    }
  }
  return nullptr;
}

uint8_t HostSerialMachine::inportb(uint16_t address) {
  unsigned offset = 0;
  HostSerialPort* port = find(address, offset);
  // An address that no opened port covers reads 0xFF, while outportb drops a write to it.
  return port ? port->read_register(offset) : kFloatingBus;
}

void HostSerialMachine::outportb(uint16_t address, uint8_t value) {
  unsigned offset = 0;
  if (HostSerialPort* port = find(address, offset)) port->write_register(offset, value);
}

uint16_t HostSerialMachine::bios_word(uint16_t offset) {
  if (offset >= kBiosComTable + 8 || offset % 2 != 0) return 0;
  // Two bytes per entry: offset 6 gives index 3, which is COM4.
  const int index = (offset - kBiosComTable) / 2;
  if (!tried_[index]) {
    // Marked before the open, so a failure is final and the word stays 0 from then on.
    tried_[index] = true;
    ports_[index] = open_host_serial_port(index + 1, device_paths_[index]);
  }
  return ports_[index] ? kComBaseAddress[index] : 0;
}

uint32_t HostSerialMachine::bios_dword(uint16_t offset) {
  return offset == kBiosTickCountOffset ? clock_.bios_ticks() : 0;
}

std::unique_ptr<Machine> make_host_serial_machine(const std::string (&values)[4]) {
  std::array<std::string, 4> paths;
  for (int com = 1; com <= 4; ++com) {
    const std::string& value = values[com - 1];
    paths[com - 1] = value.empty() ? default_host_serial_path(com) : value;
  }
  return std::make_unique<HostSerialMachine>(std::move(paths));
}

}  // namespace quillmar::pc
