/*
 * Stands the host's serial devices, or a Linux kernel w1 master, behind the COM ports.
 * make_host_serial_machine() turns the four settings into paths, masters and folders, and opens
 * nothing. A device is opened by bios_word(), on the first look-up of its table word; until then
 * port() is null and frames_in_flight() answers 0. A port with a kernel folder is marked as tried,
 * so no serial device is ever opened for it once the folder is put.
 */
#include "pc/host/host_serial_machine.h"

#include <utility>

namespace quillmar::pc {

HostSerialMachine::HostSerialMachine(std::array<std::string, 4> device_paths, bool with_fifo,
                                     std::array<BusMaster, 4> masters)
    : device_paths_(std::move(device_paths)), with_fifo_(with_fifo), masters_(masters) {}

// Every port this machine attaches is a host serial port.
HostSerialPort* HostSerialMachine::port(int com) const {
  return static_cast<HostSerialPort*>(PortMachine::port(com));
}

void HostSerialMachine::put_kernel_w1_master(int com, std::string folder) {
  // `com` is not checked here: it must lie from 1 to 4, as the factory's loop ensures.
  w1_folders_[com - 1] = std::move(folder);
  // Nothing serial is opened for it.
  tried_[com - 1] = true;
}

BusMaster HostSerialMachine::bus_master(int com) {
  if (com < 1 || com > 4) return BusMaster::kPassiveAdapter;
  if (!w1_folders_[com - 1].empty()) return BusMaster::kKernelW1;
  return masters_[com - 1];
}

std::string HostSerialMachine::kernel_w1_folder(int com) {
  return com >= 1 && com <= 4 ? w1_folders_[com - 1] : std::string();
}

int HostSerialMachine::frames_in_flight(int com) {
  const HostSerialPort* opened = com >= 1 && com <= 4 ? port(com) : nullptr;
  return opened != nullptr ? opened->frames_in_flight() : 0;
}

uint16_t HostSerialMachine::bios_word(uint16_t offset) {
  // Only an even offset inside the table opens a device: offset 2 gives index 1, which is COM2,
  // while offset 3 goes straight to the base class.
  if (offset >= kBiosComTable && offset < kBiosComTable + 8 && offset % 2 == 0) {
    const int index = (offset - kBiosComTable) / 2;
    if (!tried_[index]) {
      // Marked before the attempt, so that a device that fails is neither opened again nor
      // reported again at every look-up.
      tried_[index] = true;
      if (std::unique_ptr<HostSerialPort> port = open_host_serial_port(index + 1, device_paths_[index], with_fifo_,
                                                                          masters_[index] != BusMaster::kDs2480b)) {
        attach_port(index + 1, std::move(port));
      }
    }
  }
  return PortMachine::bios_word(offset);
}

std::unique_ptr<Machine> make_host_serial_machine(const std::string (&values)[4], bool with_fifo) {
  std::array<std::string, 4> paths;
  std::array<std::string, 4> w1_folders;
  std::array<BusMaster, 4> masters{};
  const std::string ds2480b_prefix = kDs2480bPrefix;
  for (int com = 1; com <= 4; ++com) {
    std::string value = values[com - 1];
    if (value.rfind(kKernelW1Prefix, 0) == 0) {
      w1_folders[com - 1] = value.substr(std::char_traits<char>::length(kKernelW1Prefix));
      if (w1_folders[com - 1].empty()) w1_folders[com - 1] = kDefaultKernelW1Folder;
      continue;
    }
    if (value.rfind(ds2480b_prefix, 0) == 0) {
      masters[com - 1] = BusMaster::kDs2480b;
      value = value.substr(ds2480b_prefix.size());
    }
    // Also reached with a bare ds2480b: prefix, whose remaining value is empty and so takes the
    // default path.
    paths[com - 1] = value.empty() ? default_host_serial_path(com) : value;
  }
  auto machine = std::make_unique<HostSerialMachine>(std::move(paths), with_fifo, masters);
  for (int com = 1; com <= 4; ++com)
    if (!w1_folders[com - 1].empty()) machine->put_kernel_w1_master(com, w1_folders[com - 1]);
  return machine;
}

}  // namespace quillmar::pc
