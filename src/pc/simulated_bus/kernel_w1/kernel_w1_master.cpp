#include "pc/simulated_bus/kernel_w1/kernel_w1_master.h"

#include <cerrno>
#include <algorithm>
#include <cctype>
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

// The DS28EA00's chain commands, which w1_seq walks.
constexpr uint8_t kChain = 0x99;
constexpr uint8_t kChainOn[] = {0x5A, 0xA5};
constexpr uint8_t kChainDone[] = {0x96, 0x69};
constexpr uint8_t kChainOff[] = {0x3C, 0xC3};
constexpr uint8_t kConditionalReadRom = 0x0F;
constexpr uint8_t kChainConfirmed = 0xAA;

// w1_therm's tries of a select, a conversion and a scratchpad read; the
// w1_slave of kernels before 5.8 tried the whole of it ten times, with a
// conversion time of 750 ms whatever the resolution.
constexpr int kTries = 5;
constexpr int kOlderTries = 10;
constexpr Nanos kOlderConversion = 750 * kMillisecond;
constexpr Nanos kCopyWait = 10 * kMillisecond;
// features bit 1: a byte read every 32 ms until the conversion ends, for
// at most 2 s; bit 0: a power-on or under-powered value is a failure.
constexpr int kCheckResult = 1;
constexpr int kPollCompletion = 2;
constexpr Nanos kPollPeriod = 32 * kMillisecond;
constexpr Nanos kPollLimit = 2000 * kMillisecond;
// A binary attribute's size: one page.
constexpr size_t kPage = 4096;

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
  // The %c is there to catch leftovers: in 28-00000000000g it reads the g, and the count becomes 3
  // instead of 2.
  if (text.size() != 15 || text[2] != '-' ||
      std::sscanf(text.c_str(), "%2x-%12llx%c", &family, &serial, &tail) != 2)
    return false;
  rom[0] = static_cast<uint8_t>(family);
  // The name shows the serial number from its highest byte down, so the lowest eight bits go to
  // rom[1]: 28-0000000000ff gives rom[1] = 0xFF. The CRC is not part of the name and is computed.
  for (int i = 0; i < 6; ++i) rom[1 + i] = static_cast<uint8_t>(serial >> (8 * i));
  rom[7] = model_crc8(rom.data(), 7);
  return true;
}

// The kernel's kstrtoint: an optional sign, digits of `base` (0: a 0x
// prefix for hexadecimal, 0 for octal), at most one line end, nothing else.
bool kernel_int(const std::string& text, int base, int& value) {
  std::string digits = text;
  if (!digits.empty() && digits.back() == '\n') digits.pop_back();
  if (digits.empty() || std::isspace(static_cast<unsigned char>(digits[0]))) return false;
  errno = 0;
  char* end = nullptr;
  const long parsed = std::strtol(digits.c_str(), &end, base);
  if (end == digits.c_str() || *end != '\0' || errno != 0 || parsed < INT32_MIN || parsed > INT32_MAX) return false;
  value = static_cast<int>(parsed);
  return true;
}

}  // namespace

// The inverse of parse_slave_name: ROM bytes 28 01 02 03 04 05 06 become 28-060504030201, and the
// CRC in byte 7 is left out.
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
    // Drops the half-degree bit, then refines with the count bytes; byte 7 is the divisor, hence
    // the test above. With bytes 0, 1, 6 and 7 at 50, 0, 12 and 16, it is 25000, less 250, plus
    // 1000 * 4 / 16, so 25000. With byte 0 at 0xCE and byte 1 at 0xFF the first term is -25000.
    int t = s[1] == 0 ? (static_cast<int>(s[0]) >> 1) * 1000 : 1000 * ((-1 * static_cast<int>(0x100 - s[0])) >> 1);
    t -= 250;
    t += 1000 * (static_cast<int>(s[7]) - static_cast<int>(s[6])) / static_cast<int>(s[7]);
    return t;
  }
  // The cast to signed 16 bits gives negative temperatures: 0xFF5E is -162, which makes -10125.
  // The division cuts toward zero, so one sixteenth gives 62.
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
  // The searches run now, back to back, not at their past moments. With an interval of 10 s and
  // the next one due at 10 s, a call at 35 s counts 25 / 10 + 1 = 3. An interval of 0 counts as
  // one search, without a division by zero.
  if (due > settings_.slave_ttl + 1) due = settings_.slave_ttl + 1;
  for (int64_t i = 0; i < due; ++i) search();
}

std::vector<std::string> KernelW1Master::slave_names() const {
  std::vector<std::string> names;
  for (const SlaveRef& slave : slaves_) names.push_back(slave->name);
  return names;
}

bool KernelW1Master::has_slave(const std::string& slave) const { return find(slave) != nullptr; }

KernelW1Master::SlaveRef KernelW1Master::find(const std::string& slave) const {
  for (const SlaveRef& s : slaves_)
    if (s->name == slave) return s;
  return nullptr;
}

std::vector<KernelW1Master::File> KernelW1Master::master_files() const {
  std::vector<File> files = {
      {"w1_master_name", 0444},       {"w1_master_slaves", 0444},  {"w1_master_slave_count", 0444},
      {"w1_master_max_slave_count", 0664}, {"w1_master_attempts", 0444}, {"w1_master_search", 0664},
      {"w1_master_timeout", 0444},    {"w1_master_timeout_us", 0444}, {"w1_master_pullup", 0664},
      {"w1_master_pointer", 0444},    {"w1_master_add", 0664},     {"w1_master_remove", 0664},
  };
  // w1_therm makes the file once a slave that can take part is attached;
  // before 5.8 it had none.
  bool any_bulk = false;
  for (const SlaveRef& slave : slaves_) any_bulk = any_bulk || bulk_capable(slave->rom[0]);
  if (settings_.bulk_read_file && any_bulk && !settings_.older_kernel) files.push_back({"therm_bulk_read", 0644});
  return files;
}

std::vector<KernelW1Master::File> KernelW1Master::slave_files(const std::string& name) const {
  const SlaveRef slave = find(name);
  if (!slave) return {};
  std::vector<File> files = {{"name", 0444}, {"id", 0444}};
  // A slave that no family driver takes gets the core's raw file.
  if (!slave->thermometer) {
    files.push_back({"rw", 0644});
    return files;
  }
  files.push_back({"w1_slave", 0644});
  if (!settings_.older_kernel) {
    files.insert(files.end(), {{"temperature", 0444}, {"ext_power", 0444}, {"alarms", 0644}, {"conv_time", 0644},
                               {"features", 0644}, {"eeprom_cmd", 0200}});
    if (slave->rom[0] != kDs18s20) files.push_back({"resolution", 0644});
  }
  if (slave->rom[0] == kDs28ea00) files.push_back({"w1_seq", 0444});
  return files;
}

bool KernelW1Master::refuses_writing(const std::string& file) const {
  return file == "therm_bulk_read" && settings_.bulk_read_refused;
}

// --- the core: search, attach, detach ---------------------------------------

void KernelW1Master::search() {
  ++attempts_;
  for (const SlaveRef& slave : slaves_) slave->seen = false;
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
    Slave& slave = *slaves_[i];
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
  for (const SlaveRef& slave : slaves_) {
    if (slave->rom == rom) {
      slave->seen = true;
      slave->ttl = settings_.slave_ttl;
      return;
    }
  }
  attach(rom);
}

void KernelW1Master::attach(const RomCode& rom) {
  auto slave = std::make_shared<Slave>(
      Slave{rom, kernel_slave_name(rom), settings_.slave_ttl, true, thermometer_family(rom[0]), false, 12, 0, 0, false, {}});
  // w1_therm since 5.8 learns the power supply and the resolution once,
  // when the slave comes; older kernels asked for nothing.
  if (slave->thermometer && !settings_.older_kernel) {
    if (select(*slave)) {
      master_.write_byte(kReadPowerSupply);
      slave->parasite = !master_.read_bit();
    }
    std::array<uint8_t, 9> bytes{};
    bool crc_ok = false;
    if (rom[0] != kDs18s20 && read_scratchpad(*slave, bytes, crc_ok) && crc_ok)
      slave->resolution = 9 + ((bytes[4] >> 5) & 0x03);
  }
  slaves_.push_back(slave);
}

FileReply KernelW1Master::add_or_remove(const std::string& data, bool add) {
  RomCode rom;
  if (!parse_slave_name(data, rom)) return {EINVAL, {}};
  const std::string name = kernel_slave_name(rom);
  const SlaveRef slave = find(name);
  if (add) {
    if (slave) return {EINVAL, {}};
    attach(rom);
  } else {
    if (!slave) return {EINVAL, {}};
    for (auto it = slaves_.begin(); it != slaves_.end(); ++it) {
      if (*it == slave) {
        slaves_.erase(it);
        break;
      }
    }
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

bool KernelW1Master::read_scratchpad_once(const Slave& slave, std::array<uint8_t, 9>& bytes) {
  if (!select(slave)) return false;
  master_.write_byte(kReadScratchpad);
  for (uint8_t& b : bytes) b = master_.read_byte();
  return true;
}

bool KernelW1Master::read_scratchpad(const Slave& slave, std::array<uint8_t, 9>& bytes, bool& crc_ok) {
  bool answered = false;
  crc_ok = false;
  for (int attempt = 0; attempt < kTries && !crc_ok; ++attempt) {
    if (!read_scratchpad_once(slave, bytes)) continue;
    answered = true;
    crc_ok = model_crc8(bytes.data(), 8) == bytes[8];
  }
  return answered;
}

// TH and TL, and the configuration byte where the family has one.
bool KernelW1Master::write_scratchpad(const Slave& slave, uint8_t th, uint8_t tl, uint8_t config) {
  if (!select(slave)) return false;
  master_.write_byte(kWriteScratchpad);
  master_.write_byte(th);
  master_.write_byte(tl);
  if (slave.rom[0] != kDs18s20) master_.write_byte(config);
  return true;
}

Nanos KernelW1Master::conversion_time(const Slave& slave) const {
  static constexpr Nanos kByResolution[] = {95 * kMillisecond, 190 * kMillisecond, 375 * kMillisecond,
                                            750 * kMillisecond};
  if (settings_.older_kernel) return kOlderConversion;
  if (slave.conv_time > 0) return slave.conv_time;
  if (slave.rom[0] == kDs18s20) return 750 * kMillisecond;
  return kByResolution[slave.resolution - 9];
}

void KernelW1Master::wait(Nanos time, bool bus_held) {
  const Nanos until = now() + time;
  if (bus_held || !released_wait_) {
    master_.wait(time);
    return;
  }
  released_wait_(until);
  master_.catch_up(until);
}

void KernelW1Master::slow_access(const Slave& slave) {
  for (const auto& [rom, time] : settings_.slow_slaves)
    if (rom == slave.rom) master_.wait(time);
}

// A parasite slave's conversion runs under the strong pull-up, which the
// core applies inside the write of Convert T (or, on a master without
// one, sleeps instead) with the bus held; w1_therm then sleeps the
// conversion time once more with the bus released.
bool KernelW1Master::convert(const Slave& slave) {
  for (int attempt = 0; attempt < kTries; ++attempt) {
    if (!select(slave)) continue;
    master_.write_byte(kConvertT);
    const Nanos time = conversion_time(slave);
    if (slave.parasite) {
      wait(time, true);
      wait(time, false);
    } else if (slave.features & kPollCompletion) {
      for (Nanos polled = 0;; polled += kPollPeriod) {
        if (polled >= kPollLimit) return false;
        wait(kPollPeriod, true);
        if (master_.read_byte() == 0xFF) break;
      }
    } else {
      wait(time, true);
    }
    return true;
  }
  return false;
}

bool KernelW1Master::conversion_failed(const Slave& slave, const std::array<uint8_t, 9>& bytes) const {
  const unsigned raw = bytes[0] | (bytes[1] << 8);
  return (slave.features & kCheckResult) && bytes[6] == 0x0C && (raw == 0x0550 || raw == 0x07FF);
}

// The nine bytes just read with the kernel's verdict, then the bytes that
// last passed, and t= of the bytes just read.
std::string KernelW1Master::w1_slave_text(const Slave& slave, const std::array<uint8_t, 9>& bytes, bool crc_ok) const {
  char verdict[32];
  std::snprintf(verdict, sizeof verdict, ": crc=%02x %s\n", model_crc8(bytes.data(), 8), crc_ok ? "YES" : "NO");
  return hex_bytes(bytes) + verdict + hex_bytes(slave.retained) + "t=" +
         std::to_string(kernel_millidegrees(slave.rom[0], bytes)) + "\n";
}

FileReply KernelW1Master::read_w1_slave(const SlaveRef& slave, bool temperature_only, Nanos at) {
  if (settings_.older_kernel) return read_w1_slave_older(slave);
  // A bulk conversion still running: nothing, at once.
  if (slave->bulk_pending && bulk_converting(at)) return {};
  slow_access(*slave);
  master_.wait(settings_.stall);
  const bool bulk = slave->bulk_pending;
  slave->bulk_pending = false;
  if (!bulk && !convert(*slave)) return {};
  std::array<uint8_t, 9> bytes{};
  bool crc_ok = false;
  if (!read_scratchpad(*slave, bytes, crc_ok)) return {};
  if (crc_ok && !bulk && conversion_failed(*slave, bytes)) return {};
  if (crc_ok) slave->retained = bytes;
  if (temperature_only) return {0, crc_ok ? number_line(kernel_millidegrees(slave->rom[0], bytes)) : ""};
  // Current kernels give nothing at all for a scratchpad that never passed.
  if (!crc_ok && !settings_.failed_read_prints_no) return {};
  return {0, w1_slave_text(*slave, bytes, crc_ok)};
}

FileReply KernelW1Master::read_w1_slave_older(const SlaveRef& slave) {
  slow_access(*slave);
  master_.wait(settings_.stall);
  std::array<uint8_t, 9> bytes{};
  bool crc_ok = false;
  uint8_t crc = 0;
  for (int attempt = 0; attempt < kOlderTries && !crc_ok; ++attempt) {
    crc = 0;
    if (!select(*slave)) continue;
    master_.write_byte(kReadPowerSupply);
    const bool external = master_.read_byte() != 0;
    if (!select(*slave)) continue;
    master_.write_byte(kConvertT);
    wait(conversion_time(*slave), !external);
    if (!read_scratchpad_once(*slave, bytes)) continue;
    crc = model_crc8(bytes.data(), 8);
    crc_ok = crc == bytes[8];
  }
  if (crc_ok) slave->retained = bytes;
  char verdict[32];
  std::snprintf(verdict, sizeof verdict, ": crc=%02x %s\n", crc, crc_ok ? "YES" : "NO");
  return {0, hex_bytes(bytes) + verdict + hex_bytes(slave->retained) + "t=" +
                 std::to_string(kernel_millidegrees(slave->rom[0], bytes)) + "\n"};
}

// 0 copies the scratchpad to the EEPROM, 9 to 12 set the resolution.
// Since 5.8 anything else is taken and ignored, as a failed write is.
FileReply KernelW1Master::write_w1_slave(Slave& slave, const std::string& data) {
  int value = 0;
  FileReply reply = {EINVAL, {}};
  if (kernel_int(data, settings_.older_kernel ? 0 : 10, value)) {
    if (value == 0) {
      reply = copy_or_recall(slave, true);
    } else if (value >= 9 && value <= 12 && slave.rom[0] != kDs18s20) {
      reply = write_resolution(slave, value);
    }
  }
  if (reply.error != 0 && !settings_.older_kernel) return {0, data};
  if (reply.error == 0) reply.data = data;
  return reply;
}

FileReply KernelW1Master::read_ext_power(Slave& slave) {
  slow_access(slave);
  if (!select(slave)) return {0, number_line(-ENODEV)};
  master_.write_byte(kReadPowerSupply);
  slave.parasite = !master_.read_bit();
  return {0, slave.parasite ? "0\n" : "1\n"};
}

// A failed read prints the error number.
FileReply KernelW1Master::read_resolution(const Slave& slave) {
  slow_access(slave);
  std::array<uint8_t, 9> bytes{};
  bool crc_ok = false;
  if (!read_scratchpad(slave, bytes, crc_ok) || !crc_ok) return {0, number_line(-EIO)};
  return {0, number_line(9 + ((bytes[4] >> 5) & 0x03))};
}

// w1_therm writes the resolution to the scratchpad with the alarms the
// scratchpad holds; the EEPROM is eeprom_cmd's to write. What the sensor
// then shows is the resolution its conversions are waited for, and a
// conv_time set before is forgotten.
FileReply KernelW1Master::write_resolution(Slave& slave, int bits) {
  slow_access(slave);
  std::array<uint8_t, 9> bytes{};
  bool crc_ok = false;
  if (!read_scratchpad(slave, bytes, crc_ok) || !crc_ok) return {EIO, {}};
  if (!write_scratchpad(slave, bytes[2], bytes[3], static_cast<uint8_t>(((bits - 9) << 5) | 0x1F))) return {EIO, {}};
  if (read_scratchpad(slave, bytes, crc_ok) && crc_ok) slave.resolution = 9 + ((bytes[4] >> 5) & 0x03);
  slave.conv_time = 0;
  return {0, {}};
}

// "TL TH"; a failed read prints "0 0".
FileReply KernelW1Master::read_alarms(const Slave& slave) {
  slow_access(slave);
  std::array<uint8_t, 9> bytes{};
  bool crc_ok = false;
  if (!read_scratchpad(slave, bytes, crc_ok) || !crc_ok) return {0, "0 0\n"};
  return {0, std::to_string(static_cast<int8_t>(bytes[3])) + " " + std::to_string(static_cast<int8_t>(bytes[2])) + "\n"};
}

// Two numbers and a blank between them, in either order, each held to the
// range -55..125: the scratchpad's TL and TH, the configuration kept.
FileReply KernelW1Master::write_alarms(Slave& slave, const std::string& data) {
  const size_t blank = data.find(' ');
  int low = 0, high = 0;
  if (blank == std::string::npos || !kernel_int(data.substr(0, blank), 10, low) ||
      !kernel_int(data.substr(blank + 1), 10, high))
    return {EINVAL, {}};
  if (low > high) std::swap(low, high);
  auto held = [](int degrees) { return static_cast<uint8_t>(static_cast<int8_t>(std::clamp(degrees, -55, 125))); };
  slow_access(slave);
  std::array<uint8_t, 9> bytes{};
  bool crc_ok = false;
  if (!read_scratchpad(slave, bytes, crc_ok) || !crc_ok) return {EIO, {}};
  if (!write_scratchpad(slave, held(high), held(low), bytes[4])) return {EIO, {}};
  return {0, data};
}

// 0: the resolution's time; 1: one polled conversion measured, with a
// fifth more kept (refused for a parasite slave, which cannot be polled);
// more: that many milliseconds.
FileReply KernelW1Master::write_conv_time(Slave& slave, const std::string& data) {
  int value = 0;
  if (!kernel_int(data, 10, value) || value < 0) return {EINVAL, {}};
  if (value == 1) {
    if (slave.parasite || !select(slave)) return {EIO, {}};
    master_.write_byte(kConvertT);
    const Nanos start = now();
    while (master_.read_byte() != 0xFF) {
      if (now() - start > kPollLimit) return {EIO, {}};
    }
    slave.conv_time = (now() - start) * 12 / 10 / kMillisecond * kMillisecond;
  } else {
    slave.conv_time = value * kMillisecond;
  }
  return {0, data};
}

// Bits 0 and 1 only; polling cannot end a parasite slave's conversion,
// so its bit 1 is dropped.
FileReply KernelW1Master::write_features(Slave& slave, const std::string& data) {
  int value = 0;
  if (!kernel_int(data, 10, value) || (value & (kCheckResult | kPollCompletion)) != value) return {EINVAL, {}};
  if (slave.parasite) value &= ~kPollCompletion;
  slave.features = value;
  return {0, data};
}

FileReply KernelW1Master::copy_or_recall(Slave& slave, bool copy) {
  slow_access(slave);
  if (!select(slave)) return {EIO, {}};
  master_.write_byte(copy ? kCopyScratchpad : kRecallE2);
  master_.wait(kCopyWait);
  // A recall may bring back another resolution than the one written.
  std::array<uint8_t, 9> bytes{};
  bool crc_ok = false;
  if (slave.rom[0] != kDs18s20 && read_scratchpad(slave, bytes, crc_ok) && crc_ok)
    slave.resolution = 9 + ((bytes[4] >> 5) & 0x03);
  return {0, {}};
}

// The core's raw file: the slave selected, then as many bytes read or
// written as the reader asks for, up to a page.
FileReply KernelW1Master::read_rw(const Slave& slave, size_t size) {
  slow_access(slave);
  select(slave);
  std::string bytes;
  for (size_t i = 0; i < std::min(size, kPage); ++i) bytes += static_cast<char>(master_.read_byte());
  return {0, bytes};
}

FileReply KernelW1Master::write_rw(const Slave& slave, const std::string& data) {
  slow_access(slave);
  select(slave);
  for (char c : data) master_.write_byte(static_cast<uint8_t>(c));
  return {0, data};
}

// The slave's place on a chain of DS28EA00s: every device put in chain
// mode, then each in turn read by Conditional Read ROM and told it is
// done, until none answers (a family of FF), then chain mode left.
FileReply KernelW1Master::read_w1_seq(const Slave& slave) {
  slow_access(slave);
  auto chain = [this](const uint8_t (&command)[2]) {
    master_.write_byte(kChain);
    master_.write_byte(command[0]);
    master_.write_byte(command[1]);
    return master_.read_byte() == kChainConfirmed;
  };
  if (!master_.reset()) return {EIO, {}};
  master_.write_byte(kSkipRom);
  if (!chain(kChainOn)) return {EIO, {}};
  int place = 0;
  for (int i = 0; i <= 64; ++i) {
    if (!master_.reset()) return {EIO, {}};
    master_.write_byte(kConditionalReadRom);
    RomCode rom;
    for (uint8_t& b : rom) b = master_.read_byte();
    if (rom[0] == 0xFF) break;
    if (rom == slave.rom) place = i;
    if (!chain(kChainDone)) return {EIO, {}};
  }
  if (!master_.reset()) return {EIO, {}};
  master_.write_byte(kSkipRom);
  if (!chain(kChainOff)) return {EIO, {}};
  return {0, number_line(place)};
}

// The writer waits for the longest conversion; a parasite slave's strong
// pull-up holds the bus meanwhile, otherwise other readers may use it and
// find the conversion in progress.
FileReply KernelW1Master::trigger_bulk_read() {
  Nanos longest = 0;
  bool parasite = false;
  for (const SlaveRef& slave : slaves_) {
    if (!bulk_capable(slave->rom[0])) continue;
    longest = std::max(longest, conversion_time(*slave));
    parasite = parasite || slave->parasite;
  }
  if (!master_.reset()) return {ENODEV, {}};
  master_.write_byte(kSkipRom);
  master_.write_byte(kConvertT);
  for (const SlaveRef& slave : slaves_) slave->bulk_pending = bulk_capable(slave->rom[0]);
  bulk_ends_ = now() + longest;
  wait(longest, parasite);
  return {0, {}};
}

// --- files ------------------------------------------------------------------------

bool KernelW1Master::answers_without_bus(const std::string& name, const std::string& file, Nanos at) const {
  if (name.empty()) return true;
  const SlaveRef slave = find(name);
  if (!slave) return true;
  if (file == "name" || file == "id" || file == "conv_time" || file == "features") return true;
  return (file == "w1_slave" || file == "temperature") && slave->bulk_pending && bulk_converting(at) &&
         !settings_.older_kernel;
}

FileReply KernelW1Master::read_master_file(const std::string& file, Nanos at) {
  if (at == kNow) at = now();
  if (file == "w1_master_name") return {0, name() + "\n"};
  if (file == "w1_master_slaves") {
    if (slaves_.empty()) return {0, "not found.\n"};
    std::string text;
    for (const SlaveRef& slave : slaves_) text += slave->name + "\n";
    return {0, text};
  }
  if (file == "w1_master_slave_count") return {0, number_line(static_cast<long long>(slaves_.size()))};
  if (file == "w1_master_max_slave_count") return {0, "64\n"};
  if (file == "w1_master_attempts") return {0, number_line(attempts_)};
  if (file == "w1_master_search") return {0, "-1\n"};
  if (file == "w1_master_timeout") return {0, number_line(settings_.search_interval / kSecond)};
  if (file == "w1_master_timeout_us") return {0, number_line((settings_.search_interval % kSecond) / kMicrosecond)};
  if (file == "w1_master_pullup") return {0, "1\n"};
  // "0x%p" of the master's structure, which the kernel prints hashed.
  if (file == "w1_master_pointer") {
    char pointer[32];
    std::snprintf(pointer, sizeof pointer, "0x%016llx\n", 0x000000005a3c2107ULL + 0x100ULL * number_);
    return {0, pointer};
  }
  if (file == "w1_master_add") return {0, "write device id xx-xxxxxxxxxxxx to add slave\n"};
  if (file == "w1_master_remove") return {0, "write device id xx-xxxxxxxxxxxx to remove slave\n"};
  if (file == "therm_bulk_read" && !settings_.older_kernel) {
    bool pending = false;
    for (const SlaveRef& slave : slaves_) pending = pending || slave->bulk_pending;
    if (pending && bulk_converting(at)) return {0, "-1\n"};
    return {0, pending ? "1\n" : "0\n"};
  }
  return {ENOENT, {}};
}

FileReply KernelW1Master::write_master_file(const std::string& file, const std::string& data) {
  if (file == "therm_bulk_read" && !settings_.older_kernel) {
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

FileReply KernelW1Master::read_slave_file(const std::string& name, const std::string& file, Nanos at, size_t size) {
  if (at == kNow) at = now();
  const SlaveRef slave = find(name);
  if (!slave) return {ENOENT, {}};
  bool served = false;
  for (const File& f : slave_files(name)) served = served || (file == f.name && (f.mode & 0444) != 0);
  if (!served) return {file == "eeprom_cmd" && slave->thermometer ? EACCES : ENOENT, {}};
  if (file == "name") return {0, slave->name + "\n"};
  if (file == "id") return {0, std::string(slave->rom.begin(), slave->rom.end())};
  if (file == "rw") return read_rw(*slave, size);
  if (file == "w1_slave") return read_w1_slave(slave, false, at);
  if (file == "temperature") return read_w1_slave(slave, true, at);
  if (file == "ext_power") return read_ext_power(*slave);
  if (file == "resolution") return read_resolution(*slave);
  if (file == "alarms") return read_alarms(*slave);
  if (file == "conv_time") return {0, number_line(conversion_time(*slave) / kMillisecond)};
  if (file == "features") return {0, number_line(slave->features)};
  if (file == "w1_seq") return read_w1_seq(*slave);
  return {ENOENT, {}};
}

FileReply KernelW1Master::write_slave_file(const std::string& name, const std::string& file, const std::string& data) {
  const SlaveRef slave = find(name);
  if (!slave) return {ENOENT, {}};
  bool writable = false;
  for (const File& f : slave_files(name)) writable = writable || (file == f.name && (f.mode & 0200) != 0);
  if (!writable) return {EINVAL, {}};
  if (file == "rw") return write_rw(*slave, data);
  if (file == "w1_slave") return write_w1_slave(*slave, data);
  if (file == "eeprom_cmd") {
    if (data != "save\n" && data != "restore\n") return {EINVAL, {}};
    FileReply reply = copy_or_recall(*slave, data == "save\n");
    if (reply.error == 0) reply.data = data;
    return reply;
  }
  if (file == "resolution") {
    int bits = 0;
    if (!kernel_int(data, 10, bits) || bits < 9 || bits > 12) return {EINVAL, {}};
    FileReply reply = write_resolution(*slave, bits);
    if (reply.error == 0) reply.data = data;
    return reply;
  }
  if (file == "alarms") return write_alarms(*slave, data);
  if (file == "conv_time") return write_conv_time(*slave, data);
  if (file == "features") return write_features(*slave, data);
  return {EINVAL, {}};
}

}  // namespace quillmar::pc
