// The host as the machine behind the platform interface: the host clock,
// and COM n the host serial device named by QUILLMAR_COMn (/dev/ttyS(n-1)
// when unset). A port's device is opened when the program first looks the
// port up in the BIOS table, as the link does before it touches a port;
// a device that cannot be used leaves the port absent (BIOS word 0) after
// one line on standard error. An opened device stays open, and locked, for
// as long as the machine lives. A port given as w1:FOLDER has no serial
// device: a Linux kernel w1 bus master stands behind it, reached through
// FOLDER (w1: alone is /sys/bus/w1/devices/w1_bus_master1).
#ifndef QUILLMAR_PC_HOST_SERIAL_MACHINE_H
#define QUILLMAR_PC_HOST_SERIAL_MACHINE_H

#include <array>
#include <memory>
#include <string>

#include "pc/host/host_clock.h"
#include "pc/host/host_serial.h"
#include "pc/machine.h"

namespace quillmar::pc {

class HostSerialMachine : public PortMachine {
 public:
  // The device paths of COM1 to COM4; `with_fifo` false presents each port
  // as an 8250, one write() per slot.
  explicit HostSerialMachine(std::array<std::string, 4> device_paths, bool with_fifo = true,
                             std::array<BusMaster, 4> masters = {});

  // Opens COM n's device on the first look-up of its word.
  uint16_t bios_word(uint16_t offset) override;
  Clock& clock() override { return clock_; }
  const char* port_device(int com) override {
    return com >= 1 && com <= 4 ? device_paths_[com - 1].c_str() : "";
  }

  // COM `com`'s port once it has been opened, else null.
  HostSerialPort* port(int com) const;

  // COM `com` (1 to 4) has the kernel's master in `folder` behind it.
  void put_kernel_w1_master(int com, std::string folder);
  BusMaster bus_master(int com) override;
  std::string kernel_w1_folder(int com) override;
  // What COM `com`'s opened device lets go at once; 0 for a port not
  // opened (or a kernel master's).
  int frames_in_flight(int com) override;

 private:
  std::array<std::string, 4> w1_folders_;
  HostClock clock_;
  std::array<std::string, 4> device_paths_;
  std::array<bool, 4> tried_ = {false, false, false, false};
  bool with_fifo_;
  std::array<BusMaster, 4> masters_;
};

// The prefix of QUILLMAR_COMn that puts a DS2480B line driver on the port.
constexpr const char* kDs2480bPrefix = "ds2480b:";

// The host machine for the values of QUILLMAR_COM1..4: a device path each,
// or empty for /dev/ttyS(n-1); `ds2480b:PATH` is a DS2480B on that
// device, w1:FOLDER the kernel's master in that folder.
constexpr const char* kKernelW1Prefix = "w1:";
constexpr const char* kDefaultKernelW1Folder = "/sys/bus/w1/devices/w1_bus_master1";

std::unique_ptr<Machine> make_host_serial_machine(const std::string (&values)[4], bool with_fifo = true);

}  // namespace quillmar::pc

#endif
