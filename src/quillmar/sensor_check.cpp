#include "sensor_check.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#if QUILLMAR_HAVE_JSON
#include <nlohmann/json.hpp>
#endif

#include "ds1820.h"
#include "families.h"
#include "output_formats.h"
#include "pc/pc.h"
#include "sensor_setup.h"
#include "sensor_verdict.h"
#include "twelve_bit.h"

namespace quillmar {

namespace {

constexpr int kThByte = 2;
constexpr int kTlByte = 3;
constexpr uint8_t kNineBits = 0x1F;
constexpr uint8_t kTwelveBits = 0x7F;
// Past the longest conversion of the data sheet and of every clone known.
constexpr int16_t kPollBoundMs = 1000;
constexpr int16_t kFixedWaitMs = kLongestConversionMs;

// One sensor's check: its facts, what they say, and whether TH, TL and
// the configuration are as they were found.
struct SensorCheck {
  int16_t sensor = 0;
  CheckFacts facts;
  SensorVerdict verdict;
  bool put_back_tried = false;
  bool put_back = false;
  std::string put_back_detail;  // what they read instead, when they are not
  std::string not_checked_why;  // for a sensor the check does not apply to
};

bool read_pad(int16_t fd, _roms* rom_list, int16_t sensor, ScratchpadBytes& pad) {
  MatchROM(fd, fail_time, rom_list, sensor);
  return ReadScratchpad(fd, fail_time, pad.data()) >= 0;
}

bool write_config(int16_t fd, _roms* rom_list, int16_t sensor, uint8_t th, uint8_t tl, uint8_t config) {
  MatchROM(fd, fail_time, rom_list, sensor);
  return WriteConfig(fd, fail_time, th, tl, config) >= 0;
}

std::string hex3(const ScratchpadBytes& pad) {
  char text[32];
  snprintf(text, sizeof text, "0x%02X 0x%02X 0x%02X", pad[kThByte], pad[kTlByte], pad[kConfigurationByte]);
  return text;
}

// Convert T timed on the bus: into `ms` the time to the end, `step` how
// finely, `signalled` whether the poll told the end. False where the kind
// cannot time it (the reason in `why`) or the bus failed.
bool timed_conversion(int16_t fd, _roms* rom_list, int16_t sensor, CheckFacts& f, bool twelve_bits,
                      std::string& why) {
  MatchROM(fd, fail_time, rom_list, sensor);
  ConversionTiming timing;
  const int16_t result = ConvertTimed(fd, fail_time, kPollBoundMs, &timing);
  if (result == kConversionNotTimed) {
    // Converted all the same, for the tests of what a conversion leaves.
    why = timing.why;
    MatchROM(fd, fail_time, rom_list, sensor);
    ReadTemperature(fd, fail_time, kFixedWaitMs);
    return false;
  }
  if (result < 0) {
    why = "the bus failed during the poll";
    return false;
  }
  f.time_step_ms = timing.step_ms;
  if (timing.signalled) {
    (twelve_bits ? f.ms_12 : f.ms_9) = timing.end_ms;
    f.early_done_ms = timing.early_done_ms;
  }
  if (twelve_bits || !timing.signalled) f.signals_end = timing.signalled;
  if (!timing.signalled) {
    // Its end comes when the longest conversion would.
    pc::delay(static_cast<unsigned>(kFixedWaitMs));
    why = "it does not signal the end of its conversion";
  }
  return timing.signalled;
}

// TH, TL and the configuration as found, written back and read back.
void put_back(int16_t fd, _roms* rom_list, SensorCheck& check, const ScratchpadBytes& found) {
  check.put_back_tried = true;
  ScratchpadBytes now{};
  const bool written = write_config(fd, rom_list, check.sensor, found[kThByte], found[kTlByte],
                                    found[kConfigurationByte]);
  if (!written || !read_pad(fd, rom_list, check.sensor, now)) {
    check.put_back_detail = "they could not be read back";
    return;
  }
  check.put_back = now[kThByte] == found[kThByte] && now[kTlByte] == found[kTlByte] &&
                   now[kConfigurationByte] == found[kConfigurationByte];
  if (!check.put_back) check.put_back_detail = "they read " + hex3(now);
}

void not_run(CheckFacts& f, const char* test, const std::string& why) { f.not_run.push_back({test, why}); }

// The tests on a serial bus master, which reaches the sensor's every command.
void check_on_serial_bus(int16_t fd, _roms* rom_list, SensorCheck& check, const ScratchpadBytes& found) {
  CheckFacts& f = check.facts;
  const int16_t sensor = check.sensor;
  f.found = found;
  const uint8_t th = found[kThByte];
  const uint8_t tl = found[kTlByte];
  ScratchpadBytes pad{};
  // Three bytes, as the data sheet has it: bytes 5 to 7 stay.
  if (write_config(fd, rom_list, sensor, th, tl, kTwelveBits) && read_pad(fd, rom_list, sensor, pad)) {
    f.after_write = pad;
  }
  if (write_config(fd, rom_list, sensor, th, tl, kNineBits) && read_pad(fd, rom_list, sensor, pad)) {
    f.config_at_9 = pad[kConfigurationByte];
  }
  const bool external = f.parasite && !*f.parasite;
  if (!external) {
    // A read during a parasite conversion can upset it, and a clone that
    // cannot live on parasite power holds the line once it converts: the
    // sensor gets its settings back first, and one conversion with the
    // longest wait.
    const char* why = f.parasite ? "it is parasite-powered, and a poll would take its supply"
                                 : "its power supply is not known";
    for (const char* test : {"conversion_12_bits", "conversion_9_bits", "polling"}) not_run(f, test, why);
    put_back(fd, rom_list, check, found);
    MatchROM(fd, fail_time, rom_list, sensor);
    ReadTemperature(fd, fail_time, kFixedWaitMs);
    if (read_pad(fd, rom_list, sensor, pad)) {
      f.converted = pad;
    } else {
      f.line_held_low = true;
    }
    return;
  }
  std::string why;
  if (f.config_at_9 && *f.config_at_9 == kNineBits && !timed_conversion(fd, rom_list, sensor, f, false, why)) {
    not_run(f, "conversion_9_bits", why);
  }
  if (write_config(fd, rom_list, sensor, th, tl, kTwelveBits) && !timed_conversion(fd, rom_list, sensor, f, true, why)) {
    not_run(f, "conversion_12_bits", why);
    if (!f.signals_end) not_run(f, "polling", why);
  }
  if (read_pad(fd, rom_list, sensor, pad)) f.converted = pad;
  put_back(fd, rom_list, check, found);
}

// The kernel's w1 master reaches what its files allow: every read of the
// scratchpad converts first, the resolution is written with the alarms the
// sensor holds, and the conversion is timed by the kernel's measure.
void check_on_kernel(int16_t fd, _roms* rom_list, SensorCheck& check, const ScratchpadBytes& first_read) {
  CheckFacts& f = check.facts;
  const int16_t sensor = check.sensor;
  const char* converts = "the kernel converts before every read of the scratchpad";
  not_run(f, "power_up_byte6", converts);
  not_run(f, "three_byte_write", converts);
  not_run(f, "polling", "the kernel polls by itself and does not say what it read");
  const uint8_t th = first_read[kThByte];
  const uint8_t tl = first_read[kTlByte];
  ScratchpadBytes pad{};
  if (write_config(fd, rom_list, sensor, th, tl, kNineBits) && read_pad(fd, rom_list, sensor, pad)) {
    f.config_at_9 = pad[kConfigurationByte];
  }
  const bool external = f.parasite && !*f.parasite;
  std::string why = "the kernel measures only externally powered sensors";
  if (external && f.config_at_9 && *f.config_at_9 == kNineBits && !timed_conversion(fd, rom_list, sensor, f, false, why))
    not_run(f, "conversion_9_bits", why);
  f.signals_end.reset();
  if (write_config(fd, rom_list, sensor, th, tl, kTwelveBits) && read_pad(fd, rom_list, sensor, pad)) {
    f.converted = pad;
  }
  if (!external || !timed_conversion(fd, rom_list, sensor, f, true, why)) {
    not_run(f, "conversion_12_bits", why);
    if (!external) not_run(f, "conversion_9_bits", why);
  }
  f.signals_end.reset();
  put_back(fd, rom_list, check, first_read);
}

SensorCheck check_sensor(int16_t fd, _roms* rom_list, int16_t sensor) {
  SensorCheck check;
  check.sensor = sensor;
  const uint8_t* rom = rom_of(rom_list, sensor);
  memcpy(check.facts.rom.data(), rom, kRomSize);
  if (!twelve_bit_family(rom[0])) {
    check.not_checked_why = std::string("not checked: the check knows the DS18B20 and its kin, not the ") +
                            (family_of(rom[0]) ? family_of(rom[0])->part.model : "device of this family");
    return check;
  }
  // The power supply first: it decides which tests may run.
  MatchROM(fd, fail_time, rom_list, sensor);
  const int16_t power = ReadPWR(fd, fail_time);
  if (power >= 0) check.facts.parasite = power == 0;
  ScratchpadBytes found{};
  if (!read_pad(fd, rom_list, sensor, found)) {
    check.not_checked_why = "not checked: its scratchpad cannot be read";
    return check;
  }
  if (part_of(rom[0], found.data()).decoding != Decoding::kTwelveBit) {
    check.not_checked_why = std::string("not checked: a ") + part_of(rom[0], found.data()).model +
                            " has no data sheet tests of this kind";
    return check;
  }
  if (pc::bus_master(fd) == pc::BusMaster::kKernelW1) {
    check_on_kernel(fd, rom_list, check, found);
  } else {
    check_on_serial_bus(fd, rom_list, check, found);
  }
  check.verdict = judge_sensor(check.facts);
  return check;
}

// What the readings of this run take from the check.
void learn_from(const SensorCheck& check) {
  const CheckFacts& f = check.facts;
  if (!check.not_checked_why.empty()) return;
  SensorFacts& facts = facts_of(f.rom.data());
  if (f.parasite) {
    facts.power_known = true;
    facts.parasite = *f.parasite;
  }
  if (f.signals_end && !*f.signals_end) facts.unpollable = true;
  // A power-up byte 6 other than the genuine 0x0C: the power-on +85 C of
  // this sensor shows with that one.
  if (f.found && f.found->at(0) == 0x50 && f.found->at(1) == 0x05) facts.power_on_byte6 = f.found->at(6);
}

std::string tests_failed(const SensorVerdict& verdict) {
  std::string names;
  for (const CheckedTest& test : verdict.tests) {
    if (!test.hint && test.passed && !*test.passed) names += (names.empty() ? "" : ", ") + test.name;
  }
  return names;
}

// The tests not run, those of one reason together, each group with it:
// "conversion_12_bits, conversion_9_bits (it does not signal ...); polling (...)".
std::string tests_not_run(const SensorVerdict& verdict) {
  const std::string prefix = "not run: ";
  std::vector<std::pair<std::string, std::string>> groups;  // reason, names
  for (const CheckedTest& test : verdict.tests) {
    if (test.passed) continue;
    const std::string why = test.measured.rfind(prefix, 0) == 0 ? test.measured.substr(prefix.size()) : test.measured;
    auto group = groups.begin();
    while (group != groups.end() && group->first != why) ++group;
    if (group == groups.end()) {
      groups.push_back({why, test.name});
    } else {
      group->second += ", " + test.name;
    }
  }
  std::string text;
  for (const auto& [why, names] : groups) text += (text.empty() ? "" : "; ") + names + " (" + why + ")";
  return text;
}

void print_table(const std::vector<SensorCheck>& checks) {
  printf("Sensor  ROM code          Verdict   Family  Failed tests\n");
  for (const SensorCheck& check : checks) {
    const std::string rom = rom_digits(check.facts.rom.data());
    if (!check.not_checked_why.empty()) {
      printf("%-7d %s  -         -       %s\n", check.sensor, rom.c_str(), check.not_checked_why.c_str());
      continue;
    }
    const SensorVerdict& v = check.verdict;
    const std::string failed = tests_failed(v);
    printf("%-7d %s  %-9s %-7s %s\n", check.sensor, rom.c_str(), verdict_name(v.verdict),
           v.family.empty() ? "-" : v.family.c_str(), failed.empty() ? "-" : failed.c_str());
  }
  for (const SensorCheck& check : checks) {
    if (!check.not_checked_why.empty()) continue;
    const std::string untested = tests_not_run(check.verdict);
    if (!untested.empty()) printf("  sensor %d: not run: %s\n", check.sensor, untested.c_str());
    for (const std::string& note : check.verdict.notes) printf("  sensor %d: %s\n", check.sensor, note.c_str());
    if (check.put_back_tried && !check.put_back) {
      printf("  sensor %d: TH, TL and the configuration were NOT put back as found: %s\n", check.sensor,
             check.put_back_detail.c_str());
    }
  }
}

#if QUILLMAR_HAVE_JSON
std::string json_of(const SensorCheck& check) {
  nlohmann::ordered_json object;
  object["sensor"] = check.sensor;
  object["rom"] = rom_digits(check.facts.rom.data());
  if (!check.not_checked_why.empty()) {
    object["verdict"] = "not checked";
    object["family"] = nullptr;
    object["tests"] = nlohmann::ordered_json::array();
    object["notes"] = nlohmann::ordered_json::array({check.not_checked_why});
    return object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
  }
  const SensorVerdict& v = check.verdict;
  object["verdict"] = verdict_name(v.verdict);
  object["family"] = v.family.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(v.family);
  nlohmann::ordered_json tests = nlohmann::ordered_json::array();
  for (const CheckedTest& test : v.tests) {
    nlohmann::ordered_json entry;
    entry["name"] = test.name;
    entry["passed"] = test.passed ? nlohmann::ordered_json(*test.passed) : nlohmann::ordered_json(nullptr);
    entry["measured"] = test.measured;
    entry["expected"] = test.expected;
    if (test.hint) entry["hint"] = true;
    tests.push_back(entry);
  }
  object["tests"] = tests;
  object["notes"] = v.notes;
  object["put_back"] = check.put_back;
  return object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}
#endif

bool json_output() {
#if QUILLMAR_HAVE_JSON
  return settings.output == Output::kJson;
#else
  return false;
#endif
}

}  // namespace

void check_sensors(int16_t fd, _roms* rom_list, int16_t one_sensor) {
  if (rom_list->roms == nullptr || rom_list->max <= 0) {
    fprintf(stderr, "quillmar: no sensors in quillmar.cfg to check: run -i first\n");
    return;
  }
  std::vector<SensorCheck> checks;
  for (int16_t sensor = 0; sensor < rom_list->max; ++sensor) {
    if (one_sensor >= 0 && sensor != one_sensor) continue;
    checks.push_back(check_sensor(fd, rom_list, sensor));
    learn_from(checks.back());
    const SensorCheck& check = checks.back();
    if (check.put_back_tried && !check.put_back) {
      fprintf(stderr, "quillmar: sensor %d (%s): TH, TL and the configuration were NOT put back as found (%s): %s; "
              "write them again, or power the sensor off and on to reload its EEPROM\n", check.sensor,
              rom_digits(check.facts.rom.data()).c_str(), hex3(*check.facts.found).c_str(),
              check.put_back_detail.c_str());
    }
  }
  if (checks.empty()) {
    fprintf(stderr, "quillmar: -c: there is no sensor %d in quillmar.cfg (it lists %d)\n", one_sensor, rom_list->max);
    return;
  }
#if QUILLMAR_HAVE_JSON
  if (json_output()) {
    std::string lines;
    for (const SensorCheck& check : checks) lines += json_of(check);
    write_structured(lines);
    // The table too, where the objects went to the log file.
    if (log_file[0] == '\0') return;
  }
#endif
  print_table(checks);
}

void hint_clone_roms(const _roms* rom_list) {
  std::vector<int16_t> clones;
  for (int16_t i = 0; i < rom_list->max; ++i)
    if (judge_rom(rom_of(rom_list, i)).clone) clones.push_back(i);
  if (clones.empty()) return;
  std::string sensors;
  for (size_t i = 0; i < clones.size(); ++i) {
    if (i > 0) sensors += i + 1 == clones.size() ? " and " : ", ";
    sensors += std::to_string(clones[i]);
  }
  if (clones.size() == 1) {
    fprintf(stderr, "quillmar: the ROM code of sensor %s is that of a DS18B20 clone; -c checks it against the data "
            "sheet\n", sensors.c_str());
  } else {
    fprintf(stderr, "quillmar: the ROM codes of sensors %s are those of DS18B20 clones; -c checks them against the "
            "data sheet\n", sensors.c_str());
  }
}

}  // namespace quillmar
