/*
 * Turns the text that describes a simulated bus into a BusFile: the bus with its devices and
 * faults, the UART and adapter in front of it, scheduled signals and the kernel w1 settings.
 * load_bus_file() reads the whole file and hands it to parse_bus_text(), which splits it into
 * lines and words and gives each line to one Parser. The Parser writes straight into the caller's
 * BusFile and remembers the last device, so a line about a device applies to the nearest `device`
 * line above it. A bad line throws a Fault, which ends the parse and becomes an error text with
 * file and line.
 */
#include "pc/simulated_bus/bus_file.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sstream>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "pc/simulated_bus/devices/ds1820_device.h"
#include "pc/simulated_bus/devices/ds18b20_device.h"
#include "pc/simulated_bus/devices/ds28ea00_device.h"
#include "pc/simulated_bus/devices/rom_only_device.h"

namespace quillmar::pc {

namespace {

// Carries only the words of the complaint. The helpers that throw it know neither file nor line;
// parse_bus_text() catches it and puts both in front, so it never leaves this file.
class Fault {
 public:
  explicit Fault(std::string what) : what_(std::move(what)) {}
  const std::string& what() const { return what_; }

 private:
  std::string what_;
};

std::vector<std::string> tokens_of(const std::string& line) {
  std::vector<std::string> tokens;
  // A '#' ends the line wherever it stands, even inside a word. Without one, find() gives npos and
  // substr() keeps the whole line; a line of blanks or comment alone yields no tokens.
  std::istringstream in(line.substr(0, line.find('#')));
  std::string token;
  while (in >> token) tokens.push_back(token);
  return tokens;
}

uint8_t hex_byte(const std::string& token) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // Exactly two digits, in either case: 'A5' gives 10 * 16 + 5 = 165, while '5' and '0xA5' are
  // refused. The -1 from digit() marks a character that is no hex digit.
  if (token.size() != 2 || digit(token[0]) < 0 || digit(token[1]) < 0)
    throw Fault("'" + token + "' is not a byte of two hex digits");
  return static_cast<uint8_t>(digit(token[0]) * 16 + digit(token[1]));
}

double decimal(const std::string& token, const char* what) {
  // strtod() sets errno on a range error but does not clear it on success, so a value left by an
  // earlier call would look like a failure of this one.
  errno = 0;
  char* end = nullptr;
  const double value = std::strtod(token.c_str(), &end);
  // The end pointer must reach the terminator, so '21.5C' is refused rather than read as 21.5.
  // isfinite() turns away the infinities and NaNs that strtod() itself accepts.
  if (token.empty() || *end != '\0' || errno != 0 || !std::isfinite(value) ||
      std::strchr("+-.0123456789", token[0]) == nullptr)
    throw Fault("'" + token + "' is not " + what);
  return value;
}

int64_t integer(const std::string& token, const char* what) {
  errno = 0;
  char* end = nullptr;
  // Base 10 is given outright, so '010' is ten and not octal eight, and '0x10' stops at the x and
  // is refused.
  const long long value = std::strtoll(token.c_str(), &end, 10);
  if (token.empty() || *end != '\0' || errno != 0 || std::strchr("+-0123456789", token[0]) == nullptr)
    throw Fault("'" + token + "' is not " + what);
  return value;
}

// "A..B" or "A..": the two ends as text, the second empty when open.
void split_range(const std::string& token, std::string& first, std::string& last) {
  // Splits at the first pair of dots, which leaves single decimal points alone: '1.5..2.5' gives
  // '1.5' and '2.5', and '3..' gives '3' and an empty end. '..7' is refused, because the start
  // cannot be left open.
  const size_t dots = token.find("..");
  if (dots == std::string::npos || dots == 0) throw Fault("'" + token + "' is not a range FROM..TO or FROM..");
  first = token.substr(0, dots);
  last = token.substr(dots + 2);
}

// Parses a window at tokens[at], [at + 1]; returns the tokens used.
FaultWindow window_at(const std::vector<std::string>& tokens, size_t at) {
  // The window has to be the last two words of its line. The three cases inside only choose the
  // message: nothing there, words left over, or a kind without its range. Past this test
  // tokens[at] and tokens[at + 1] both exist.
  if (at + 2 != tokens.size()) {
    if (at >= tokens.size()) throw Fault("a window 'resets FROM..TO' or 'time FROM..TO' is missing");
    if (at + 2 < tokens.size()) throw Fault("unexpected '" + tokens[at + 2] + "'");
    throw Fault("'" + tokens[at] + "' needs a range FROM..TO or FROM..");
  }
  std::string first, last;
  split_range(tokens[at + 1], first, last);
  if (tokens[at] == "resets") {
    const int64_t from = integer(first, "a reset number");
    const int64_t to = last.empty() ? FaultWindow::kOpenEnd : integer(last, "a reset number");
    // Equal ends are allowed, so '3..3' is a valid range of resets; '5..3' is not.
    if (from < 0 || to < from) throw Fault("reset range '" + tokens[at + 1] + "' is empty or negative");
    return FaultWindow::resets(from, to);
  }
  if (tokens[at] == "time") {
    const double from = decimal(first, "a time in seconds");
    // The -1 only marks an open end. The order test below skips it, and the window gets kOpenEnd
    // instead.
    const double to = last.empty() ? -1 : decimal(last, "a time in seconds");
    // Unlike reset numbers, equal times are refused as an empty window. The bound of 1e9 s is 1e18
    // ns; even on top of the latest start, about 7.26e18 ns, that stays below the 9.22e18 that a
    // signed 64-bit count can hold.
    if (from < 0 || (!last.empty() && to <= from) || from > 1e9 || to > 1e9)
      throw Fault("time range '" + tokens[at + 1] + "' is empty, negative or too far");
    return FaultWindow::time(static_cast<Nanos>(std::llround(from * kSecond)),
                             last.empty() ? FaultWindow::kOpenEnd : static_cast<Nanos>(std::llround(to * kSecond)));
  }
  throw Fault("'" + tokens[at] + "' is neither 'resets' nor 'time'");
}

void expect_count(const std::vector<std::string>& tokens, size_t count, const char* usage) {
  if (tokens.size() != count) throw Fault(std::string("expected '") + usage + "'");
}

// Virtual time counts nanoseconds in 64 bits: the machine starts between
// 1970 and 2200.
constexpr int64_t kLatestStart = 7258118400;  // 2200-01-01 00:00:00 UTC

// Takes either '@SECONDS', which means the same instant on every host, or a date and a time as two
// words, which are read in the host's own time zone. Both forms end in the same range of seconds
// since 1970.
int64_t start_time(const std::vector<std::string>& tokens) {
  if (tokens.size() == 2 && !tokens[1].empty() && tokens[1][0] == '@') {
    const int64_t seconds = integer(tokens[1].substr(1), "seconds since 1970");
    if (seconds < 0 || seconds > kLatestStart) throw Fault("the start must lie from 1970 to 2199");
    return seconds;
  }
  if (tokens.size() != 3) throw Fault("expected 'start YYYY-MM-DD HH:MM:SS' or 'start @SECONDS'");
  std::tm local{};
  char tail = 0;
  // The %c at the end of each format is there to fail: a clean word converts three fields and
  // stops, while '2024-01-05x' converts a fourth into `tail` and is refused. Fewer than three
  // means a field is missing or malformed.
  if (std::sscanf(tokens[1].c_str(), "%4d-%2d-%2d%c", &local.tm_year, &local.tm_mon, &local.tm_mday, &tail) != 3 ||
      std::sscanf(tokens[2].c_str(), "%2d:%2d:%2d%c", &local.tm_hour, &local.tm_min, &local.tm_sec, &tail) != 3)
    throw Fault("expected 'start YYYY-MM-DD HH:MM:SS' or 'start @SECONDS'");
  // mktime() rewrites its argument into a valid date instead of refusing a wrong one: 30 February
  // 2023 comes back as 2 March. The copy keeps what was typed, with the full year and months from
  // 1, so that the comparison below can catch such dates, and also hours that a change to summer
  // time skips.
  const std::tm wanted = local;
  local.tm_year -= 1900;
  local.tm_mon -= 1;
  // A negative value lets mktime() find out whether summer time applies on that date.
  local.tm_isdst = -1;
  const std::time_t t = std::mktime(&local);
  if (t == static_cast<std::time_t>(-1) || local.tm_year + 1900 != wanted.tm_year || local.tm_mon + 1 != wanted.tm_mon ||
      local.tm_mday != wanted.tm_mday || local.tm_hour != wanted.tm_hour || local.tm_min != wanted.tm_min ||
      local.tm_sec != wanted.tm_sec)
    throw Fault("'" + tokens[1] + " " + tokens[2] + "' is not a local time");
  if (t < 0 || t > kLatestStart) throw Fault("the start must lie from 1970 to 2199");
  return static_cast<int64_t>(t);
}

// "signal NAME at SECONDS": the signals a user stops or reloads a long run
// with, and SIGSTOP, which holds the run still for a test to change its
// files meanwhile.
ScheduledSignal signal_line(const std::vector<std::string>& tokens) {
  static const struct {
    const char* name;
    int number;
  } kSignals[] = {{"TERM", SIGTERM}, {"INT", SIGINT}, {"HUP", SIGHUP}, {"STOP", SIGSTOP}};
  if (tokens.size() != 4 || tokens[2] != "at") throw Fault("expected 'signal TERM|INT|HUP|STOP at SECONDS'");
  const double seconds = decimal(tokens[3], "a time in seconds");
  if (seconds < 0 || seconds > 1e9) throw Fault("a signal's time must lie from 0 to 1e9 seconds");
  for (const auto& known : kSignals) {
    if (tokens[1] == known.name) return {static_cast<Nanos>(std::llround(seconds * kSecond)), known.number};
  }
  throw Fault("'" + tokens[1] + "' is none of 'TERM', 'INT', 'HUP' and 'STOP'");
}

// Holds what has to be remembered between lines: the last device under each type it can be treated
// as, and which lines have already been given. It fills the caller's BusFile by reference, so that
// object must outlive it.
class Parser {
 public:
  explicit Parser(BusFile& out) : out_(out) { out_.bus = std::make_unique<Bus>(); }

  // Takes one line's words, of which there must be at least one; the caller skips empty lines. The
  // first word picks the branch, and each branch checks its own arguments, mostly before it
  // changes anything.
  void line(const std::vector<std::string>& t) {
    const std::string& keyword = t[0];
    Bus& bus = *out_.bus;
    if (keyword == "start") {
      if (out_.start_epoch_seconds) throw Fault("'start' given twice");
      out_.start_epoch_seconds = start_time(t);
    } else if (keyword == "uart") {
      uart(t);
    } else if (keyword == "signal") {
      out_.signals.push_back(signal_line(t));
    } else if (keyword == "adapter") {
      adapter(t);
    } else if (keyword == "device") {
      device(t);
    } else if (keyword == "unplugged") {
      bus.faults().unplugged.add(window_at(t, 1));
    } else if (keyword == "unpowered") {
      bus.faults().unpowered.add(window_at(t, 1));
    } else if (keyword == "short") {
      bus.faults().shorted.add(window_at(t, 1));
    } else if (keyword == "noise") {
      noise(t);
    } else if (keyword == "w1") {
      kernel_w1(t);
    } else if (keyword == "absent") {
      last_device(keyword).absent().add(window_at(t, 1));
    } else if (keyword == "holds-slots-low") {
      // The keyword alone stands for the whole run; with a window after it, only for that window.
      // Since windows are added, several lines for one device accumulate.
      last_device(keyword).holds_slots_low().add(t.size() == 1 ? FaultWindow::always() : window_at(t, 1));
    } else if (keyword == "bad-crc") {
      thermometer(keyword).bad_crc().add(t.size() == 1 ? FaultWindow::always() : window_at(t, 1));
    } else if (keyword == "temperature") {
      temperature(t);
    } else if (keyword == "power") {
      expect_count(t, 2, "power external|parasite");
      if (t[1] == "external")
        thermometer(keyword).set_power(PowerSupply::kExternal);
      else if (t[1] == "parasite")
        thermometer(keyword).set_power(PowerSupply::kParasite);
      else
        throw Fault("'" + t[1] + "' is neither 'external' nor 'parasite'");
    } else if (keyword == "eeprom") {
      expect_count(t, 3, "eeprom TH TL");
      const int64_t th = integer(t[1], "a whole number of degrees");
      const int64_t tl = integer(t[2], "a whole number of degrees");
      if (th < -128 || th > 127 || tl < -128 || tl > 127) throw Fault("TH and TL must lie from -128 to 127");
      // DS18B20 and DS1820 have separate setters, so the pointer that is set decides; with
      // neither, ds1820() throws. The degrees go in as two's complement bytes: -10 becomes 0xF6,
      // and the range check above keeps any value from wrapping.
      if (last_ds18b20_)
        last_ds18b20_->set_eeprom(static_cast<uint8_t>(th), static_cast<uint8_t>(tl));
      else
        ds1820(keyword).set_eeprom(static_cast<uint8_t>(th), static_cast<uint8_t>(tl));
    } else if (keyword == "conversion-time") {
      expect_count(t, 2, "conversion-time MILLISECONDS");
      const int64_t ms = integer(t[1], "a number of milliseconds");
      if (ms < 0 || ms > 60000) throw Fault("conversion time must lie from 0 to 60000 ms");
      thermometer(keyword).set_conversion_time(ms * kMillisecond);
    } else if (keyword == "scratchpad") {
      // The keyword counts as a word, so 9 words are bytes 0 to 7 and 10 words add byte 8. Without
      // byte 8, `crc` stays empty, which leaves the checksum to the device.
      if (t.size() != 9 && t.size() != 10) throw Fault("'scratchpad' needs bytes 0 to 7, and byte 8 if it is not the CRC");
      std::array<uint8_t, 8> bytes{};
      for (int i = 0; i < 8; ++i) bytes[i] = hex_byte(t[1 + i]);
      std::optional<uint8_t> crc;
      if (t.size() == 10) crc = hex_byte(t[9]);
      thermometer(keyword).set_conversion_result(bytes, crc);
    } else if (keyword == "resolution") {
      expect_count(t, 2, "resolution 9|10|11|12");
      const int64_t bits = integer(t[1], "a number of bits");
      if (bits < 9 || bits > 12) throw Fault("resolution must be 9, 10, 11 or 12 bits");
      ds18b20(keyword).set_resolution(static_cast<int>(bits));
    } else if (keyword == "clone") {
      clone(t);
    } else if (keyword == "profile") {
      expect_count(t, 2, "profile NAME");
      const Ds18b20::Profile* profile = Ds18b20::find_profile(t[1]);
      if (!profile) throw Fault("'" + t[1] + "' is none of the profiles " + Ds18b20::profile_names());
      Ds18b20& sensor = ds18b20(keyword);
      // Comparing addresses makes the check one per device: a new `device` line yields another
      // sensor, for which a profile may be given again.
      if (profile_given_ == &sensor) throw Fault("'profile' given twice for one device");
      // Its traits replace the device's; a clone line before it would be lost.
      if (clone_given_ == &sensor) throw Fault("'profile' must come before the device's 'clone' lines");
      profile_given_ = &sensor;
      sensor.apply_profile(*profile);
    } else if (keyword == "fault") {
      expect_count(t, 2, "fault open-circuit|short-to-gnd|short-to-vdd");
      Max31850& sensor = max31850(keyword);
      if (t[1] == "open-circuit")
        sensor.set_fault(Max31850::kOpenCircuit);
      else if (t[1] == "short-to-gnd")
        sensor.set_fault(Max31850::kShortToGnd);
      else if (t[1] == "short-to-vdd")
        sensor.set_fault(Max31850::kShortToVdd);
      else
        throw Fault("'" + t[1] + "' is none of 'open-circuit', 'short-to-gnd' and 'short-to-vdd'");
    } else if (keyword == "cold-junction") {
      expect_count(t, 2, "cold-junction DEGREES");
      const double degrees = decimal(t[1], "a temperature in degrees Celsius");
      if (degrees < -55 || degrees > 125) throw Fault("cold-junction temperature must lie from -55 to 125 degrees");
      // The device takes sixteenths of a degree: 25.5 becomes 408.
      max31850(keyword).set_cold_junction(static_cast<int>(std::lround(degrees * 16)));
    } else {
      throw Fault("unknown keyword '" + keyword + "'");
    }
  }

 private:
  // "device B0 ... B6 [B7] [MODEL]": the family code picks the model; 3B is
  // a DS1825 unless MAX31850 follows the code.
  void device(const std::vector<std::string>& t) {
    // Works on a copy without the keyword, so that a model name at the end can be taken off first.
    // What remains must be ROM bytes alone, or the count below would be wrong.
    std::vector<std::string> bytes(t.begin() + 1, t.end());
    std::string model;
    if (!bytes.empty() && (bytes.back() == "MAX31850" || bytes.back() == "DS1825")) {
      model = bytes.back();
      bytes.pop_back();
    }
    if (bytes.size() != 7 && bytes.size() != 8)
      throw Fault("'device' needs 7 ROM bytes (the CRC is added) or 8");
    RomCode rom{};
    for (size_t i = 0; i < bytes.size(); ++i) rom[i] = hex_byte(bytes[i]);
    // With seven bytes the checksum is worked out. An eighth byte is kept as written and not
    // compared here, so a file can describe a ROM code whose checksum does not match.
    if (bytes.size() == 7) rom = rom_with_crc({rom[0], rom[1], rom[2], rom[3], rom[4], rom[5], rom[6]});
    // All of these are cleared before the new device is made. A pointer left from the previous
    // device would let a line such as `resolution` reach that one although a device of another
    // kind has followed. The chain pointer last_ds28ea00_ is left out on purpose, since the next
    // DS28EA00 needs it even when other devices stand between.
    last_ = nullptr;
    last_thermometer_ = nullptr;
    last_ds1820_ = nullptr;
    last_ds18b20_ = nullptr;
    last_max31850_ = nullptr;
    if (!model.empty() && rom[0] != kDs1825Family)
      throw Fault("'" + model + "' is no model of family " + family_text(rom[0]) + "; only family 3B names one");
    // The family code is the first ROM byte. Family 3B is tested for the MAX31850 name here, ahead
    // of the general branch below that would otherwise take it as a DS18B20 kind.
    if (rom[0] == kDs1820Family) {
      last_ds1820_ = &out_.bus->add(std::make_unique<Ds1820>(rom));
      last_thermometer_ = last_ds1820_;
    } else if (rom[0] == kDs1825Family && model == "MAX31850") {
      last_max31850_ = &out_.bus->add(std::make_unique<Max31850>(rom));
      last_thermometer_ = last_max31850_;
    } else if (rom[0] == kDs28ea00Family) {
      // The DS28EA00s of a bus form one chain, in the order of the file.
      last_ds28ea00_ = &out_.bus->add(std::make_unique<Ds28ea00>(rom, last_ds28ea00_));
      // A DS28EA00 is set as a DS18B20 and as a thermometer too, so the lines meant for those,
      // such as `resolution` and `temperature`, work on it.
      last_ds18b20_ = last_ds28ea00_;
      last_thermometer_ = last_ds18b20_;
    } else if (rom[0] == kDs18b20Family || rom[0] == kDs1822Family || rom[0] == kDs1825Family) {
      last_ds18b20_ = &out_.bus->add(std::make_unique<Ds18b20>(rom));
      last_thermometer_ = last_ds18b20_;
    } else {
      last_ = &out_.bus->add(std::make_unique<RomOnlyDevice>(rom));
    }
    // A device that only has a ROM code has set last_ itself and has no thermometer pointer, so
    // lines such as `absent` work on it and `temperature` is refused.
    if (last_thermometer_) last_ = last_thermometer_;
  }

  // "clone fixed-byte6|fixed-resolution|unpollable|ignores-writes|
  // config-not-copied": one behaviour a line.
  void clone(const std::vector<std::string>& t) {
    expect_count(t, 2, "clone fixed-byte6|fixed-resolution|unpollable|ignores-writes|config-not-copied");
    Ds18b20& sensor = ds18b20("clone");
    clone_given_ = &sensor;
    // Starts from the behaviour the sensor already has and switches on one more trait, so that
    // several clone lines, or a profile followed by clone lines, add up.
    Ds18b20::CloneBehaviour behaviour = sensor.clone();
    if (t[1] == "fixed-byte6")
      behaviour.fixed_byte6 = true;
    else if (t[1] == "fixed-resolution")
      behaviour.fixed_resolution = true;
    else if (t[1] == "unpollable")
      behaviour.unpollable = true;
    else if (t[1] == "ignores-writes")
      behaviour.ignores_writes = true;
    else if (t[1] == "config-not-copied")
      behaviour.config_not_copied = true;
    else
      throw Fault("'" + t[1] +
                  "' is none of 'fixed-byte6', 'fixed-resolution', 'unpollable', 'ignores-writes' and "
                  "'config-not-copied'");
    sensor.set_clone(behaviour);
  }

  void uart(const std::vector<std::string>& t) {
    expect_count(t, 2, "uart 8250|16550a|16750|16950");
    if (uart_given_) throw Fault("'uart' given twice");
    uart_given_ = true;
    if (t[1] == "8250")
      out_.uart = UartChip::k8250;
    else if (t[1] == "16550a")
      out_.uart = UartChip::k16550A;
    else if (t[1] == "16750")
      out_.uart = UartChip::k16750;
    else if (t[1] == "16950")
      out_.uart = UartChip::k16950;
    else
      throw Fault("'" + t[1] + "' is none of the UARTs 8250, 16550a, 16750, 16950");
  }

  void adapter(const std::vector<std::string>& t) {
    // The three-word form exists for the DS2480B alone. Anything else must have two words, so
    // 'adapter passive break-on-open' fails at the count and shows the usage.
    if (t.size() == 3 && t[1] == "ds2480b") {
      if (t[2] != "break-on-open") throw Fault("'" + t[2] + "' is no word of a DS2480B; only break-on-open is");
      out_.break_on_open = true;
    } else {
      expect_count(t, 2, "adapter passive|ds2480b [break-on-open]");
    }
    if (adapter_given_) throw Fault("'adapter' given twice");
    adapter_given_ = true;
    if (t[1] == "passive")
      out_.adapter = AdapterKind::kPassive;
    else if (t[1] == "ds2480b")
      out_.adapter = AdapterKind::kDs2480b;
    else
      throw Fault("'" + t[1] + "' is none of the adapters passive, ds2480b");
  }

  void noise(const std::vector<std::string>& t) {
    if (t.size() < 4 || t[2] != "seed") throw Fault("expected 'noise RATE seed N' and maybe a window");
    // There is one rate and one seed for the bus, so a second line could only overwrite the first;
    // a window that is already there shows that one was given.
    if (!out_.bus->faults().noisy.empty()) throw Fault("'noise' given twice");
    const double rate = decimal(t[1], "a rate");
    if (!(rate > 0 && rate <= 1)) throw Fault("noise rate must lie above 0 and at most 1");
    const int64_t seed = integer(t[3], "a seed");
    BusFaults& faults = out_.bus->faults();
    faults.noise_rate = rate;
    // A negative seed is accepted and wraps to a large unsigned one: -1 becomes 2 to the 64th less
    // 1.
    faults.noise_seed = static_cast<uint64_t>(seed);
    faults.noisy.add(t.size() == 4 ? FaultWindow::always() : window_at(t, 4));
  }

  void kernel_w1(const std::vector<std::string>& t) {
    KernelW1Settings& w1 = out_.w1;
    // A bare `w1` leaves this empty, which matches no setting and so ends in the usage message.
    const std::string what = t.size() > 1 ? t[1] : "";
    if (what == "bulk-read") {
      expect_count(t, 3, "w1 bulk-read missing|refused");
      if (t[2] == "missing")
        w1.bulk_read_file = false;
      else if (t[2] == "refused")
        w1.bulk_read_refused = true;
      else
        throw Fault("'" + t[2] + "' is neither 'missing' nor 'refused'");
    } else if (what == "failed-read") {
      expect_count(t, 3, "w1 failed-read empty|crc-no");
      if (t[2] == "empty")
        w1.failed_read_prints_no = false;
      else if (t[2] == "crc-no")
        w1.failed_read_prints_no = true;
      else
        throw Fault("'" + t[2] + "' is neither 'empty' nor 'crc-no'");
    } else if (what == "search-interval") {
      expect_count(t, 3, "w1 search-interval SECONDS");
      const double seconds = decimal(t[2], "a time in seconds");
      if (!(seconds >= 0.001 && seconds <= 86400)) throw Fault("search interval must lie from 0.001 to 86400 s");
      w1.search_interval = static_cast<Nanos>(std::llround(seconds * kSecond));
    } else if (what == "slave-ttl") {
      expect_count(t, 3, "w1 slave-ttl SEARCHES");
      const int64_t searches = integer(t[2], "a number of searches");
      if (searches < 1 || searches > 1000) throw Fault("slave-ttl must lie from 1 to 1000 searches");
      w1.slave_ttl = static_cast<int>(searches);
    } else if (what == "stall") {
      expect_count(t, 3, "w1 stall MILLISECONDS");
      const int64_t ms = integer(t[2], "a number of milliseconds");
      if (ms < 0 || ms > 600000) throw Fault("stall must lie from 0 to 600000 ms");
      w1.stall = ms * kMillisecond;
    } else if (what == "kernel") {
      expect_count(t, 3, "w1 kernel current|older");
      if (t[2] == "current")
        w1.older_kernel = false;
      else if (t[2] == "older")
        w1.older_kernel = true;
      else
        throw Fault("'" + t[2] + "' is neither 'current' nor 'older'");
    } else if (what == "slow") {
      expect_count(t, 3, "w1 slow MILLISECONDS");
      const int64_t ms = integer(t[2], "a number of milliseconds");
      if (ms < 0 || ms > 600000) throw Fault("slow must lie from 0 to 600000 ms");
      // Kept by ROM code in the kernel settings and not in the device, although it belongs to the
      // last device; this is the one w1 line that needs a `device` line above it.
      w1.slow_slaves.emplace_back(last_device("w1 slow").rom(), ms * kMillisecond);
    } else {
      throw Fault("expected 'w1 bulk-read|failed-read|kernel|search-interval|slave-ttl|slow|stall ...'");
    }
  }

  void temperature(const std::vector<std::string>& t) {
    if (t.size() != 2 && !(t.size() == 4 && t[2] == "from"))
      throw Fault("expected 'temperature DEGREES' or 'temperature DEGREES from SECONDS'");
    // Found before the numbers are read, because the permitted range depends on the kind of
    // device, and so a line without a thermometer is reported as such first.
    Thermometer& sensor = thermometer("temperature");
    const double degrees = decimal(t[1], "a temperature in degrees Celsius");
    // A thermocouple reaches further than the thermometers' own sensors.
    if (last_max31850_ && (degrees < -270 || degrees > 1372))
      throw Fault("thermocouple temperature must lie from -270 to 1372 degrees");
    if (!last_max31850_ && (degrees < -55 || degrees > 125)) throw Fault("temperature must lie from -55 to 125 degrees");
    // Without 'from' the temperature holds from the start of the run, time 0.
    Nanos from = 0;
    if (t.size() == 4) {
      const double seconds = decimal(t[3], "a time in seconds");
      if (seconds < 0 || seconds > 1e9) throw Fault("'from' must be a time from 0 s on");
      from = static_cast<Nanos>(std::llround(seconds * kSecond));
    }
    // Rounded to the nearest sixteenth of a degree: 21.5 becomes 344, -0.5 becomes -8, and 21.53
    // (344.48) also becomes 344.
    sensor.set_temperature(static_cast<int>(std::lround(degrees * 16)), from);
  }

  RomDevice& last_device(const std::string& keyword) {
    if (!last_) throw Fault("'" + keyword + "' comes before any 'device'");
    return *last_;
  }

  static std::string family_text(uint8_t family) {
    char text[8];
    std::snprintf(text, sizeof text, "%02X", family);
    return text;
  }

  // The last device, when it is of the kind that `keyword` describes.
  template <typename Device>
  Device& last_of_kind(const std::string& keyword, Device* device, const char* kind) {
    // Asks for any device first, so a line above every `device` line gets that message. Only then
    // is a null `device` taken to mean the wrong kind, and last_ supplies the family code to name.
    RomDevice& last = last_device(keyword);
    if (!device) throw Fault("'" + keyword + "' needs " + kind + ", not a device of family " + family_text(last.rom()[0]));
    return *device;
  }
  Thermometer& thermometer(const std::string& keyword) {
    return last_of_kind(keyword, last_thermometer_, "a thermometer (family 10, 28, 22, 3B or 42)");
  }
  Ds1820& ds1820(const std::string& keyword) { return last_of_kind(keyword, last_ds1820_, "a DS1820 (family 10)"); }
  Ds18b20& ds18b20(const std::string& keyword) {
    return last_of_kind(keyword, last_ds18b20_, "a DS18B20, DS1822, DS1825 or DS28EA00 (family 28, 22, 3B or 42)");
  }
  Max31850& max31850(const std::string& keyword) {
    return last_of_kind(keyword, last_max31850_, "a MAX31850 (device 3B ... MAX31850)");
  }

  BusFile& out_;
  // The bus owns the devices; these only point at them. For one device several are set at once,
  // one for each type it can be treated as, and the null ones tell which lines do not fit it.
  RomDevice* last_ = nullptr;
  Thermometer* last_thermometer_ = nullptr;
  Ds1820* last_ds1820_ = nullptr;
  Ds28ea00* last_ds28ea00_ = nullptr;  // the last of the chain, which is not reset per device
  Ds18b20* last_ds18b20_ = nullptr;
  Max31850* last_max31850_ = nullptr;
  // Kept only to be compared with the present sensor's address, never to reach the device.
  const Ds18b20* profile_given_ = nullptr;
  const Ds18b20* clone_given_ = nullptr;
  bool uart_given_ = false;
  bool adapter_given_ = false;
};

}  // namespace

// Starts from a fresh BusFile, so nothing of an earlier parse remains in `out`. `name` is used
// only in front of error messages, as in 'name:12: ...'.
bool parse_bus_text(const std::string& text, const std::string& name, BusFile& out, std::string& error) {
  out = BusFile{};
  Parser parser(out);
  std::istringstream in(text);
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    // Counted before blank and comment lines are skipped, so that the number in an error is the
    // one an editor shows.
    ++number;
    // getline() takes off the line feed only; a file with CR LF endings would keep a carriage
    // return at the end of each line.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find('\0') != std::string::npos) {
      error = name + ":" + std::to_string(number) + ": a NUL byte in the line";
      return false;
    }
    const std::vector<std::string> tokens = tokens_of(line);
    if (tokens.empty()) continue;
    try {
      parser.line(tokens);
    } catch (const Fault& fault) {
      error = name + ":" + std::to_string(number) + ": " + fault.what();
      out = BusFile{};
      return false;
    }
  }
  return true;
}

bool load_bus_file(const std::string& path, BusFile& out, std::string& error) {
  // Without blocking: a pipe that nobody writes would hold the run before
  // its first word.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  struct stat status {};
  if (fd < 0 || fstat(fd, &status) != 0) {
    error = path + ":0: cannot be read: " + std::strerror(errno);
    if (fd >= 0) close(fd);
    return false;
  }
  // A directory can be opened for reading, and a pipe or device has no fixed content, so the type
  // is asked of the open descriptor. Testing the descriptor and not the path means that the file
  // checked is the file read.
  if (!S_ISREG(status.st_mode)) {
    error = path + ":0: cannot be read: " +
            (S_ISDIR(status.st_mode) ? std::string(std::strerror(EISDIR)) : std::string("not a regular file"));
    close(fd);
    return false;
  }
  // Read to one byte past the bound, in case the file grows meanwhile.
  std::string content;
  char buffer[65536];
  ssize_t got = 0;
  // Ends at the end of the file (0), at a real error (negative), or once the content exceeds the
  // bound. A read interrupted by a signal is repeated: the body then appends nothing and the loop
  // goes round again.
  while (content.size() <= kLargestBusFile &&
         ((got = read(fd, buffer, sizeof buffer)) > 0 || (got < 0 && errno == EINTR))) {
    if (got > 0) content.append(buffer, static_cast<size_t>(got));
  }
  // Saved first, because close() may change errno before the message is made.
  const int failure = errno;
  close(fd);
  if (got < 0) {
    error = path + ":0: cannot be read: " + std::strerror(failure);
    return false;
  }
  if (content.size() > kLargestBusFile) {
    error = path + ":0: cannot be read: larger than a bus file may be (" +
            std::to_string(kLargestBusFile / (1024 * 1024)) + " MiB)";
    return false;
  }
  return parse_bus_text(content, path, out, error);
}

}  // namespace quillmar::pc
