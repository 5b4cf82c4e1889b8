// How a simulated Linux w1 bus master behaves where kernels and set-ups
// differ: the `w1` lines of a bus file (docs/bus-file.md). The emulated PC
// ignores them; quillmar-bus --w1 serves the tree they describe.
#ifndef QUILLMAR_PC_KERNEL_W1_SETTINGS_H
#define QUILLMAR_PC_KERNEL_W1_SETTINGS_H

#include <cstdint>
#include <utility>
#include <vector>

#include "pc/simulated_bus/devices/rom_device.h"
#include "pc/simulated_bus/virtual_time.h"

namespace quillmar::pc {

struct KernelW1Settings {
  // The master has a therm_bulk_read file; on all but the first master of
  // a DS2482-800 it has none.
  bool bulk_read_file = true;
  // Writing therm_bulk_read is refused, as it is to a user who is not root.
  bool bulk_read_refused = false;
  // After its retries of a scratchpad whose CRC fails, the kernel prints
  // the bytes with "crc=XX NO", as kernels before 5.8 did; current kernels
  // answer with an empty read.
  bool failed_read_prints_no = false;
  // The core's search every `search_interval` (module parameter timeout,
  // 10 s), and a device that a search misses `slave_ttl` times is detached
  // (slave_ttl, 10).
  Nanos search_interval = 10 * kSecond;
  int slave_ttl = 10;
  // Every read of w1_slave or temperature waits this much longer first, as
  // behind a bus mutex that something else holds.
  Nanos stall = 0;
  // The w1_therm of kernels before 5.8: a thermometer's folder has w1_slave
  // alone beside name and id, the master no therm_bulk_read, and a read of
  // w1_slave makes up to ten tries of Read Power Supply, Convert T with the
  // fixed 750 ms wait and Read Scratchpad, printing the last try's bytes
  // with "crc=XX YES" or "NO". During the wait of an externally powered
  // slave the bus is free for other readers; a parasite one's holds it.
  bool older_kernel = false;
  // Every access to these slaves' files takes this much longer, the bus
  // held: a sensor slow to answer.
  std::vector<std::pair<RomCode, Nanos>> slow_slaves;
};

}  // namespace quillmar::pc

#endif
