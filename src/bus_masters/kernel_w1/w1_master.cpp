// The device layer on a Linux kernel w1 bus master: every operation made of
// the files of the master's sysfs folder. What the program checks itself
// (the scratchpad's CRC, the power-on value, 127.94 C, an all-zero
// scratchpad, the clones) stays above, in the readings: these operations
// hand over the nine bytes as the bus gave them. Explanations go to
// standard error; standard output gets the fixed messages of the same
// failures on a serial adapter.
#include "bus_masters/kernel_w1/w1_master.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bus_masters/kernel_w1/w1_sysfs.h"
#include "crc8.h"
#include "device_messages.h"
#include "keyword_names.h"
#include "pc/pc.h"
#include "rom_search.h"

namespace quillmar::w1 {

namespace {

// What the operations keep per port between calls.
struct Port {
  std::string folder;
  // The slave that MatchROM chose, for the function operation after it.
  bool selected = false;
  uint8_t rom[kRomSize] = {};
  // Skip ROM: the function operation after it is for every slave.
  bool everyone = false;
  // Standard error has said why the bus cannot be converted at once.
  bool bulk_noted = false;
  bool bulk_unavailable = false;
  // What the slave folders said, by name, once a run: each file read is a
  // request to the kernel, ext_power a bus transaction of its own. A slave
  // that appears is asked anew, one whose reading fails too.
  struct SlaveFacts {
    int8_t thermometer = -1;  // -1 not asked yet
    int16_t ext_power = -1;   // -1 not known
    int conversion = 0;       // ms; 0 not known
  };
  std::map<std::string, SlaveFacts> slaves;
};
Port ports[5];

Port& port_of(int16_t fd) { return ports[fd >= 1 && fd <= 4 ? fd : 0]; }

std::string selected_name(const Port& port) { return slave_name(port.rom); }

void say(int16_t fd, const std::string& what) { std::fprintf(stderr, "quillmar: COM%d: %s\n", fd, what.c_str()); }

// The readings' fixed message for a scratchpad that came back incomplete:
// as on a serial adapter whose first byte never came.
int16_t no_scratchpad() {
  printf(messages::kScratchpadByteFailed, 0);
  return -1;
}

std::string first_line(const std::string& text) {
  const std::string line = text.substr(0, text.find('\n'));
  return line.size() > 80 ? line.substr(0, 80) + "..." : line;
}

bool is_thermometer_folder(Port& port, const std::string& name) {
  Port::SlaveFacts& facts = port.slaves[name];
  // w1_therm gives each of its slaves ext_power.
  if (facts.thermometer < 0) facts.thermometer = slave_has_file(port.folder, name, "ext_power") ? 1 : 0;
  return facts.thermometer == 1;
}

int16_t ext_power_of(Port& port, const std::string& name) {
  Port::SlaveFacts& facts = port.slaves[name];
  if (facts.ext_power < 0) facts.ext_power = read_ext_power(port.folder, name);
  return facts.ext_power;
}

int conversion_of(Port& port, const std::string& name) {
  Port::SlaveFacts& facts = port.slaves[name];
  if (facts.conversion <= 0) facts.conversion = conversion_ms(port.folder, name);
  return facts.conversion;
}

// Forgets what the slave's files said; asked again when next needed.
void forget_slave(Port& port, const std::string& name) { port.slaves.erase(name); }

int16_t listed_slaves(Port& port, std::vector<std::string>& names);

}  // namespace

int16_t Setup(uint8_t CmPt) {
  if (CmPt < 1 || CmPt > 4) return -1;
  Port& port = ports[CmPt];
  port = Port{};
  port.folder = pc::kernel_w1_folder(CmPt);
  std::string why;
  if (!is_master_folder(port.folder, why)) {
    say(CmPt, port.folder + " is no kernel w1 bus master: " + why +
                  " (is its driver loaded, w1-gpio, ds2482 or ds2490? ls /sys/bus/w1/devices lists the masters)");
    return -1;
  }
  return CmPt;
}

int16_t MatchROM(int16_t fd, int16_t timeout, _roms* rom_list, int16_t rom) {
  (void)timeout;
  Port& port = port_of(fd);
  std::memcpy(port.rom, rom_of(rom_list, rom), kRomSize);
  port.selected = true;
  port.everyone = false;
  return 0;
}

// The kernel converts inside the read of w1_slave, and waits there for as
// long as the sensor's resolution needs: nothing to send, nothing to wait
// here (-r has no effect on this kind).
int16_t ReadTemperature(int16_t fd, int16_t fail_time, int16_t read_time) {
  (void)fd;
  (void)fail_time;
  (void)read_time;
  return 0;
}

// As above; the result says that the sensor signalled its end after a
// while (one busy poll), since the kernel waits for it: the readings then
// neither add a wait of their own nor take the sensor for one that cannot
// be polled.
int16_t ReadTemperaturePolled(int16_t fd, int16_t fail_time, int16_t bound) {
  (void)fd;
  (void)fail_time;
  (void)bound;
  return 1;
}

// w1_therm's own measure: 1 written to conv_time converts, polls the end
// and keeps what it took and a fifth more, which conv_time then says. It
// counts in the kernel's jiffies (10 ms at 100 Hz), so the time is known
// to that and its fifth. Only an externally powered sensor can be
// measured; kernels before 5.9 cannot measure at all.
constexpr double kKernelMeasureMargin = 1.2;
constexpr double kKernelStepMs = 12;

int16_t ConvertTimed(int16_t fd, int16_t timeout, int16_t bound, ConversionTiming* timing) {
  (void)timeout;
  (void)bound;  // the kernel gives up after 2 s
  *timing = {};
  const Port& port = port_of(fd);
  if (!port.selected) {
    timing->why = "no sensor is selected";
    return kConversionNotTimed;
  }
  const std::string name = selected_name(port);
  int error = 0;
  if (!write_slave_file(port.folder, name, "conv_time", "1\n", error)) {
    timing->why = error == ENOENT ? "this kernel cannot measure a conversion (it has no conv_time)"
                                  : "the kernel's measure failed (it measures only externally powered sensors)";
    return kConversionNotTimed;
  }
  // Its measure is the kernel's conversion time from now on.
  forget_slave(port_of(fd), name);
  const int ms = conversion_of(port_of(fd), name);
  if (ms <= 0) {
    timing->why = "conv_time could not be read back";
    return kConversionNotTimed;
  }
  timing->signalled = true;
  timing->end_ms = ms / kKernelMeasureMargin;
  timing->step_ms = kKernelStepMs;
  return 0;
}

int16_t ReadScratchpad(int16_t fd, int16_t timeout, uint8_t* scpad) {
  (void)timeout;
  Port& port = port_of(fd);
  if (!port.selected) {
    printf("%s", messages::kReadScratchpadFailed);
    say(fd, "no sensor is selected for its scratchpad");
    return -1;
  }
  const std::string name = selected_name(port);
  const int conversion = conversion_of(port, name);
  // A kernel before w1_therm's rework (Linux 5.8) gives a thermometer no
  // ext_power, and converts up to ten times in one read.
  const bool older_kernel = !is_thermometer_folder(port, name);
  const int bound = scratchpad_bound_ms(conversion, older_kernel);
  const ScratchpadAnswer answer = read_scratchpad(port.folder, name, bound);
  if (answer.outcome != ScratchpadRead::kRead || crc8(answer.bytes, kScratchpadSize) != 0) forget_slave(port, name);
  switch (answer.outcome) {
    case ScratchpadRead::kRead:
      // The program believes its own check of the bytes, as on a serial
      // adapter.
      std::memcpy(scpad, answer.bytes, kScratchpadSize);
      return CheckScratchpadCrc(scpad);
    case ScratchpadRead::kCrcFailed:
      std::memcpy(scpad, answer.bytes, kScratchpadSize);
      say(fd, "sensor " + name + ": every read of its scratchpad by the kernel failed the CRC (w1_slave: " +
                  first_line(answer.text).substr(3 * kScratchpadSize + 2) + ")");
      if (CheckScratchpadCrc(scpad) < 0) return -1;
      // The kernel's verdict stands even where the bytes pass here.
      return no_scratchpad();
    case ScratchpadRead::kEmpty:
      say(fd, "sensor " + name +
                  ": w1_slave read empty: the kernel gave up on it (its scratchpad failed the CRC on every try, "
                  "or it did not answer)");
      return no_scratchpad();
    case ScratchpadRead::kGone:
      say(fd, "sensor " + name + " is gone: " + port.folder + " has no folder " + name +
                  " (the kernel removes a device that its searches no longer find)");
      return no_scratchpad();
    case ScratchpadRead::kTimedOut:
      say(fd, "sensor " + name + ": w1_slave gave no answer within " + std::to_string(bound) + " ms (" +
                  std::to_string(older_kernel ? kOlderKernelTries : kCurrentKernelTries) + " tries of a " +
                  std::to_string(conversion) + " ms conversion, as the kernel makes them, and a margin); the reading "
                  "is given up");
      return no_scratchpad();
    case ScratchpadRead::kNotUnderstood:
      if (answer.error != 0) {
        say(fd, "sensor " + name + ": " + port.folder + "/" + name + "/w1_slave cannot be read: " +
                    std::strerror(answer.error));
      } else {
        say(fd, "sensor " + name + ": w1_slave holds no scratchpad: \"" + first_line(answer.text) + "\"");
      }
      return no_scratchpad();
  }
  return no_scratchpad();
}

namespace {

// The slaves the kernel lists now; what a slave no longer listed said is
// forgotten, so that it is asked anew when it comes back.
int16_t listed_slaves(Port& port, std::vector<std::string>& names) {
  int error = 0;
  if (read_slave_names(port.folder, names, error) < 0) return -1;
  for (auto known = port.slaves.begin(); known != port.slaves.end();) {
    if (std::find(names.begin(), names.end(), known->first) == names.end()) {
      known = port.slaves.erase(known);
    } else {
      ++known;
    }
  }
  return 0;
}

}  // namespace

int16_t ReadPowerAll(int16_t fd, int16_t timeout) {
  (void)timeout;
  Port& port = port_of(fd);
  std::vector<std::string> names;
  if (listed_slaves(port, names) < 0) return -1;
  for (const std::string& name : names) {
    if (!is_thermometer_folder(port, name)) continue;
    const int16_t external = ext_power_of(port, name);
    if (external <= 0) return external;
  }
  return 1;
}

// Whether the kernel feeds parasite conversions with a strong pull-up
// depends on its master and its settings, which the sysfs tree does not
// show: a parasite-powered device keeps the conversions one at a time, as
// on a passive adapter.
int16_t StrongPullup(int16_t fd) {
  (void)fd;
  return 0;
}

int16_t ConvertAll(int16_t fd, int16_t timeout, int16_t least, int16_t poll_bound) {
  (void)timeout;
  (void)least;
  (void)poll_bound;
  Port& port = port_of(fd);
  if (port.bulk_unavailable) return -1;
  // The write blocks for the longest conversion of the bus's thermometers.
  std::vector<std::string> names;
  int error = 0;
  int longest = 0;
  if (listed_slaves(port, names) >= 0) {
    for (const std::string& name : names)
      if (is_thermometer_folder(port, name)) longest = std::max(longest, conversion_of(port, name));
  }
  const std::string file = port.folder + "/therm_bulk_read";
  switch (trigger_bulk_conversion(port.folder, longest + kReadMarginMs, error)) {
    case BulkTrigger::kConverted:
      // As for ReadTemperaturePolled: the kernel waited for the end.
      return 1;
    case BulkTrigger::kMissing:
      port.bulk_unavailable = true;
      say(fd, port.folder + " has no therm_bulk_read (of the masters of a DS2482-800, or of several adapters, only one "
                            "has it); " + keyword::kConvertAll + " 1 converts one sensor at a time here");
      return -1;
    case BulkTrigger::kRefused:
      port.bulk_unavailable = true;
      say(fd, "writing " + file + " is refused (" + std::strerror(error) +
                  "; the kernel lets only root write it); " + keyword::kConvertAll + " 1 converts one sensor at a time here");
      return -1;
    case BulkTrigger::kFailed:
      if (!port.bulk_noted) {
        port.bulk_noted = true;
        say(fd, "the conversion of the whole bus through " + file + " failed (" + std::strerror(error) +
                    "); such a sample converts one sensor at a time");
      }
      return -1;
  }
  return -1;
}

int16_t SkipROM(int16_t fd, int16_t timeout) {
  (void)timeout;
  Port& port = port_of(fd);
  port.selected = false;
  port.everyone = true;
  return 0;
}

int16_t ReadROM(int16_t fd, int16_t timeout) {
  (void)timeout;
  const Port& port = port_of(fd);
  std::vector<std::string> names;
  int error = 0;
  uint8_t rom[kRomSize];
  if (read_slave_names(port.folder, names, error) != 1 || read_rom(port.folder, names[0], rom) < 0) {
    printf("%s", messages::kReadRomFailed);
    say(fd, "Read ROM needs a bus with one device, and " + port.folder + "/w1_master_slaves lists " +
                std::to_string(names.size()));
    return -1;
  }
  printf("%s", messages::kRomShown);
  for (int i = 0; i < kRomSize; ++i) printf("%02X", rom[i]);
  printf("\n");
  return 0;
}

int16_t WriteLimits(int16_t fd, int16_t timeout, int16_t tl, int16_t th) {
  (void)timeout;
  const Port& port = port_of(fd);
  int error = 0;
  const std::string limits = std::to_string(static_cast<int8_t>(tl)) + " " + std::to_string(static_cast<int8_t>(th)) + "\n";
  if (!port.selected || !write_slave_file(port.folder, selected_name(port), "alarms", limits, error)) {
    printf("%s", messages::kWriteFailures[0]);
    return -1;
  }
  return 0;
}

namespace {

// Copy Scratchpad and Recall E2: eeprom_cmd, or eeprom before Linux 5.10.
bool eeprom_command(const Port& port, const char* command) {
  if (!port.selected) return false;
  int error = 0;
  const std::string name = selected_name(port);
  if (write_slave_file(port.folder, name, "eeprom_cmd", command, error)) return true;
  return error == ENOENT && write_slave_file(port.folder, name, "eeprom", command, error);
}

}  // namespace

int16_t WriteEE(int16_t fd, int16_t fail_time, int16_t read_time) {
  (void)fail_time;
  (void)read_time;
  if (!eeprom_command(port_of(fd), "save\n")) {
    printf("%s", messages::kWriteLimitsToEepromFailed);
    return -1;
  }
  return 0;
}

// The kernel writes the resolution through the slave's resolution file,
// with the alarms the scratchpad holds; TH and TL given here are those.
int16_t WriteConfig(int16_t fd, int16_t timeout, uint8_t th, uint8_t tl, uint8_t config) {
  (void)timeout;
  (void)th;
  (void)tl;
  Port& port = port_of(fd);
  int error = 0;
  const std::string bits = std::to_string(9 + ((config >> 5) & 0x03)) + "\n";
  // A new resolution is a new conversion time.
  if (port.selected) forget_slave(port, selected_name(port));
  if (!port.selected || !write_slave_file(port.folder, selected_name(port), "resolution", bits, error)) {
    printf("%s", messages::kWriteFailures[3]);
    if (port.selected) {
      say(fd, "writing " + bits.substr(0, bits.size() - 1) + " to " + selected_name(port) + "/resolution failed (" +
                  std::strerror(error) + ")");
    }
    return -1;
  }
  return 0;
}

// The kernel holds the strong pull-up over the copy where its master has
// one.
int16_t CopyScratchpad(int16_t fd, int16_t timeout, bool parasite) {
  (void)timeout;
  (void)parasite;
  if (!eeprom_command(port_of(fd), "save\n")) {
    printf("%s", messages::kCopyScratchpadFailed);
    return -1;
  }
  return 0;
}

int16_t ReadEE(int16_t fd, int16_t timeout) {
  (void)timeout;
  if (!eeprom_command(port_of(fd), "restore\n")) {
    printf("%s", messages::kRecallFailed);
    return -1;
  }
  return 0;
}

int16_t ReadPWR(int16_t fd, int16_t timeout) {
  Port& port = port_of(fd);
  if (port.everyone) {
    const int16_t external = ReadPowerAll(fd, timeout);
    if (external >= 0) return external ? 0x80 : 0;
  } else if (port.selected) {
    const std::string name = selected_name(port);
    // Kernels before 5.8 have no ext_power. The answer only chooses a wait,
    // which the kernel makes itself: a sensor that cannot tell counts as
    // parasite-powered, as a failed query does, without a message.
    if (!is_thermometer_folder(port, name) && slave_exists(port.folder, name)) return 0;
    const int16_t external = ext_power_of(port, name);
    if (external >= 0) return external ? 0x80 : 0;
  }
  printf("%s", messages::kPowerSlotFailed);
  return -1;
}

int16_t SearchFamilies(int16_t fd, int16_t timeout, _roms* rom_list, const uint8_t* keep, int16_t keep_count,
                       int16_t passed_over[kMaxFamilies]) {
  (void)timeout;
  const Port& port = port_of(fd);
  for (int i = 0; i < kMaxFamilies; ++i) passed_over[i] = 0;
  release_list(rom_list);

  std::vector<std::string> names;
  int error = 0;
  if (read_slave_names(port.folder, names, error) < 0) {
    say(fd, port.folder + "/w1_master_slaves cannot be read: " + std::strerror(error));
    return -1;
  }
  if (names.empty()) {
    // As a search of an empty bus on a serial adapter.
    say(fd, "the kernel lists no devices on " + port.folder + " (w1_master_slaves: not found.)");
    return -1;
  }
  // The kernel lists the slaves in the order it first found them; the
  // sensor numbers are those of the program's own search of the bus.
  std::vector<uint8_t> roms;
  for (const std::string& name : names) {
    uint8_t rom[kRomSize];
    if (read_rom(port.folder, name, rom) < 0) {
      say(fd, port.folder + "/" + name + "/id cannot be read; " + name + " is left out");
      continue;
    }
    if (CheckRomCrc(rom) < 0) continue;
    roms.insert(roms.end(), rom, rom + kRomSize);
  }
  sort_in_search_order(roms);

  for (size_t at = 0; at < roms.size(); at += kRomSize)
    if (list_code(&roms[at], rom_list, keep, keep_count, passed_over) < 0) return -1;
  return rom_list->max;
}

}  // namespace quillmar::w1
