// The machine behind the platform interface of pc.h: its port I/O, its
// BIOS data area and its clock. Either the host (real serial devices) or
// the emulated PC, chosen once from QUILLMAR_COM1..4 on the first platform
// call.
#ifndef QUILLMAR_PC_MACHINE_H
#define QUILLMAR_PC_MACHINE_H

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "pc/com_port.h"
#include "pc/pc.h"

namespace quillmar::pc {

// The usual base addresses of COM1 to COM4.
constexpr std::array<uint16_t, 4> kComBaseAddress = {0x3F8, 0x2F8, 0x3E8, 0x2E8};
// Each port's eight registers; all four ports lie between these addresses.
constexpr unsigned kComPortSpan = 8;
constexpr uint16_t kLowestComAddress = 0x2E8;
constexpr uint16_t kHighestComAddress = 0x3F8 + kComPortSpan - 1;
// What a read of an address without a device gives: an empty ISA bus.
constexpr uint8_t kFloatingBus = 0xFF;
// The BIOS data area: COM n's base address word at offset 2 * (n - 1).
constexpr uint16_t kBiosComTable = 0x00;

class Machine {
 public:
  virtual ~Machine() = default;
  virtual uint8_t inportb(uint16_t port) = 0;
  virtual void outportb(uint16_t port, uint8_t value) = 0;
  virtual uint16_t bios_word(uint16_t offset) = 0;
  virtual uint32_t bios_dword(uint16_t offset) = 0;
  virtual Clock& clock() = 0;
  // What drives COM `com`'s bus; a passive adapter unless the machine was
  // told otherwise.
  virtual BusMaster bus_master(int com) {
    (void)com;
    return BusMaster::kPassiveAdapter;
  }
  virtual const char* port_device(int com) {
    (void)com;
    return "";
  }
  // The sysfs folder of the kernel w1 master behind COM `com`; empty
  // unless bus_master(com) is kKernelW1.
  virtual std::string kernel_w1_folder(int com) {
    (void)com;
    return {};
  }
  // What frames_in_flight(com) of pc.h says: 0, the UART's FIFO, unless
  // the machine's port queues more.
  virtual int frames_in_flight(int com) {
    (void)com;
    return 0;
  }
};

// A machine whose COM ports are ComPorts at their base addresses: the
// BIOS table lists those present, port I/O in a port's eight addresses
// reaches its registers, and every other address reads 0xFF (an empty ISA
// bus).
class PortMachine : public Machine {
 public:
  // COM `com` (1 to 4) at its usual base address.
  ComPort& attach_port(int com, std::unique_ptr<ComPort> port);
  ComPort* port(int com) const;

  uint8_t inportb(uint16_t port) override;
  void outportb(uint16_t port, uint8_t value) override;
  uint16_t bios_word(uint16_t offset) override;
  uint32_t bios_dword(uint16_t offset) override;

 private:
  ComPort* find(uint16_t address, unsigned& offset) const;
  std::array<std::unique_ptr<ComPort>, 4> ports_;
};

// The machine behind the platform interface, or null until one is
// installed (machine selection installs one on the first platform call).
extern Machine* g_installed_machine;
// Puts `machine` behind the platform interface in place of any other.
Machine& install_machine(std::unique_ptr<Machine> machine);
// Forgets the machine: the next platform call chooses one again.
void reset_machine();
// The installed machine, or null when none has been chosen yet.
Machine* installed_machine();

}  // namespace quillmar::pc

#endif
