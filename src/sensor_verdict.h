// What the measured facts of one 12-bit sensor say of it: genuine DS18B20,
// a clone of a known family, or a sensor that deviates from the data sheet.
// Pure functions over what a check (sensor_check.cpp in the main module)
// saw on the bus: no bus access here, so every verdict can be tested from
// facts alone.
//
// The facts of the families come from public research that tested
// hundreds of DS18B20-like chips (C. Petrich, "counterfeit_DS18B20" on
// GitHub); the program keeps its own copy of them, apart from the
// simulator's models of the same chips.
#ifndef QUILLMAR_SENSOR_VERDICT_H
#define QUILLMAR_SENSOR_VERDICT_H

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quillmar {

using ScratchpadBytes = std::array<uint8_t, 9>;

// What a check measured; each item empty where it was not measured, with
// the reason in `not_run` when the check could not run it.
struct CheckFacts {
  std::array<uint8_t, 8> rom{};
  // Read Power Supply.
  std::optional<bool> parasite;
  // After Convert T the line stayed low: the sensor cannot live on
  // parasite power and holds the bus.
  bool line_held_low = false;
  // The scratchpad as found, before the check wrote or converted anything.
  std::optional<ScratchpadBytes> found;
  // After a Write Scratchpad of three bytes: TH and TL as found, 12 bits.
  std::optional<ScratchpadBytes> after_write;
  // After a conversion at 12 bits.
  std::optional<ScratchpadBytes> converted;
  // The configuration read back after writing 9 bits.
  std::optional<uint8_t> config_at_9;
  // Conversion times measured on the bus at 12 and at 9 bits, in ms, each
  // the end of a span `time_step_ms` wide in which the conversion ended.
  std::optional<double> ms_12;
  std::optional<double> ms_9;
  double time_step_ms = 0;
  // The poll after Convert T read busy, then the end; false: it read done
  // at once, so a poll cannot tell when the conversion ends.
  std::optional<bool> signals_end;
  // The poll read "done" for this long after Convert T before it read busy.
  double early_done_ms = 0;
  // Tests that the bus master could not run, each with why.
  struct NotRun {
    std::string test;
    std::string why;
  };
  std::vector<NotRun> not_run;
};

// One test of the check. `passed` is empty when it could not be run;
// `hint` tests (TH and TL, which users may have changed) never decide the
// verdict.
struct CheckedTest {
  std::string name;
  std::optional<bool> passed;
  std::string measured;
  std::string expected;
  bool hint = false;
};

enum class Verdict { kGenuine, kClone, kDeviates, kNotChecked };

struct SensorVerdict {
  Verdict verdict = Verdict::kNotChecked;
  std::string family;  // "A1", "B2", ...; empty where the evidence names none
  std::vector<CheckedTest> tests;
  std::vector<std::string> notes;
};

// "genuine", "clone", "deviates", "not checked".
const char* verdict_name(Verdict verdict);

// The tests of the facts and the verdict they give.
SensorVerdict judge_sensor(const CheckFacts& facts);

// What the ROM code alone says of a DS18B20 (family 0x28): whether its
// pattern is a clone's, and the family when the pattern names one (empty
// otherwise).
struct RomVerdict {
  bool clone = false;
  std::string family;
};
RomVerdict judge_rom(const uint8_t* rom);

// The ROM code as the pattern tables write it: "28-61-64-12-00-00-00".
std::string rom_pattern_text(const uint8_t* rom);

}  // namespace quillmar

#endif
