// The emulated PC: a virtual clock, the BIOS data area, and an 8250 with a
// simulated 1-Wire bus on each COM port that has one. It is the machine
// behind the platform interface whenever QUILLMAR_COMn names a bus file
// (`sim:FILE`), and the machine that tests build in process.
//
// Test use, in short:
//
//   using namespace quillmar::pc;
//   EmulatedPc& pc = install_emulated_pc();              // fresh machine, no ports
//   Bus& bus = pc.attach_bus(1, bus_from_text(           // COM1 at 0x3F8
//       "device 10 5A 3C 21 07 00 00\n"                  // CRC byte computed
//       "temperature 21.5\n"));
//   bus.trace().enable(true);                            // on by default here
//   ... call Setup, TouchReset, MatchROM, read_temp ...
//   bus.trace().received(0)                              // bytes device 0 took in
//   bus.warnings().empty()                               // no timing violations
//   pc.virtual_clock().now()                             // virtual nanoseconds
//
// Each test that calls install_emulated_pc() starts from a machine just
// switched on; reset_machine() (machine.h) hands the choice back to the
// environment. Devices and faults can also be built in code: see
// one_wire_bus.h, ds1820_device.h, rom_only_device.h, fault_schedule.h.
#ifndef QUILLMAR_PC_EMULATED_PC_H
#define QUILLMAR_PC_EMULATED_PC_H

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "pc/emulated/emulated_uart.h"
#include "pc/machine.h"
#include "pc/simulated_bus/one_wire_bus.h"
#include "pc/emulated/virtual_clock.h"

namespace quillmar::pc {

// 2024-03-05 14:07:00 UTC: where test machines start unless told otherwise.
constexpr int64_t kTestStartEpochSeconds = 1709647620;

struct PortAccess {
  Nanos time;
  uint16_t port;
  uint8_t value;
  bool write;
};

class EmulatedPc final : public PortMachine {
 public:
  // An ISA bus cycle for port I/O, and a read of the BIOS data area.
  static constexpr Nanos kPortAccessTime = 1 * kMicrosecond;
  static constexpr Nanos kMemoryReadTime = 500 * kNanosecond;

  explicit EmulatedPc(int64_t start_epoch_seconds);

  VirtualClock& virtual_clock() { return clock_; }
  Clock& clock() override { return clock_; }

  // COM `com` (1 to 4) gets a UART (an 8250 unless `chip` says otherwise)
  // at its usual base address whose lines go to `bus` through a passive
  // adapter. The bus's trace is switched on.
  Bus& attach_bus(int com, std::unique_ptr<Bus> bus, UartChip chip = UartChip::k8250);
  // The same through a DS2480B line driver, which the program is told
  // drives COM `com`'s bus.
  Bus& attach_bus_through_ds2480b(int com, std::unique_ptr<Bus> bus, UartChip chip = UartChip::k8250);
  Bus* bus(int com) const;
  EmulatedUart* uart(int com) const;
  Ds2480bChip* line_driver(int com) const;
  // What the program is told drives COM `com`'s bus, whatever stands there:
  // a test of what it does with an adapter it does not expect.
  void tell_bus_master(int com, BusMaster master) { masters_[com - 1] = master; }
  BusMaster bus_master(int com) override;
  // What the port's device is called in messages (its bus file).
  void name_port_device(int com, std::string name) { device_names_[com - 1] = std::move(name); }
  const char* port_device(int com) override {
    return com >= 1 && com <= 4 ? device_names_[com - 1].c_str() : "";
  }

  // A record of every port access (off until asked for).
  void record_port_accesses(bool on) { recording_ = on; }
  const std::vector<PortAccess>& port_accesses() const { return accesses_; }
  void clear_port_accesses() { accesses_.clear(); }

  // The warnings of every bus, one line per name ("COM1: warning ..."),
  // empty when there were none; and every bus's trace as text.
  std::string warning_report() const;
  std::string trace_report() const;

  uint8_t inportb(uint16_t port) override;
  void outportb(uint16_t port, uint8_t value) override;
  uint16_t bios_word(uint16_t offset) override;
  uint32_t bios_dword(uint16_t offset) override;

 private:
  // Every COM port's eight registers start at a multiple of eight, so the
  // address without its low three bits names the port: one look-up per
  // access.
  static constexpr unsigned kFirstBlock = kLowestComAddress / kComPortSpan;
  static constexpr unsigned kBlockCount = kHighestComAddress / kComPortSpan - kFirstBlock + 1;
  EmulatedUart* uart_at(uint16_t port) const {
    const unsigned block = port / kComPortSpan - kFirstBlock;  // wraps round below the first
    return block < kBlockCount ? uart_by_block_[block] : nullptr;
  }

  // Port accesses while a record of them is kept, off the usual path.
  [[gnu::cold]] uint8_t recorded_read(uint16_t port);
  [[gnu::cold]] void recorded_write(uint16_t port, uint8_t value);

  Bus& attach(int com, std::unique_ptr<Bus> bus, std::unique_ptr<EmulatedUart> uart);

  VirtualClock clock_;
  std::array<std::unique_ptr<Bus>, 4> buses_;
  std::array<std::unique_ptr<Ds2480bChip>, 4> line_drivers_;
  std::array<BusMaster, 4> masters_{};
  std::array<std::string, 4> device_names_;
  std::array<EmulatedUart*, 4> uarts_{};
  std::array<EmulatedUart*, kBlockCount> uart_by_block_{};
  bool recording_ = false;
  std::vector<PortAccess> accesses_;
};

// Installs a fresh emulated PC behind the platform interface, with no COM
// ports yet, and returns it.
EmulatedPc& install_emulated_pc(int64_t start_epoch_seconds = kTestStartEpochSeconds);
// The machine behind the platform interface if it is an emulated PC.
EmulatedPc* emulated_pc();

// A bus from bus-file text (docs/bus-file.md); throws std::invalid_argument
// with "bus text:LINE: fault" when the text is malformed.
std::unique_ptr<Bus> bus_from_text(const std::string& text);

}  // namespace quillmar::pc

#endif
