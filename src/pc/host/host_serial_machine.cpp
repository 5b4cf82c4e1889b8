#include "pc/host/host_serial_machine.h"

#include <utility>

namespace quillmar::pc {

HostSerialMachine::HostSerialMachine(std::array<std::string, 4> device_paths, bool with_fifo)
    : device_paths_(std::move(device_paths)), with_fifo_(with_fifo) {}

// Every port this machine attaches is a host serial port.
HostSerialPort* HostSerialMachine::port(int com) const {
  return static_cast<HostSerialPort*>(PortMachine::port(com));
}

uint16_t HostSerialMachine::bios_word(uint16_t offset) {
  if (offset >= kBiosComTable && offset < kBiosComTable + 8 && offset % 2 == 0) {
    const int index = (offset - kBiosComTable) / 2;
    if (!tried_[index]) {
      tried_[index] = true;
      if (std::unique_ptr<HostSerialPort> port = open_host_serial_port(index + 1, device_paths_[index], with_fifo_)) {
        attach_port(index + 1, std::move(port));
      }
    }
  }
  return PortMachine::bios_word(offset);
}

std::unique_ptr<Machine> make_host_serial_machine(const std::string (&values)[4], bool with_fifo) {
  std::array<std::string, 4> paths;
  for (int com = 1; com <= 4; ++com) {
    const std::string& value = values[com - 1];
    paths[com - 1] = value.empty() ? default_host_serial_path(com) : value;
  }
  return std::make_unique<HostSerialMachine>(std::move(paths), with_fifo);
}

}  // namespace quillmar::pc
