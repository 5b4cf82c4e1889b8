// A Linux kernel w1 bus master with the w1_therm family driver, simulated
// over the simulated bus: the files of its sysfs folder and of each slave's
// folder, with the kernel's text formats, made of real bus traffic (the
// device models answer Search ROM, Match ROM, Convert T, Read Scratchpad,
// Read Power Supply with their own command codes). Time is virtual: each
// operation moves the master's clock on by what it costs on the bus, the
// conversions included, and says how far (a server blocks the reader that
// long). The facts it follows are those of the kernel's w1 core (searches
// every `search_interval`, a slave detached after `slave_ttl` searches that
// missed it, only ROM codes with a valid CRC attached, the slave list in
// the order found) and of w1_therm (a read of w1_slave converts and waits
// the resolution's time, then reads the scratchpad up to five times until
// its CRC holds; a bulk trigger converts the whole bus through Skip ROM).
#ifndef QUILLMAR_PC_KERNEL_W1_MASTER_H
#define QUILLMAR_PC_KERNEL_W1_MASTER_H

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "pc/simulated_bus/devices/rom_device.h"
#include "pc/simulated_bus/kernel_w1/kernel_w1_settings.h"
#include "pc/simulated_bus/kernel_w1/slot_master.h"
#include "pc/simulated_bus/one_wire_bus.h"

namespace quillmar::pc {

// What a read or a write of one file gives: the bytes read, or an error
// number (a positive errno) for the caller to return.
struct FileReply {
  int error = 0;
  std::string data;
};

class KernelW1Master {
 public:
  // Master number `number` (w1_bus_masterN) over `bus`; its first search
  // runs at virtual time 0.
  KernelW1Master(Bus& bus, const KernelW1Settings& settings, int number = 1);

  std::string name() const;
  // Real time has reached virtual time `t`: the searches due meanwhile run.
  void catch_up(Nanos t);
  Nanos now() const { return master_.now(); }

  // The slave folders, in the order of the kernel's list.
  std::vector<std::string> slave_names() const;
  bool has_slave(const std::string& slave) const;
  // The files of the master's folder and of a slave's folder, with their
  // modes (sysfs's: 0444, 0644, 0664, 0200).
  struct File {
    const char* name;
    unsigned mode;
  };
  std::vector<File> master_files() const;
  std::vector<File> slave_files(const std::string& slave) const;
  // Whether the master's file `file` refuses to be opened for writing.
  bool refuses_writing(const std::string& file) const;

  FileReply read_master_file(const std::string& file);
  FileReply write_master_file(const std::string& file, const std::string& data);
  FileReply read_slave_file(const std::string& slave, const std::string& file);
  FileReply write_slave_file(const std::string& slave, const std::string& file, const std::string& data);

  // The kernel's search of the bus now, as the core makes it periodically.
  void search();

 private:
  struct Slave {
    RomCode rom;
    std::string name;
    int ttl;
    bool seen;
    bool thermometer;
    int resolution;        // bits, read when attached
    bool bulk_pending;     // converted by a bulk trigger, not read since
    std::array<uint8_t, 9> retained;  // the last scratchpad whose CRC held
    // The conversion time that conv_time was given, or measured when 0 was
    // written to it; 0: the resolution's.
    Nanos conv_time_override = 0;
  };

  Slave* find(const std::string& slave);
  const Slave* find(const std::string& slave) const;
  void found(const RomCode& rom);
  void attach(const RomCode& rom);
  bool select(const Slave& slave);
  // Read Scratchpad of a selected-anew slave, up to five times until the
  // CRC holds; false when every try failed. `bytes` holds the last try.
  bool read_scratchpad(const Slave& slave, std::array<uint8_t, 9>& bytes, bool& crc_ok);
  Nanos conversion_time(const Slave& slave) const;
  bool convert(const Slave& slave);
  FileReply read_w1_slave(Slave& slave, bool temperature_only);
  FileReply read_ext_power(const Slave& slave);
  FileReply write_conv_time(Slave& slave, const std::string& data);
  FileReply read_resolution(const Slave& slave);
  FileReply read_alarms(const Slave& slave);
  FileReply write_resolution(Slave& slave, const std::string& data);
  FileReply trigger_bulk_read();
  FileReply add_or_remove(const std::string& data, bool add);

  SlotMaster master_;
  KernelW1Settings settings_;
  int number_;
  std::vector<Slave> slaves_;
  int64_t attempts_ = 0;
  Nanos next_search_ = 0;
};

// "28-0000012345ab": the family and the 48-bit serial number, most
// significant byte first, in lower-case hex; the CRC is not part of it.
std::string kernel_slave_name(const RomCode& rom);
// The kernel's t= of a scratchpad, in millidegrees.
int kernel_millidegrees(uint8_t family, const std::array<uint8_t, 9>& scratchpad);

}  // namespace quillmar::pc

#endif
