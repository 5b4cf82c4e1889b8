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
// Where a kernel releases its bus mutex during a wait, the master says so
// through its released-wait hook, so that a server of the tree can let
// other readers use the bus meanwhile; without one it simply waits.
#ifndef QUILLMAR_PC_KERNEL_W1_MASTER_H
#define QUILLMAR_PC_KERNEL_W1_MASTER_H

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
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

  // A read that arrives at virtual time `at` (by default now()): a read
  // during a bulk conversion finds it in progress. `size` is what the
  // reader asks for, which only the raw `rw` file heeds.
  static constexpr Nanos kNow = -1;
  FileReply read_master_file(const std::string& file, Nanos at = kNow);
  FileReply write_master_file(const std::string& file, const std::string& data);
  FileReply read_slave_file(const std::string& slave, const std::string& file, Nanos at = kNow, size_t size = 4096);
  FileReply write_slave_file(const std::string& slave, const std::string& file, const std::string& data);
  // The reads that the kernel answers without taking the bus mutex: every
  // master file, name and id, conv_time and features, and a thermometer's
  // reading while a bulk conversion is in progress. Nothing for the others.
  bool answers_without_bus(const std::string& slave, const std::string& file, Nanos at) const;

  // Called, the bus released, for a wait that ends at virtual time `until`;
  // the master's clock stands at `until` or later when it returns.
  using ReleasedWait = std::function<void(Nanos until)>;
  void set_released_wait(ReleasedWait wait) { released_wait_ = std::move(wait); }

  // The kernel's search of the bus now, as the core makes it periodically.
  void search();

 private:
  struct Slave {
    RomCode rom;
    std::string name;
    int ttl;
    bool seen;
    bool thermometer;
    bool parasite;         // Read Power Supply answered 0 when attached
    int resolution;        // bits, read when attached
    Nanos conv_time;       // set through conv_time; 0 for the resolution's
    int features;          // the features file's bits
    bool bulk_pending;     // converted by a bulk trigger, not read since
    std::array<uint8_t, 9> retained;  // the last scratchpad whose CRC held
  };
  // Held by an operation for its length, as the kernel holds a slave's
  // reference: a search may detach it meanwhile.
  using SlaveRef = std::shared_ptr<Slave>;

  SlaveRef find(const std::string& slave) const;
  void found(const RomCode& rom);
  void attach(const RomCode& rom);
  bool select(const Slave& slave);
  // Read Scratchpad of a selected-anew slave, up to five times until the
  // CRC holds; false when every try failed. `bytes` holds the last try.
  bool read_scratchpad(const Slave& slave, std::array<uint8_t, 9>& bytes, bool& crc_ok);
  bool read_scratchpad_once(const Slave& slave, std::array<uint8_t, 9>& bytes);
  bool write_scratchpad(const Slave& slave, uint8_t th, uint8_t tl, uint8_t config);
  Nanos conversion_time(const Slave& slave) const;
  void wait(Nanos time, bool bus_held);
  void slow_access(const Slave& slave);
  bool convert(const Slave& slave);
  bool conversion_failed(const Slave& slave, const std::array<uint8_t, 9>& bytes) const;
  bool bulk_converting(Nanos at) const { return at < bulk_ends_; }
  FileReply read_w1_slave(const SlaveRef& slave, bool temperature_only, Nanos at);
  FileReply read_w1_slave_older(const SlaveRef& slave);
  std::string w1_slave_text(const Slave& slave, const std::array<uint8_t, 9>& bytes, bool crc_ok) const;
  FileReply write_w1_slave(Slave& slave, const std::string& data);
  FileReply read_ext_power(Slave& slave);
  FileReply read_resolution(const Slave& slave);
  FileReply read_alarms(const Slave& slave);
  FileReply write_resolution(Slave& slave, int bits);
  FileReply write_alarms(Slave& slave, const std::string& data);
  FileReply write_conv_time(Slave& slave, const std::string& data);
  FileReply write_features(Slave& slave, const std::string& data);
  FileReply copy_or_recall(Slave& slave, bool copy);
  FileReply read_rw(const Slave& slave, size_t size);
  FileReply write_rw(const Slave& slave, const std::string& data);
  FileReply read_w1_seq(const Slave& slave);
  FileReply trigger_bulk_read();
  FileReply add_or_remove(const std::string& data, bool add);

  SlotMaster master_;
  KernelW1Settings settings_;
  int number_;
  std::vector<SlaveRef> slaves_;
  int64_t attempts_ = 0;
  Nanos next_search_ = 0;
  Nanos bulk_ends_ = 0;  // virtual time the last bulk conversion ends
  ReleasedWait released_wait_;
};

// "28-0000012345ab": the family and the 48-bit serial number, most
// significant byte first, in lower-case hex; the CRC is not part of it.
std::string kernel_slave_name(const RomCode& rom);
// The kernel's t= of a scratchpad, in millidegrees.
int kernel_millidegrees(uint8_t family, const std::array<uint8_t, 9>& scratchpad);

}  // namespace quillmar::pc

#endif
