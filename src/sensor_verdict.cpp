/*
 * Judges from the facts a check gathered whether a sensor behaves as a genuine part, as a known
 * clone family, or as neither. judge_sensor first turns the facts into named data-sheet tests that
 * passed, failed or did not run. For a DS18B20 it then holds the same facts against the family
 * table, where a contradiction rules a family out and agreement adds points. The best family left
 * and the failed tests together give the verdict; judge_rom works from the ROM code alone. Nothing
 * here talks to the bus or keeps state between calls, and a fact that is absent counts neither for
 * nor against a sensor.
 */
#include "sensor_verdict.h"

#include <cstdio>

namespace quillmar {

namespace {

// Places of the bytes in a scratchpad; the loop over the reserved bytes relies on 5, 6 and 7 being
// consecutive.
constexpr int kTemperatureLsb = 0;
constexpr int kTemperatureMsb = 1;
constexpr int kTh = 2;
constexpr int kTl = 3;
constexpr int kConfiguration = 4;
constexpr int kByte5 = 5;
constexpr int kByte6 = 6;
constexpr int kByte7 = 7;

// Configuration bytes as written for 9 and 12 bits and as expected back; they are compared whole,
// not by their resolution bits.
constexpr uint8_t kNineBits = 0x1F;
constexpr uint8_t kTwelveBits = 0x7F;
constexpr uint16_t kPowerOnValue = 0x0550;  // +85 C
// Does double duty: the value at power-up, and the one that a kFixed family shows after every
// conversion.
constexpr uint8_t kPowerOnByte6 = 0x0C;

// The genuine part's 12-bit conversion, polled: 584 to 615 ms at room
// temperature, a few per cent more either way with the temperature.
constexpr double kGenuineLeast12 = 566;
// About 3 per cent beyond the measured times: 584 * 0.97 is 566.5 and 615 * 1.03 is 633.5.
constexpr double kGenuineMost12 = 634;
// Each bit less halves it: 8 times as long at 12 bits as at 9.
constexpr double kHalvingLeast = 6.4;
// The eightfold ratio, 20 per cent either way: 8 * 0.8 = 6.4 and 8 * 1.2 = 9.6.
constexpr double kHalvingMost = 9.6;

std::string hex(uint8_t byte) {
  char text[8];
  snprintf(text, sizeof text, "0x%02X", byte);
  return text;
}

// A step of 1 ms or more is shown beside the time, since the digits alone would claim too much:
// 600 with a step of 10 gives "600 ms (to 10 ms)".
std::string ms_text(double ms, double step) {
  char text[48];
  if (step >= 1)
    snprintf(text, sizeof text, "%.0f ms (to %.0f ms)", ms, step);
  else
    snprintf(text, sizeof text, "%.1f ms", ms);
  return text;
}

// Unsigned, so that it compares directly with kPowerOnValue: bytes 0x50 0x05 give 0x0550.
uint16_t raw_value(const ScratchpadBytes& pad) {
  return static_cast<uint16_t>(pad[kTemperatureLsb] | (pad[kTemperatureMsb] << 8));
}

// The three patterns share no code and leave none out: bytes 5 and 6 both zero make it genuine_rom
// or zero_tail_rom, as byte 4 decides, and anything else is serial_rom.
bool genuine_rom(const uint8_t* rom) { return rom[5] == 0 && rom[6] == 0 && rom[4] != 0; }
bool zero_tail_rom(const uint8_t* rom) { return rom[4] == 0 && rom[5] == 0 && rom[6] == 0; }
bool serial_rom(const uint8_t* rom) { return !(rom[5] == 0 && rom[6] == 0); }  // "tt tt ss ss ss ss"

// Looks at bytes 3 and 4 of the code together; `count` must be the number of rows in `pairs`.
bool rom_pair_in(const uint8_t* rom, const uint8_t (*pairs)[2], int count) {
  for (int i = 0; i < count; ++i)
    if (rom[3] == pairs[i][0] && rom[4] == pairs[i][1]) return true;
  return false;
}
bool d1_rom(const uint8_t* rom) {
  static const uint8_t kPairs[][2] = {{0x77, 0x91}, {0x46, 0x92}};
  return rom_pair_in(rom, kPairs, 2);
}
bool d2_rom(const uint8_t* rom) {
  static const uint8_t kPairs[][2] = {{0x79, 0x97}, {0x94, 0x97}, {0x79, 0xA2}, {0x16, 0xA8}, {0x56, 0xB5}, {0x07, 0xD6}};
  return rom_pair_in(rom, kPairs, 6);
}
// "00 ss 00 tt tt tt", "ss 00 ss tt tt tt", "ss 00 00 tt tt 00"
bool a2_rom(const uint8_t* rom) {
  // The second and third patterns both have byte 2 zero, so one test covers them.
  return serial_rom(rom) && ((rom[1] == 0 && rom[3] == 0) || rom[2] == 0);
}

// How well a ROM code fits a family's pattern: 0 not at all, 1 a pattern
// many families share, 2 one that only this family has.
using RomFit = int (*)(const uint8_t* rom);

// What byte 6 holds after a conversion: 0x10 less the sixteenths of byte 0, a constant 0x0C, 0x20
// less the sixteenths, or nothing known, which excludes no reading.
enum class Byte6 { kSixteenthsLeft, kFixed, kThirtyTwoMinus, kUnknown };
// How the conversion time falls with each bit less: by half, not at all, by a factor of 1.4, or in
// a way not known, which excludes no timing.
enum class Scaling { kHalving, kConstant, kFactorOnePointFour, kUnknown };

// What is known of one family. family_fits treats most fields as conditions that a measured fact
// must not contradict, so a wrong value here rules out real members of the family.
struct FamilyTraits {
  const char* name;
  RomFit rom_fit;
  Byte6 byte6;
  // Compared with write_changed_reserved, which looks at bytes 5 to 7 together.
  bool write_sets_byte6;
  // The configuration still reads 0x7F after 9 bits were written.
  bool fixed_resolution;
  bool polls;
  double least_12, most_12;  // ms; 0 0: not known
  Scaling scaling;
  // Compared only while the scratchpad as found shows +85 C.
  uint8_t power_up_byte6;
  bool d_reserved_bytes;  // byte 5 not 0xFF, byte 7 0x66 (or 0xAA, 0x00)
  bool holds_line_on_parasite;
  uint8_t limits[2][2];   // TH TL as shipped, one or two kinds; 0 0 0 0: not known
};

// The order matters: when two families score the same, judge_sensor keeps the earlier row. The
// names matter too, because judge_sensor recognises "A1" and "A3" by their text. A ROM fit of 3
// marks a pattern narrower than another family's: a code with FF 64 in bytes 1 and 2 also fits B2
// with 2, and C must win.
const FamilyTraits kFamilyTraits[] = {
    {"A1", [](const uint8_t* r) { return genuine_rom(r) ? 2 : zero_tail_rom(r) ? 1 : 0; }, Byte6::kSixteenthsLeft,
     false, false, true, kGenuineLeast12, kGenuineMost12, Scaling::kHalving, 0x0C, false, false,
     {{0x4B, 0x46}, {0x00, 0x00}}},
    {"A2", [](const uint8_t* r) { return a2_rom(r) ? 2 : 0; }, Byte6::kSixteenthsLeft, false, false, true, 310, 530,
     Scaling::kHalving, 0x0C, false, false, {{0x4B, 0x46}, {0x4B, 0x46}}},
    {"A3", [](const uint8_t* r) { return zero_tail_rom(r) ? 2 : 0; }, Byte6::kSixteenthsLeft, false, false, true, 560,
     645, Scaling::kHalving, 0x0C, false, false, {{0x7F, 0x80}, {0x7F, 0x80}}},
    {"B1", [](const uint8_t* r) { return r[1] == 0xAA ? 2 : serial_rom(r) ? 1 : 0; }, Byte6::kFixed, true, false,
     true, 555, 765, Scaling::kHalving, 0x0C, false, false, {{0x4B, 0x46}, {0x4B, 0x46}}},
    {"B1v2", [](const uint8_t* r) { return serial_rom(r) ? 1 : 0; }, Byte6::kSixteenthsLeft, false, false, true, 615,
     685, Scaling::kHalving, 0x0C, false, false, {{0x4B, 0x46}, {0x4B, 0x46}}},
    {"B2", [](const uint8_t* r) { return r[1] == 0xFF && serial_rom(r) ? 2 : 0; }, Byte6::kFixed, true, false, true,
     555, 765, Scaling::kHalving, 0x0C, false, false, {{0x4B, 0x46}, {0x55, 0x00}}},
    {"C", [](const uint8_t* r) { return r[1] == 0xFF && r[2] == 0x64 ? 3 : 0; }, Byte6::kFixed, false, true, true, 26,
     32, Scaling::kUnknown, 0x0C, false, false, {{0x55, 0x00}, {0x55, 0x00}}},
    {"D1", [](const uint8_t* r) { return d1_rom(r) ? 3 : 0; }, Byte6::kUnknown, false, false, true, 9, 14,
     Scaling::kConstant, 0x0C, true, false, {{0x55, 0x05}, {0x55, 0x05}}},
    {"D2", [](const uint8_t* r) { return d2_rom(r) ? 3 : 0; }, Byte6::kUnknown, false, false, true, 435, 550,
     Scaling::kConstant, 0x0C, true, true, {{0x55, 0x05}, {0x00, 0x00}}},
    {"E", [](const uint8_t* r) { return r[1] == 0x00 && serial_rom(r) ? 2 : 0; }, Byte6::kSixteenthsLeft, false, false,
     true, 18, 27, Scaling::kConstant, 0x10, false, false, {{0x4B, 0x46}, {0x4B, 0x46}}},
    {"F", [](const uint8_t* r) { return serial_rom(r) ? 1 : 0; }, Byte6::kFixed, false, true, false, 0, 0,
     Scaling::kUnknown, 0x0C, false, false, {{0x55, 0x00}, {0x55, 0x00}}},
    {"G", [](const uint8_t*) { return 1; }, Byte6::kThirtyTwoMinus, false, false, true, 214, 336, Scaling::kUnknown,
     0x0C, false, false, {{0x55, 0xAA}, {0x55, 0xAA}}},
    {"H", [](const uint8_t*) { return 1; }, Byte6::kSixteenthsLeft, false, false, true, 265, 293,
     Scaling::kFactorOnePointFour, 0x0C, false, false, {{0x55, 0xAA}, {0x55, 0xAA}}},
};

bool genuine_byte6(const ScratchpadBytes& pad) {
  const uint8_t b6 = pad[kByte6];
  // Exactly one value passes for each byte 0. With 0x91 it is 0x0F, as the sum 0xA0 ends in a zero
  // digit; with 0x50 it is 0x10, so the power-up 0x0C fails. The bounds keep out 0 and values a
  // multiple of 16 higher.
  return ((pad[kTemperatureLsb] + b6) & 0x0F) == 0 && b6 > 0 && b6 <= 0x10;
}

bool byte6_fits(Byte6 rule, const ScratchpadBytes& pad) {
  const uint8_t sixteenths = pad[kTemperatureLsb] & 0x0F;
  switch (rule) {
    case Byte6::kSixteenthsLeft:
      return genuine_byte6(pad);
    case Byte6::kFixed:
      return pad[kByte6] == kPowerOnByte6;
    case Byte6::kThirtyTwoMinus:
      // One sixteenth over a whole degree, byte 0 = 0x91, asks for 0x1F; no sixteenths ask for
      // 0x20.
      return pad[kByte6] == 0x20 - sixteenths;
    case Byte6::kUnknown:
      return true;
  }
  return true;
}

bool genuine_reserved(const ScratchpadBytes& pad) { return pad[kByte5] == 0xFF && pad[kByte7] == 0x10; }

// The power-up state shows while the scratchpad holds +85 C; a real 85 C
// leaves it too, though rarely.
bool shows_power_up(const std::optional<ScratchpadBytes>& found) {
  return found && raw_value(*found) == kPowerOnValue;
}

// The write changed byte 6 to the configuration written.
bool write_changed_reserved(const CheckFacts& f) {
  // Missing data also gives false, so callers test both scratchpads first and do not take that for
  // an unchanged write.
  if (!f.found || !f.after_write) return false;
  for (int i = kByte5; i <= kByte7; ++i)
    if ((*f.found)[i] != (*f.after_write)[i]) return true;
  return false;
}

// Only an exact 0x1F counts. Any third value is neither a change to 9 bits nor the fixed 0x7F that
// family_fits looks for.
bool resolution_changed(const CheckFacts& f) { return f.config_at_9 && *f.config_at_9 == kNineBits; }

// The ratio of the 12-bit time to the 9-bit one as an interval, each time
// known to within its step.
bool ratio_overlaps(const CheckFacts& f, double least, double most) {
  // Both times must be present. A time is an upper bound, the true one lying up to a step below:
  // 600 and 80 ms with a step of 10 give ratios from 590 / 80 = 7.4 to 600 / 70 = 8.6, which
  // overlaps the halving range.
  const double low12 = *f.ms_12 - f.time_step_ms;
  const double high9 = *f.ms_9;
  const double low9 = *f.ms_9 - f.time_step_ms;
  const double ratio_low = high9 > 0 ? low12 / high9 : 0;
  // When the step is as long as the 9-bit time, that time may be near zero and the ratio has no
  // upper limit; 1e9 stands for that, so a coarse clock does not exclude a family.
  const double ratio_high = low9 > 0 ? *f.ms_12 / low9 : 1e9;
  return ratio_high >= least && ratio_low <= most;
}

bool within(const CheckFacts& f, double ms, double least, double most) {
  // The range is widened by one step at each end: with a step of 10 ms, 640 ms still passes a
  // limit of 634, because the conversion may have ended at 630.
  return ms >= least - f.time_step_ms && ms - f.time_step_ms <= most;
}

// Needs both times, as ratio_overlaps does; family_fits calls it only when they are there and the
// resolution really changed.
bool scaling_fits(Scaling scaling, const CheckFacts& f) {
  switch (scaling) {
    case Scaling::kHalving:
      return ratio_overlaps(f, kHalvingLeast, kHalvingMost);
    case Scaling::kConstant:
      return ratio_overlaps(f, 0.8, 1.25);
    case Scaling::kFactorOnePointFour:
      // Three bits less at a factor of 1.4 each make 1.4 * 1.4 * 1.4 = 2.7, the middle of this
      // range.
      return ratio_overlaps(f, 2.3, 3.3);
    case Scaling::kUnknown:
      return true;
  }
  return true;
}

// The limits as found come first, a later scratchpad only in their place. The pointer leads into
// `f` and lives no longer than it.
const ScratchpadBytes* limits_source(const CheckFacts& f) {
  if (f.found) return &*f.found;
  if (f.converted) return &*f.converted;
  return nullptr;
}

// Bytes 5 and 7 hold the same before and after conversions: from a
// conversion where there is one, else as found.
const ScratchpadBytes* reserved_source(const CheckFacts& f) {
  if (f.converted) return &*f.converted;
  if (f.found) return &*f.found;
  return nullptr;
}

// Whether the family can have made these facts; `score` counts how much
// of the evidence points to it.
bool family_fits(const FamilyTraits& family, const CheckFacts& f, int& score) {
  // On false the score holds only what was added before the contradiction, so the caller must not
  // use it.
  score = 0;
  const int rom_fit = family.rom_fit(f.rom.data());
  // The ROM pattern is a condition and not just a hint: no other evidence brings back a family
  // whose pattern does not fit.
  if (rom_fit == 0) return false;
  score += rom_fit;
  if (f.line_held_low) {
    if (!family.holds_line_on_parasite) return false;
    score += 2;
  } else if (f.parasite && *f.parasite && f.converted && family.holds_line_on_parasite) {
    return false;  // it converted on parasite power and left the line alone
  }
  if (const ScratchpadBytes* pad = reserved_source(f)) {
    // Equal means a contradiction: bytes 0xFF 0x10 on a family marked as having others, or other
    // bytes on a family that should have these.
    if (genuine_reserved(*pad) == family.d_reserved_bytes) return false;
    score += family.d_reserved_bytes ? 2 : 1;
  }
  if (f.converted) {
    if (!byte6_fits(family.byte6, *f.converted)) return false;
    // Points go to the rarer behaviours, here and below, since one that many families share tells
    // little between them.
    if (family.byte6 != Byte6::kSixteenthsLeft && family.byte6 != Byte6::kUnknown) score += 1;
  }
  if (shows_power_up(f.found)) {
    if ((*f.found)[kByte6] != family.power_up_byte6) return false;
    if (family.power_up_byte6 != kPowerOnByte6) score += 2;
  }
  if (f.found && f.after_write) {
    if (write_changed_reserved(f) != family.write_sets_byte6) return false;
    if (family.write_sets_byte6) score += 2;
  }
  if (f.config_at_9) {
    // A configuration other than 0x7F counts as adjustable here, even when it is not the 0x1F
    // asked for; the resolution_write test judges that.
    const bool fixed = *f.config_at_9 == kTwelveBits;
    if (fixed != family.fixed_resolution) return false;
    if (fixed) score += 2;
  }
  if (f.signals_end) {
    if (*f.signals_end != family.polls) return false;
    if (!family.polls) score += 2;
  }
  // A family with no known time is neither excluded nor given points by the measured one.
  if (f.ms_12 && family.most_12 > 0) {
    if (!within(f, *f.ms_12, family.least_12, family.most_12)) return false;
    score += 2;
  }
  // Without a real change to 9 bits both times would be of the same resolution, and their ratio
  // would say nothing about scaling.
  if (f.ms_12 && f.ms_9 && resolution_changed(f)) {
    if (!scaling_fits(family.scaling, f)) return false;
    if (family.scaling != Scaling::kUnknown) score += 1;
  }
  // The limits only add a point and never exclude, as a user may have stored others. The break
  // keeps it to one point where both rows of a family are the same.
  if (const ScratchpadBytes* pad = limits_source(f)) {
    for (const auto& limits : family.limits)
      if ((limits[0] != 0 || limits[1] != 0) && (*pad)[kTh] == limits[0] && (*pad)[kTl] == limits[1]) {
        score += 1;
        break;
      }
  }
  return true;
}

// An empty `passed` means that the test did not run; `hint` keeps a failed test from counting
// against the sensor.
void add(std::vector<CheckedTest>& tests, const char* name, std::optional<bool> passed, std::string measured,
         std::string expected, bool hint = false) {
  tests.push_back({name, passed, std::move(measured), std::move(expected), hint});
}

const CheckFacts::NotRun* not_run(const CheckFacts& f, const char* test) {
  for (const CheckFacts::NotRun& entry : f.not_run)
    if (entry.test == test) return &entry;
  return nullptr;
}

// A test that the check did not run, with why.
void add_not_run(std::vector<CheckedTest>& tests, const CheckFacts& f, const char* name, const std::string& expected,
                 const char* why_otherwise) {
  // A reason recorded by the check goes before the general one that the caller supplies.
  const CheckFacts::NotRun* entry = not_run(f, name);
  add(tests, name, std::nullopt, std::string("not run: ") + (entry ? entry->why : why_otherwise), expected);
}

// A test without its facts is still listed as not run, so that the user sees what was left open.
// Two are left out instead: rom_pattern for families other than 0x28, and th_tl when no scratchpad
// was read.
std::vector<CheckedTest> data_sheet_tests(const CheckFacts& f) {
  std::vector<CheckedTest> tests;
  const uint8_t* rom = f.rom.data();
  const bool ds18b20 = rom[0] == 0x28;
  if (ds18b20) {
    add(tests, "rom_pattern", genuine_rom(rom) || zero_tail_rom(rom), rom_pattern_text(rom),
        "28-tt-tt-ss-ss-00-00 (ROM[5], ROM[6] zero)");
  }

  if (f.parasite) {
    // A line held low fails whatever the supply was reported to be, so it is looked at before the
    // parasite and external texts.
    const bool failed = f.line_held_low;
    add(tests, "power_supply", !failed,
        failed ? "parasite; after Convert T the bus no longer answered (a clone that holds the line low, or the "
                 "sensor went away)"
               : *f.parasite ? "parasite"
                             : "external",
        "external, or parasite with the line free after Convert T");
  } else {
    add_not_run(tests, f, "power_supply", "external or parasite", "Read Power Supply got no answer");
  }

  if (shows_power_up(f.found)) {
    add(tests, "power_up_byte6", (*f.found)[kByte6] == kPowerOnByte6, hex((*f.found)[kByte6]),
        "0x0C with +85 C before the first conversion");
  } else {
    add_not_run(tests, f, "power_up_byte6", "0x0C with +85 C before the first conversion",
                f.found ? "its scratchpad does not show the power-up +85 C: it converted since or starts elsewhere, "
                          "and it cannot be powered up from here"
                        : "the scratchpad as found could not be read");
  }

  if (const ScratchpadBytes* reserved = reserved_source(f)) {
    add(tests, "bytes_5_7", genuine_reserved(*reserved), hex((*reserved)[kByte5]) + " " + hex((*reserved)[kByte7]),
        "0xFF 0x10");
  } else {
    add_not_run(tests, f, "bytes_5_7", "0xFF 0x10", "the scratchpad could not be read");
  }
  if (f.converted) {
    const ScratchpadBytes& pad = *f.converted;
    char expected[64];
    // Shows the one value that genuine_byte6 accepts for this reading: byte 0 of 0x91 gives
    // "0x0F".
    snprintf(expected, sizeof expected, "0x%02X (0x10 minus the sixteenths of byte 0, 0x%02X)",
             0x10 - (pad[kTemperatureLsb] & 0x0F), pad[kTemperatureLsb]);
    add(tests, "byte6_after_conversion", genuine_byte6(pad), hex(pad[kByte6]), expected);
  } else {
    add_not_run(tests, f, "byte6_after_conversion", "0x10 minus the sixteenths of byte 0",
                "no conversion could be read");
  }

  if (f.found && f.after_write) {
    const ScratchpadBytes& before = *f.found;
    const ScratchpadBytes& after = *f.after_write;
    add(tests, "three_byte_write", !write_changed_reserved(f),
        hex(after[kByte5]) + " " + hex(after[kByte6]) + " " + hex(after[kByte7]),
        hex(before[kByte5]) + " " + hex(before[kByte6]) + " " + hex(before[kByte7]) + " (bytes 5 to 7 unchanged)");
  } else {
    add_not_run(tests, f, "three_byte_write", "bytes 5 to 7 unchanged", "the write could not be read back");
  }

  if (f.config_at_9) {
    // The name means that the 12-bit setting was kept. Without a scratchpad read after the write,
    // the 9-bit result decides alone.
    const bool twelve_stuck = !f.after_write || (*f.after_write)[kConfiguration] == kTwelveBits;
    add(tests, "resolution_write", *f.config_at_9 == kNineBits && twelve_stuck, hex(*f.config_at_9) + " after 0x1F",
        "0x1F after 0x1F, 0x7F after 0x7F");
  } else {
    add_not_run(tests, f, "resolution_write", "0x1F after 0x1F, 0x7F after 0x7F", "the write could not be read back");
  }

  if (f.ms_12) {
    char expected[96];
    // Prints the limits that the test uses, before `within` allows for the clock's step.
    snprintf(expected, sizeof expected, "%.0f to %.0f ms (the data sheet allows up to 750)", kGenuineLeast12,
             kGenuineMost12);
    add(tests, "conversion_12_bits", within(f, *f.ms_12, kGenuineLeast12, kGenuineMost12),
        ms_text(*f.ms_12, f.time_step_ms), expected);
  } else {
    add_not_run(tests, f, "conversion_12_bits", "584 to 615 ms", "its end could not be polled");
  }
  if (f.ms_12 && f.ms_9 && resolution_changed(f)) {
    char measured[96];
    snprintf(measured, sizeof measured, "%s, %.1f times less", ms_text(*f.ms_9, f.time_step_ms).c_str(),
             *f.ms_9 > 0 ? *f.ms_12 / *f.ms_9 : 0.0);
    add(tests, "conversion_9_bits", ratio_overlaps(f, kHalvingLeast, kHalvingMost), measured,
        "an eighth of the 12-bit time (half per bit less)");
  } else {
    // The two general reasons differ: a configuration that read back as something other than 0x1F
    // leaves no 9-bit conversion to time.
    add_not_run(tests, f, "conversion_9_bits", "an eighth of the 12-bit time",
                !resolution_changed(f) && f.config_at_9 ? "its resolution does not change"
                                                        : "its end could not be polled");
  }

  if (f.signals_end) {
    add(tests, "polling", *f.signals_end, *f.signals_end ? "busy, then done" : "done at once",
        "read slots answer 0 until the conversion ends");
  } else {
    add_not_run(tests, f, "polling", "read slots answer 0 until the conversion ends", "it was not polled");
  }

  if (const ScratchpadBytes* pad = limits_source(f)) {
    // Passed as a hint, so limits that a user changed do not make a genuine sensor fail.
    add(tests, "th_tl", (*pad)[kTh] == 0x4B && (*pad)[kTl] == 0x46, hex((*pad)[kTh]) + " " + hex((*pad)[kTl]),
        "0x4B 0x46 as shipped (a hint: users may have stored their own)", true);
  }
  return tests;
}

}  // namespace

const char* verdict_name(Verdict verdict) {
  switch (verdict) {
    case Verdict::kGenuine:
      return "genuine";
    case Verdict::kClone:
      return "clone";
    case Verdict::kDeviates:
      return "deviates";
    case Verdict::kNotChecked:
      return "not checked";
  }
  return "not checked";
}

std::string rom_pattern_text(const uint8_t* rom) {
  char text[32];
  // Leaves out the CRC, the eighth byte: it follows from the other seven and says nothing of the
  // maker.
  snprintf(text, sizeof text, "%02X-%02X-%02X-%02X-%02X-%02X-%02X", rom[0], rom[1], rom[2], rom[3], rom[4], rom[5],
           rom[6]);
  return text;
}

// For a family other than 0x28, or a pattern that a genuine chip can have, the result stays as
// constructed, without a clone mark. Every other 0x28 code is a clone, named or not.
RomVerdict judge_rom(const uint8_t* rom) {
  RomVerdict verdict;
  if (rom[0] != 0x28 || genuine_rom(rom) || zero_tail_rom(rom)) return verdict;
  verdict.clone = true;
  // Only a pattern that one family alone has names it.
  int best = 1;
  // A better fit takes the name and an equal one clears it. 28-FF-64 is first B2 with 2, then C
  // with 3; 28-FF-00-12-34-56-78 fits A2 and B2 with 2 each and stays a clone without a family.
  for (const FamilyTraits& family : kFamilyTraits) {
    const int fit = family.rom_fit(rom);
    if (fit > best) {
      best = fit;
      verdict.family = family.name;
    } else if (fit == best && best > 1) {
      verdict.family.clear();
    }
  }
  return verdict;
}

SensorVerdict judge_sensor(const CheckFacts& f) {
  SensorVerdict result;
  result.tests = data_sheet_tests(f);
  bool failed = false;
  // Counts only tests that ran and are no hints; the first check of `passed` asks whether there is
  // a result, the second what it is.
  for (const CheckedTest& test : result.tests)
    if (!test.hint && test.passed && !*test.passed) failed = true;

  if (f.rom[0] != 0x28) {
    // The clone families are DS18B20s; the other 12-bit families have only
    // their data sheet to be held to.
    result.verdict = failed ? Verdict::kDeviates : Verdict::kGenuine;
    return result;
  }

  const FamilyTraits* best = nullptr;
  int best_score = -1;
  // Strictly greater, so a tie stays with the earlier row, and starting at -1 lets the first
  // family that fits in.
  for (const FamilyTraits& family : kFamilyTraits) {
    int score = 0;
    if (family_fits(family, f, score) && score > best_score) {
      best = &family;
      best_score = score;
    }
  }
  // A3 belongs here because it passes the same tests; the notes below tell the user about it, as
  // the verdict cannot.
  const bool genuine_like = best != nullptr && (std::string(best->name) == "A1" || std::string(best->name) == "A3");
  if (genuine_like && !failed) {
    result.verdict = Verdict::kGenuine;
    if (zero_tail_rom(f.rom.data())) {
      result.notes.push_back("its ROM pattern 28-tt-tt-tt-00-00-00 is that of a chip made before about 2009, or of "
                             "family A3, a fake built to pass these tests");
    }
    if (f.early_done_ms > 0) {
      char note[128];
      snprintf(note, sizeof note, "its polls read done for %.1f ms after Convert T before they read busy, as family "
                                  "A3's do", f.early_done_ms);
      result.notes.push_back(note);
    }
  } else if (best != nullptr && !genuine_like) {
    // A clone family that fits best decides this even when no data-sheet test failed.
    result.verdict = Verdict::kClone;
    result.family = best->name;
  } else {
    // Reached when no family fits, or when A1 or A3 fits best but a test failed. A configuration
    // of 0x3F after 0x1F does the latter: it contradicts no adjustable family, yet fails
    // resolution_write.
    result.verdict = Verdict::kDeviates;
    // Makes a difference only when no family fitted: a code that lets A1 or A3 fit is never a
    // clone by its ROM.
    const RomVerdict by_rom = judge_rom(f.rom.data());
    if (by_rom.clone) {
      result.verdict = Verdict::kClone;
      result.family = by_rom.family;
    }
  }
  bool untested = false;
  // Asks whether a result is there, not whether it is true: a failed test counts as tested.
  for (const CheckedTest& test : result.tests) untested = untested || !test.passed;
  if (result.verdict == Verdict::kGenuine && untested)
    result.notes.push_back("tests that could not run may hide a clone");
  return result;
}

}  // namespace quillmar
