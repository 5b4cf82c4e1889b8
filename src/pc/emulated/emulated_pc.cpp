/*
 * Runs port I/O and BIOS reads against simulated buses in virtual time: each access first advances
 * the clock, then reaches the UART that owns the port. Attaching a bus builds a UART over it,
 * directly or through a line driver, and enters it in the tables that later accesses look up. The
 * UARTs and the tick count share that one clock, so a loop that polls either sees time pass. The
 * reports gather what the attached buses have traced and warned about.
 */
#include "pc/emulated/emulated_pc.h"

#include <stdexcept>

#include "pc/pc.h"

#include "pc/simulated_bus/bus_file.h"

namespace quillmar::pc {

EmulatedPc::EmulatedPc(int64_t start_epoch_seconds) : clock_(start_epoch_seconds * kSecond) {}

Bus& EmulatedPc::attach_bus(int com, std::unique_ptr<Bus> bus, UartChip chip) {
  // Taken before the move: the bus parameter may already be empty when the UART argument is built,
  // while the object itself stays where it is.
  Bus& attached = *bus;
  masters_[com - 1] = BusMaster::kPassiveAdapter;
  line_drivers_[com - 1].reset();
  return attach(com, std::move(bus), std::make_unique<EmulatedUart>(clock_, attached, chip));
}

Bus& EmulatedPc::attach_bus_through_ds2480b(int com, std::unique_ptr<Bus> bus, UartChip chip) {
  Bus& attached = *bus;
  masters_[com - 1] = BusMaster::kDs2480b;
  // The UART keeps using this driver, so the table owns it and it must exist before the UART is
  // made.
  line_drivers_[com - 1] = std::make_unique<Ds2480bChip>(attached);
  return attach(com, std::move(bus), std::make_unique<EmulatedUart>(clock_, attached, *line_drivers_[com - 1], chip));
}

// `com` must be 1 to 4, as it indexes the tables directly. The UART tables hold plain pointers,
// filled before ownership passes to attach_port.
Bus& EmulatedPc::attach(int com, std::unique_ptr<Bus> bus, std::unique_ptr<EmulatedUart> uart) {
  Bus& attached = *bus;
  bus->trace().enable(true);
  buses_[com - 1] = std::move(bus);
  uarts_[com - 1] = uart.get();
  // Aligned bases let one division find the UART and its remainder the register: with a span of 8,
  // port 0x3FD is block 127, register 5.
  static_assert(kComBaseAddress[0] % kComPortSpan == 0 && kComBaseAddress[1] % kComPortSpan == 0 &&
                kComBaseAddress[2] % kComPortSpan == 0 && kComBaseAddress[3] % kComPortSpan == 0);
  uart_by_block_[kComBaseAddress[com - 1] / kComPortSpan - kFirstBlock] = uart.get();
  attach_port(com, std::move(uart));
  return attached;
}

Ds2480bChip* EmulatedPc::line_driver(int com) const {
  return com >= 1 && com <= 4 ? line_drivers_[com - 1].get() : nullptr;
}

BusMaster EmulatedPc::bus_master(int com) {
  return com >= 1 && com <= 4 ? masters_[com - 1] : BusMaster::kPassiveAdapter;
}

Bus* EmulatedPc::bus(int com) const { return com >= 1 && com <= 4 ? buses_[com - 1].get() : nullptr; }

EmulatedUart* EmulatedPc::uart(int com) const { return com >= 1 && com <= 4 ? uarts_[com - 1] : nullptr; }

uint8_t EmulatedPc::inportb(uint16_t port) {
  clock_.advance(kPortAccessTime);
  if (recording_) return recorded_read(port);
  EmulatedUart* uart = uart_at(port);
  return uart ? uart->read_register(port % kComPortSpan) : kFloatingBus;
}

uint8_t EmulatedPc::recorded_read(uint16_t port) {
  EmulatedUart* uart = uart_at(port);
  const uint8_t value = uart ? uart->read_register(port % kComPortSpan) : kFloatingBus;
  // Stamped after the read, since the value is needed first; a write is logged before the UART
  // acts on it.
  accesses_.push_back({clock_.now(), port, value, false});
  return value;
}

void EmulatedPc::outportb(uint16_t port, uint8_t value) {
  clock_.advance(kPortAccessTime);
  if (recording_) return recorded_write(port, value);
  if (EmulatedUart* uart = uart_at(port)) uart->write_register(port % kComPortSpan, value);
}

void EmulatedPc::recorded_write(uint16_t port, uint8_t value) {
  accesses_.push_back({clock_.now(), port, value, true});
  if (EmulatedUart* uart = uart_at(port)) uart->write_register(port % kComPortSpan, value);
}

uint16_t EmulatedPc::bios_word(uint16_t offset) {
  clock_.advance(kMemoryReadTime);
  return PortMachine::bios_word(offset);
}

uint32_t EmulatedPc::bios_dword(uint16_t offset) {
  clock_.advance(kMemoryReadTime);
  // Offsets other than the tick count read as 0.
  return offset == kBiosTickCount ? clock_.bios_ticks() : 0;
}

std::string EmulatedPc::warning_report() const {
  std::string report;
  for (int com = 1; com <= 4; ++com)
    if (buses_[com - 1]) report += buses_[com - 1]->warnings().summary("COM" + std::to_string(com));
  return report;
}

std::string EmulatedPc::trace_report() const {
  std::string report;
  for (int com = 1; com <= 4; ++com) {
    Bus* bus = buses_[com - 1].get();
    if (!bus) continue;
    report += "COM" + std::to_string(com) + " devices:\n";
    const std::vector<std::string> names = bus->device_names();
    for (size_t i = 0; i < names.size(); ++i) report += "  " + std::to_string(i) + " " + names[i] + "\n";
    report += "COM" + std::to_string(com) + " trace:\n";
    report += bus->trace().to_text(names);
    report += "COM" + std::to_string(com) + " warnings: " + std::to_string(bus->warnings().total()) + "\n";
    report += bus->warnings().summary("COM" + std::to_string(com));
  }
  return report;
}

EmulatedPc& install_emulated_pc(int64_t start_epoch_seconds) {
  return static_cast<EmulatedPc&>(install_machine(std::make_unique<EmulatedPc>(start_epoch_seconds)));
}

// Null when the installed machine is of another kind.
EmulatedPc* emulated_pc() { return dynamic_cast<EmulatedPc*>(installed_machine()); }

// Text that does not parse throws std::invalid_argument carrying the parser's message, so a
// returned bus comes from a successful parse.
std::unique_ptr<Bus> bus_from_text(const std::string& text) {
  BusFile file;
  std::string error;
  if (!parse_bus_text(text, "bus text", file, error)) throw std::invalid_argument(error);
  return std::move(file.bus);
}

}  // namespace quillmar::pc
