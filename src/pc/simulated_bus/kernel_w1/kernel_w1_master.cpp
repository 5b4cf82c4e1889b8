#include "pc/simulated_bus/kernel_w1/kernel_w1_master.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "pc/simulated_bus/devices/model_crc8.h"

namespace quillmar::pc {

namespace {

// The commands the kernel sends; the device models keep their own codes.
constexpr uint8_t kSearchRom = 0xF0;
constexpr uint8_t kMatchRom = 0x55;
constexpr uint8_t kSkipRom = 0xCC;
constexpr uint8_t kConvertT = 0x44;
constexpr uint8_t kReadScratchpad = 0xBE;
constexpr uint8_t kReadPowerSupply = 0xB4;
constexpr uint8_t kCopyScratchpad = 0x48;
constexpr uint8_t kWriteScratchpad = 0x4E;
constexpr uint8_t kRecallE2 = 0xB8;

// w1_therm's tries of a select, a conversion and a scratchpad read.
constexpr int kTries = 5;
constexpr Nanos kCopyWait = 10 * kMillisecond;

constexpr uint8_t kDs18s20 = 0x10;
constexpr uint8_t kDs28ea00 = 0x42;

bool thermometer_family(uint8_t family) {
  return family == kDs18s20 || family == 0x22 || family == 0x28 || family == 0x3B || family == kDs28ea00;
}

// DS28EA00s are left out of a bulk conversion: they chain.
bool bulk_capable(uint8_t family) { return thermometer_family(family) && family != kDs28ea00; }

std::string hex_bytes(const std::array<uint8_t, 9>& bytes) {
  std::string text;
  char byte[4];
  for (uint8_t b : bytes) {
    std::snprintf(byte, sizeof byte, "%02x ", b);
    text += byte;
  }
  return text;
}

std::string number_line(long long value) { return std::to_string(value) + "\n"; }

// "ff-dddddddddddd" with an optional line end, as w1_master_add takes it.
bool parse_slave_name(const std::string& data, RomCode& rom) {
  std::string text = data;
  if (!text.empty() && text.back() == '\n') text.pop_back();
  unsigned family = 0;
  unsigned long long serial = 0;
  char tail = 0;
  if (text.size() != 15 || text[2] != '-' ||
      std::sscanf(text.c_str(), "%2x-%12llx%c", &family, &serial, &tail) != 2)
    return false;
  rom[0] = static_cast<uint8_t>(family);
  for (int i = 0; i < 6; ++i) rom[1 + i] = static_cast<uint8_t>(serial >> (8 * i));
  rom[7] = model_crc8(rom.data(), 7);
  return true;
}

}  // namespace

std::string kernel_slave_name(const RomCode& rom) {
  unsigned long long serial = 0;
  for (int i = 6; i >= 1; --i) serial = (serial << 8) | rom[i];
  char name[32];
  std::snprintf(name, sizeof name, "%02x-%012llx", rom[0], serial);
  return name;
}

int kernel_millidegrees(uint8_t family, const std::array<uint8_t, 9>& s) {
  if (family == kDs18s20) {
    if (s[7] == 0) return 0;
    int t = s[1] == 0 ? (static_cast<int>(s[0]) >> 1) * 1000 : 1000 * ((-1 * static_cast<int>(0x100 - s[0])) >> 1);
    t -= 250;
    t += 1000 * (static_cast<int>(s[7]) - static_cast<int>(s[6])) / static_cast<int>(s[7]);
    return t;
  }
  const int raw = static_cast<int16_t>(static_cast<uint16_t>(s[0] | (s[1] << 8)));
  return raw * 1000 / 16;
}

KernelW1Master::KernelW1Master(Bus& bus, const KernelW1Settings& settings, int number)
    : master_(bus), settings_(settings), number_(number) {
  catch_up(0);
}

std::string KernelW1Master::name() const { return "w1_bus_master" + std::to_string(number_); }

void KernelW1Master::catch_up(Nanos t) {
  master_.catch_up(t);
  if (now() < next_search_) return;
  // The searches that came due meanwhile; past a device's lifetime more
  // would change nothing.
  int64_t due = settings_.search_interval > 0 ? (now() - next_search_) / settings_.search_interval + 1 : 1;
  if (due > settings_.slave_ttl + 1) due = settings_.slave_ttl + 1;
  for (int64_t i = 0; i < due; ++i) search();
}

std::vector<std::string> KernelW1Master::slave_names() const {
  std::vector<std::string> names;
  for (const Slave& slave : slaves_) names.push_back(slave.name);
  return names;
}

bool KernelW1Master::has_slave(const std::string& slave) const { return find(slave) != nullptr; }

KernelW1Master::Slave* KernelW1Master::find(const std::string& slave) {
  for (Slave& s : slaves_)
    if (s.name == slave) return &s;
  return nullptr;
}

const KernelW1Master::Slave* KernelW1Master::find(const std::string& slave) const {
  for (const Slave& s : slaves_)
    if (s.name == slave) return &s;
  return nullptr;
}

std::vector<KernelW1Master::File> KernelW1Master::master_files() const {
  std::vector<File> files = {
      {"w1_master_name", 0444},       {"w1_master_slaves", 0444},  {"w1_master_slave_count", 0444},
      {"w1_master_max_slave_count", 0664}, {"w1_master_attempts", 0444}, {"w1_master_search", 0664},
      {"w1_master_timeout", 0444},    {"w1_master_timeout_us", 0444}, {"w1_master_pullup", 0664},
      {"w1_master_add", 0664},        {"w1_master_remove", 0664},
  };
  // w1_therm makes the file once a slave that can take part is attached.
  bool any_bulk = false;
  for (const Slave& slave : slaves_) any_bulk = any_bulk || bulk_capable(slave.rom[0]);
  if (settings_.bulk_read_file && any_bulk) files.push_back({"therm_bulk_read", 0644});
  return files;
}

std::vector<KernelW1Master::File> KernelW1Master::slave_files(const std::string& name) const {
  const Slave* slave = find(name);
  if (!slave) return {};
  std::vector<File> files = {{"name", 0444}, {"id", 0444}};
  if (!slave->thermometer) return files;
  files.insert(files.end(), {{"w1_slave", 0644}, {"temperature", 0444}, {"ext_power", 0444}, {"alarms", 0644},
                             {"conv_time", 0644}, {"features", 0644}, {"eeprom_cmd", 0200}});
  if (slave->rom[0] != kDs18s20) files.push_back({"resolution", 0644});
  return files;
}

bool KernelW1Master::refuses_writing(const std::string& file) const {
  return file == "therm_bulk_read" && settings_.bulk_read_refused;
}

// --- the core: search, attach, detach ---------------------------------------

void KernelW1Master::search() {
  ++attempts_;
  for (Slave& slave : slaves_) slave.seen = false;
  // The core's walk of the tree: 0 branches first, each pass one device.
  uint64_t last_rom = 0;
  int branch_at = 64;
  for (int pass = 0; pass < 256; ++pass) {
    if (!master_.reset()) break;
    master_.write_byte(kSearchRom);
    uint64_t rom_bits = 0;
    int last_zero = -1;
    bool lost = false;
    for (int i = 0; i < 64; ++i) {
      const bool bit = master_.read_bit();
      const bool complement = master_.read_bit();
      if (bit && complement) {
        lost = true;
        break;
      }
      bool direction;
      if (bit != complement) {
        direction = bit;
      } else {
        direction = i == branch_at ? true : i > branch_at ? false : ((last_rom >> i) & 1) != 0;
        if (!direction) last_zero = i;
      }
      master_.write_bit(direction);
      if (direction) rom_bits |= uint64_t{1} << i;
    }
    if (lost) break;
    RomCode rom;
    for (int i = 0; i < 8; ++i) rom[i] = static_cast<uint8_t>(rom_bits >> (8 * i));
    found(rom);
    branch_at = last_zero;
    last_rom = rom_bits;
    if (branch_at < 0) break;
  }
  for (size_t i = 0; i < slaves_.size();) {
    Slave& slave = slaves_[i];
    if (!slave.seen && --slave.ttl <= 0) {
      slaves_.erase(slaves_.begin() + static_cast<long>(i));
    } else {
      ++i;
    }
  }
  next_search_ = now() + settings_.search_interval;
}

void KernelW1Master::found(const RomCode& rom) {
  // Only a code with a valid CRC and not all zero is attached.
  bool zero = true;
  for (uint8_t b : rom) zero = zero && b == 0;
  if (zero || model_crc8(rom.data(), rom.size()) != 0) return;
  for (Slave& slave : slaves_) {
    if (slave.rom == rom) {
      slave.seen = true;
      slave.ttl = settings_.slave_ttl;
      return;
    }
  }
  attach(rom);
}

void KernelW1Master::attach(const RomCode& rom) {
  Slave slave{rom, kernel_slave_name(rom), settings_.slave_ttl, true, thermometer_family(rom[0]), 12, false, {}};
  // w1_therm learns the resolution once, when the slave comes.
  if (slave.thermometer && rom[0] != kDs18s20) {
    std::array<uint8_t, 9> bytes{};
    bool crc_ok = false;
    if (read_scratchpad(slave, bytes, crc_ok) && crc_ok) slave.resolution = 9 + ((bytes[4] >> 5) & 0x03);
  }
  slaves_.push_back(slave);
}

FileReply KernelW1Master::add_or_remove(const std::string& data, bool add) {
  RomCode rom;
  if (!parse_slave_name(data, rom)) return {EINVAL, {}};
  const std::string name = kernel_slave_name(rom);
  Slave* slave = find(name);
  if (add) {
    if (slave) return {EINVAL, {}};
    attach(rom);
  } else {
    if (!slave) return {EINVAL, {}};
    slaves_.erase(slaves_.begin() + (slave - slaves_.data()));
  }
  return {0, data};
}

// --- w1_therm -----------------------------------------------------------------

bool KernelW1Master::select(const Slave& slave) {
  if (!master_.reset()) return false;
  master_.write_byte(kMatchRom);
  for (uint8_t b : slave.rom) master_.write_byte(b);
  return true;
}

bool KernelW1Master::read_scratchpad(const Slave& slave, std::array<uint8_t, 9>& bytes, bool& crc_ok) {
  bool answered = false;
  crc_ok = false;
  for (int attempt = 0; attempt < kTries && !crc_ok; ++attempt) {
    if (!select(slave)) continue;
    answered = true;
    master_.write_byte(kReadScratchpad);
    for (uint8_t& b : bytes) b = master_.read_byte();
    crc_ok = model_crc8(bytes.data(), 8) == bytes[8];
  }
  return answered;
}

Nanos KernelW1Master::conversion_time(const Slave& slave) const {
  if (slave.conv_time_override > 0) return slave.conv_time_override;
  static constexpr Nanos kByResolution[] = {95 * kMillisecond, 190 * kMillisecond, 375 * kMillisecond,
                                            750 * kMillisecond};
  if (slave.rom[0] == kDs18s20) return 750 * kMillisecond;
  return kByResolution[slave.resolution - 9];
}

bool KernelW1Master::convert(const Slave& slave) {
  for (int attempt = 0; attempt < kTries; ++attempt) {
    if (!select(slave)) continue;
    master_.write_byte(kConvertT);
    master_.wait(conversion_time(slave));
    return true;
  }
  return false;
}

FileReply KernelW1Master::read_w1_slave(Slave& slave, bool temperature_only) {
  master_.wait(settings_.stall);
  const bool bulk = slave.bulk_pending;
  slave.bulk_pending = false;
  if (!bulk && !convert(slave)) return {};
  std::array<uint8_t, 9> bytes{};
  bool crc_ok = false;
  if (!read_scratchpad(slave, bytes, crc_ok)) return {};
  if (crc_ok) slave.retained = bytes;
  if (temperature_only) return {0, crc_ok ? number_line(kernel_millidegrees(slave.rom[0], bytes)) : ""};
  // Current kernels give nothing at all for a scratchpad that never passed.
  if (!crc_ok && !settings_.failed_read_prints_no) return {};
  char verdict[32];
  std::snprintf(verdict, sizeof verdict, ": crc=%02x %s\n", model_crc8(bytes.data(), 8), crc_ok ? "YES" : "NO");
  std::string text = hex_bytes(bytes) + verdict;
  text += hex_bytes(slave.retained) + "t=" + std::to_string(kernel_millidegrees(slave.rom[0], slave.retained)) + "\n";
  return {0, text};
}

FileReply KernelW1Master::read_ext_power(const Slave& slave) {
  if (!select(slave)) return {0, number_line(-ENODEV)};
  master_.write_byte(kReadPowerSupply);
  return {0, master_.read_bit() ? "1\n" : "0\n"};
}

// w1_therm's conv_time: 0 measures the conversion of an externally
// powered sensor (Convert T, then a byte of read slots every poll period
// of 32 ms until one is not all zeros) and keeps what it took; another
// number of ms is kept as it is. Either then is the wait of its reads.
FileReply KernelW1Master::write_conv_time(Slave& slave, const std::string& data) {
  if (data.size() < 2 || data.back() != '\n' || data[0] < '0' || data[0] > '9') return {EINVAL, {}};
  const long ms = std::atol(data.c_str());
  if (ms != 0) {
    slave.conv_time_override = ms * kMillisecond;
    return {0, data};
  }
  if (!select(slave)) return {EIO, {}};
  master_.write_byte(kReadPowerSupply);
  if (!master_.read_bit()) return {EINVAL, {}};
  if (!select(slave)) return {EIO, {}};
  master_.write_byte(kConvertT);
  constexpr Nanos kPollPeriod = 32 * kMillisecond;
  constexpr int kPolls = 2000 / 32;  // w1_therm gives up after 2 s
  for (int poll = 1; poll <= kPolls; ++poll) {
    master_.wait(kPollPeriod);
    if (master_.read_byte() != 0) {
      slave.conv_time_override = poll * kPollPeriod;
      return {0, data};
    }
  }
  return {EIO, {}};
}

FileReply KernelW1Master::read_resolution(const Slave& slave) {
  std::array<uint8_t, 9> bytes{};
  bool crc_ok = false;
  if (!read_scratchpad(slave, bytes, crc_ok) || !crc_ok) return {EIO, {}};
  return {0, number_line(9 + ((bytes[4] >> 5) & 0x03))};
}

// w1_therm takes 9 to 12 and writes it to the scratchpad with the alarms
// the scratchpad holds; the EEPROM is eeprom_cmd's to write. What the
// sensor then shows is the resolution its conversions are waited for.
FileReply KernelW1Master::write_resolution(Slave& slave, const std::string& data) {
  if (data.size() < 2 || data.back() != '\n' || data[0] < '0' || data[0] > '9') return {EINVAL, {}};
  const int bits = std::atoi(data.c_str());
  if (bits < 9 || bits > 12) return {EINVAL, {}};
  std::array<uint8_t, 9> bytes{};
  bool crc_ok = false;
  if (!read_scratchpad(slave, bytes, crc_ok) || !crc_ok || !select(slave)) return {EIO, {}};
  master_.write_byte(kWriteScratchpad);
  master_.write_byte(bytes[2]);
  master_.write_byte(bytes[3]);
  master_.write_byte(static_cast<uint8_t>(((bits - 9) << 5) | 0x1F));
  if (read_scratchpad(slave, bytes, crc_ok) && crc_ok) slave.resolution = 9 + ((bytes[4] >> 5) & 0x03);
  return {0, data};
}

FileReply KernelW1Master::read_alarms(const Slave& slave) {
  std::array<uint8_t, 9> bytes{};
  bool crc_ok = false;
  if (!read_scratchpad(slave, bytes, crc_ok) || !crc_ok) return {EIO, {}};
  return {0, std::to_string(static_cast<int8_t>(bytes[3])) + " " + std::to_string(static_cast<int8_t>(bytes[2])) + "\n"};
}

FileReply KernelW1Master::trigger_bulk_read() {
  Nanos longest = 0;
  for (const Slave& slave : slaves_)
    if (bulk_capable(slave.rom[0]) && conversion_time(slave) > longest) longest = conversion_time(slave);
  if (!master_.reset()) return {ENODEV, {}};
  master_.write_byte(kSkipRom);
  master_.write_byte(kConvertT);
  master_.wait(longest);
  for (Slave& slave : slaves_) slave.bulk_pending = bulk_capable(slave.rom[0]);
  return {0, {}};
}

// --- files ------------------------------------------------------------------------

FileReply KernelW1Master::read_master_file(const std::string& file) {
  if (file == "w1_master_name") return {0, name() + "\n"};
  if (file == "w1_master_slaves") {
    if (slaves_.empty()) return {0, "not found.\n"};
    std::string text;
    for (const Slave& slave : slaves_) text += slave.name + "\n";
    return {0, text};
  }
  if (file == "w1_master_slave_count") return {0, number_line(static_cast<long long>(slaves_.size()))};
  if (file == "w1_master_max_slave_count") return {0, "64\n"};
  if (file == "w1_master_attempts") return {0, number_line(attempts_)};
  if (file == "w1_master_search") return {0, "-1\n"};
  if (file == "w1_master_timeout") return {0, number_line(settings_.search_interval / kSecond)};
  if (file == "w1_master_timeout_us") return {0, number_line((settings_.search_interval % kSecond) / kMicrosecond)};
  if (file == "w1_master_pullup") return {0, "1\n"};
  if (file == "w1_master_add") return {0, "write device id xx-xxxxxxxxxxxx to add slave\n"};
  if (file == "w1_master_remove") return {0, "write device id xx-xxxxxxxxxxxx to remove slave\n"};
  if (file == "therm_bulk_read") {
    for (const Slave& slave : slaves_)
      if (slave.bulk_pending) return {0, "1\n"};
    return {0, "0\n"};
  }
  return {ENOENT, {}};
}

FileReply KernelW1Master::write_master_file(const std::string& file, const std::string& data) {
  if (file == "therm_bulk_read") {
    if (settings_.bulk_read_refused) return {EACCES, {}};
    // Only the exact text with its line end triggers; anything else is
    // taken and ignored.
    if (data != "trigger\n") return {0, data};
    FileReply reply = trigger_bulk_read();
    if (reply.error == 0) reply.data = data;
    return reply;
  }
  if (file == "w1_master_search") {
    char* end = nullptr;
    const long value = std::strtol(data.c_str(), &end, 0);
    if (end == data.c_str()) return {EINVAL, {}};
    if (value != 0) search();
    return {0, data};
  }
  if (file == "w1_master_add") return add_or_remove(data, true);
  if (file == "w1_master_remove") return add_or_remove(data, false);
  if (file == "w1_master_max_slave_count" || file == "w1_master_pullup") return {0, data};
  return {EACCES, {}};
}

FileReply KernelW1Master::read_slave_file(const std::string& name, const std::string& file) {
  Slave* slave = find(name);
  if (!slave) return {ENOENT, {}};
  if (file == "name") return {0, slave->name + "\n"};
  if (file == "id") return {0, std::string(slave->rom.begin(), slave->rom.end())};
  if (!slave->thermometer) return {ENOENT, {}};
  if (file == "w1_slave") return read_w1_slave(*slave, false);
  if (file == "temperature") return read_w1_slave(*slave, true);
  if (file == "ext_power") return read_ext_power(*slave);
  if (file == "resolution" && slave->rom[0] != kDs18s20) return read_resolution(*slave);
  if (file == "alarms") return read_alarms(*slave);
  if (file == "conv_time") return {0, number_line(conversion_time(*slave) / kMillisecond)};
  if (file == "features") return {0, "0\n"};
  if (file == "eeprom_cmd") return {EACCES, {}};
  return {ENOENT, {}};
}

FileReply KernelW1Master::write_slave_file(const std::string& name, const std::string& file, const std::string& data) {
  Slave* slave = find(name);
  if (!slave) return {ENOENT, {}};
  if (file == "eeprom_cmd" && slave->thermometer) {
    if (data != "save\n" && data != "restore\n") return {EINVAL, {}};
    if (!select(*slave)) return {EIO, {}};
    master_.write_byte(data == "save\n" ? kCopyScratchpad : kRecallE2);
    master_.wait(kCopyWait);
    // A recall may bring back another resolution than the one written.
    std::array<uint8_t, 9> bytes{};
    bool crc_ok = false;
    if (slave->rom[0] != kDs18s20 && read_scratchpad(*slave, bytes, crc_ok) && crc_ok)
      slave->resolution = 9 + ((bytes[4] >> 5) & 0x03);
    return {0, data};
  }
  if (file == "resolution" && slave->thermometer && slave->rom[0] != kDs18s20) return write_resolution(*slave, data);
  if (file == "conv_time" && slave->thermometer) return write_conv_time(*slave, data);
  if (file == "features" && slave->thermometer) return {0, data};
  return {EINVAL, {}};
}

}  // namespace quillmar::pc
