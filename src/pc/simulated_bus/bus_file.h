// The bus file: a small text description of a simulated 1-Wire bus (its
// devices, their temperatures, faults, and when the machine starts). The
// format is described in docs/bus-file.md.
#ifndef QUILLMAR_PC_BUS_FILE_H
#define QUILLMAR_PC_BUS_FILE_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pc/simulated_bus/kernel_w1/kernel_w1_settings.h"
#include "pc/simulated_bus/one_wire_bus.h"
#include "pc/simulated_bus/signal_schedule.h"

namespace quillmar::pc {

// The UART of the port that the bus hangs on (the bus itself does not care:
// the emulated PC builds the port from it).
enum class UartChip { k8250, k16550A, k16750, k16950 };

// What joins the port's UART to the bus: a passive adapter, or a DS2480B
// line driver.
enum class AdapterKind { kPassive, kDs2480b };

struct BusFile {
  std::unique_ptr<Bus> bus;
  UartChip uart = UartChip::k8250;
  AdapterKind adapter = AdapterKind::kPassive;
  // `adapter ds2480b break-on-open`: each open of quillmar-bus's terminal
  // stands for the break that a master sends after opening the port,
  // which a pseudo-terminal cannot carry: the chip makes a master reset.
  bool break_on_open = false;
  // When the machine is switched on, in seconds since the Unix epoch.
  std::optional<int64_t> start_epoch_seconds;
  // What the operator sends the program, and when (`signal` lines).
  std::vector<ScheduledSignal> signals;
  // How the bus behaves behind a Linux kernel's w1 master (the `w1` lines);
  // only quillmar-bus --w1 looks at it.
  KernelW1Settings w1;
};

// Parses `text`; `name` stands for it in messages. On a fault returns false
// with `error` set to "NAME:LINE: what is wrong".
bool parse_bus_text(const std::string& text, const std::string& name, BusFile& out, std::string& error);
// The most a bus file may hold. The largest written by hand, a day of
// readings, is 7 KB; a bus holds some hundred devices at most. 1 MiB is far
// beyond any of them and is read in a moment, while a device or a file of
// gigabytes named by mistake (sim:/dev/zero) would fill the memory.
constexpr size_t kLargestBusFile = 1024 * 1024;

// Reads and parses the file at `path`; an unreadable file is a fault too,
// and so is anything but a regular file (a pipe or a device: never waited
// for) and a file larger than kLargestBusFile.
bool load_bus_file(const std::string& path, BusFile& out, std::string& error);

}  // namespace quillmar::pc

#endif
