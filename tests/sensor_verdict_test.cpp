// The verdicts that measured facts give, family by family, and where a
// bus master measured less or more coarsely.
#include "sensor_verdict.h"

#include <gtest/gtest.h>

#include <string>

namespace quillmar {
namespace {

// What a check of a chip of each family sees at 25.0625 C (byte 0 0x91 at
// 12 bits): a row of the facts, and what they must give.
struct FamilyCase {
  const char* name;
  // Bus order, family code first. The last byte, where the CRC belongs, is 0 in every row, so the
  // verdicts expected here cannot depend on a valid CRC.
  std::array<uint8_t, 8> rom;
  uint8_t th, tl;
  // Scratchpad bytes counted from 0; they go unchanged into both the found and the converted
  // scratchpad.
  uint8_t byte5, byte7;
  uint8_t power_up_byte6;
  // Raw temperature in sixteenths of a degree: 0x0550 is 1360 / 16 = 85 C, 0x0190 is 400 / 16 = 25
  // C.
  uint16_t power_up_value;
  uint8_t byte6_after;  // after the conversion
  // Byte 6 reads 0x7F after the scratchpad write instead of keeping its power-up value.
  bool write_sets_byte6;
  // The configuration still reads 0x7F (12 bits) after 9 bits were asked for, where a settable
  // chip reads 0x1F.
  bool fixed_resolution;
  // When false, the two times below are never copied into the facts, so the zeros in row F are not
  // measurements.
  bool polls;
  double ms_12, ms_9;
  const char* verdict;
  const char* family;
};

// Builds the facts of a fully powered, fully measured check. Tests for other conditions take this
// result and reset or overwrite single facts.
CheckFacts facts_of(const FamilyCase& c) {
  CheckFacts f;
  f.rom = c.rom;
  f.parasite = false;
  // The low byte of the temperature comes first, so 0x0550 becomes 50 05. The final 0 stands in
  // the CRC place.
  f.found = ScratchpadBytes{static_cast<uint8_t>(c.power_up_value & 0xFF), static_cast<uint8_t>(c.power_up_value >> 8),
                            c.th, c.tl, 0x7F, c.byte5, c.power_up_byte6, c.byte7, 0};
  f.after_write = f.found;
  // Starting from a copy of the found bytes, only byte 6 can differ, so a change there comes from
  // the write alone.
  if (c.write_sets_byte6) (*f.after_write)[6] = 0x7F;
  f.config_at_9 = c.fixed_resolution ? 0x7F : 0x1F;
  // 0x0191 is 401 / 16 = 25.0625 C. It is one step away from the 0x0190 that D1 and D2 show at
  // power-up.
  f.converted = ScratchpadBytes{0x91, 0x01, c.th, c.tl, 0x7F, c.byte5, c.byte6_after, c.byte7, 0};
  f.time_step_ms = 0.087;
  f.signals_end = c.polls;
  if (c.polls) {
    f.ms_12 = c.ms_12;
    f.ms_9 = c.ms_9;
  }
  return f;
}

// The tests below pick rows by index (0 A1, 2 A3, 8 D2, 9 E, 12 H), so a new row belongs at the
// end unless those indexes change too.
const FamilyCase kFamilies[] = {
    {"A1", {0x28, 0x3F, 0x9A, 0x21, 0x0B, 0, 0, 0}, 0x4B, 0x46, 0xFF, 0x10, 0x0C, 0x0550, 0x0F, false, false, true,
     600, 75, "genuine", ""},
    {"A2", {0x28, 0x00, 0x62, 0x00, 0xB1, 0x3C, 0x7E, 0}, 0x4B, 0x46, 0xFF, 0x10, 0x0C, 0x0550, 0x0F, false, false,
     true, 415, 52, "clone", "A2"},
    {"A3", {0x28, 0x61, 0x64, 0x12, 0, 0, 0, 0}, 0x7F, 0x80, 0xFF, 0x10, 0x0C, 0x0550, 0x0F, false, false, true, 600,
     75, "genuine", ""},
    {"B1", {0x28, 0xAA, 0x3C, 0x51, 0x4E, 0x17, 0x24, 0}, 0x4B, 0x46, 0xFF, 0x10, 0x0C, 0x0550, 0x0C, true, false,
     true, 650, 81, "clone", "B1"},
    {"B1v2", {0x28, 0xC4, 0x72, 0x46, 0x59, 0x13, 0x01, 0}, 0x4B, 0x46, 0xFF, 0x10, 0x0C, 0x0550, 0x0F, false, false,
     true, 650, 81, "clone", "B1v2"},
    {"B2", {0x28, 0xFF, 0x7B, 0x3C, 0x61, 0x16, 0x03, 0}, 0x55, 0x00, 0xFF, 0x10, 0x0C, 0x0550, 0x0C, true, false,
     true, 660, 83, "clone", "B2"},
    {"C", {0x28, 0xFF, 0x64, 0x1E, 0x0F, 0x8C, 0x5A, 0}, 0x55, 0x00, 0xFF, 0x10, 0x0C, 0x0550, 0x0C, false, true, true,
     29, 29, "clone", "C"},
    {"D1", {0x28, 0x3E, 0x21, 0x77, 0x91, 0x0B, 0x03, 0}, 0x55, 0x05, 0x00, 0x66, 0x0C, 0x0190, 0x0F, false, false,
     true, 11, 11, "clone", "D1"},
    {"D2", {0x28, 0x5B, 0x1A, 0x79, 0x97, 0x07, 0x03, 0}, 0x55, 0x05, 0x00, 0x66, 0x0C, 0x0190, 0x0F, false, false,
     true, 490, 490, "clone", "D2"},
    {"E", {0x28, 0x00, 0x5D, 0x8A, 0x23, 0x19, 0x02, 0}, 0x4B, 0x46, 0xFF, 0x10, 0x10, 0x0550, 0x0F, false, false, true,
     22, 22, "clone", "E"},
    {"F", {0x28, 0x9C, 0x3A, 0x45, 0x0A, 0x11, 0x01, 0}, 0x55, 0x00, 0xFF, 0x10, 0x0C, 0x0550, 0x0C, false, true, false,
     0, 0, "clone", "F"},
    {"G", {0x28, 0xE3, 0x5F, 0x8D, 0x2C, 0xA1, 0x77, 0}, 0x55, 0xAA, 0xFF, 0x10, 0x0C, 0x0550, 0x1F, false, false, true,
     270, 34, "clone", "G"},
    {"H", {0x28, 0x4D, 0x0B, 0x92, 0xE6, 0x3F, 0xC5, 0}, 0x55, 0xAA, 0xFF, 0x10, 0x0C, 0x0550, 0x0F, false, false, true,
     279, 101, "clone", "H"},
};

// The pointer leads into v.tests: it is valid only while that verdict lives and is not assigned
// anew. A null result means the verdict has no test of this name.
const CheckedTest* test_named(const SensorVerdict& v, const std::string& name) {
  for (const CheckedTest& t : v.tests)
    if (t.name == name) return &t;
  return nullptr;
}

TEST(SensorVerdict, EveryFamilyGetsItsVerdictAndName) {
  for (const FamilyCase& c : kFamilies) {
    const SensorVerdict v = judge_sensor(facts_of(c));
    EXPECT_EQ(std::string(verdict_name(v.verdict)), c.verdict) << c.name;
    EXPECT_EQ(v.family, c.family) << c.name;
  }
}

TEST(SensorVerdict, GenuineAndA3PassEveryTestAndA3GetsItsNote) {
  const SensorVerdict a1 = judge_sensor(facts_of(kFamilies[0]));
  // An unset result counts as a failure here, so a test that was skipped cannot slip through.
  // Hints are held to this as well, unlike in the A3 loop.
  for (const CheckedTest& t : a1.tests) EXPECT_TRUE(t.passed && *t.passed) << t.name << ": " << t.measured;
  EXPECT_TRUE(a1.notes.empty());
  const SensorVerdict a3 = judge_sensor(facts_of(kFamilies[2]));
  for (const CheckedTest& t : a3.tests) {
    if (t.hint) continue;
    EXPECT_TRUE(t.passed && *t.passed) << t.name << ": " << t.measured;
  }
  // Stops the test before notes[0] would read from an empty vector.
  ASSERT_FALSE(a3.notes.empty());
  EXPECT_NE(a3.notes[0].find("before about 2009"), std::string::npos);
}

TEST(SensorVerdict, HFailsOnlyTheGenuineTiming) {
  const SensorVerdict h = judge_sensor(facts_of(kFamilies[12]));
  for (const CheckedTest& t : h.tests) {
    if (t.hint) continue;
    // The comparison works both ways: these three must not pass, and every other test that is no
    // hint must.
    const bool timing = t.name == "conversion_12_bits" || t.name == "conversion_9_bits" || t.name == "rom_pattern";
    EXPECT_EQ(t.passed && *t.passed, !timing) << t.name << ": " << t.measured;
  }
}

// A sensor that fits no family deviates, with its failed tests: the
// simulator's data-sheet part converts in the longest time allowed.
TEST(SensorVerdict, NoFamilyFitsDeviatesWithTheFailedTest) {
  FamilyCase c = kFamilies[0];
  c.ms_12 = 750;
  // Three bits fewer halve the time three times: 750 / 8 = 93.75 ms.
  c.ms_9 = 93.75;
  const SensorVerdict v = judge_sensor(facts_of(c));
  EXPECT_EQ(v.verdict, Verdict::kDeviates);
  EXPECT_EQ(v.family, "");
  const CheckedTest* timing = test_named(v, "conversion_12_bits");
  ASSERT_NE(timing, nullptr);
  EXPECT_FALSE(*timing->passed);
  EXPECT_EQ(timing->measured, "750.0 ms");
}

// On parasite power no timing is measured; D2 shows itself by the line it
// holds after Convert T, the bytes as found still name the family.
TEST(SensorVerdict, ParasiteSensorsWithoutTimings) {
  CheckFacts d2 = facts_of(kFamilies[8]);
  d2.parasite = true;
  d2.line_held_low = true;
  // D2 loses its converted scratchpad as well as its timings, so only the found bytes, the ROM
  // code and the held line are left to name it.
  d2.converted.reset();
  d2.ms_12.reset();
  d2.ms_9.reset();
  d2.signals_end.reset();
  // The reason given here comes back in the measured text of the test with that name, after "not
  // run: ".
  d2.not_run.push_back({"polling", "it is parasite-powered"});
  SensorVerdict v = judge_sensor(d2);
  EXPECT_EQ(v.verdict, Verdict::kClone);
  EXPECT_EQ(v.family, "D2");
  EXPECT_FALSE(*test_named(v, "power_supply")->passed);
  EXPECT_EQ(test_named(v, "polling")->measured, "not run: it is parasite-powered");

  // A1 keeps its converted scratchpad, and nothing is entered in not_run: the missing times alone
  // must bring the note.
  CheckFacts a1 = facts_of(kFamilies[0]);
  a1.parasite = true;
  a1.ms_12.reset();
  a1.ms_9.reset();
  a1.signals_end.reset();
  v = judge_sensor(a1);
  EXPECT_EQ(v.verdict, Verdict::kGenuine);
  EXPECT_FALSE(v.notes.empty()) << "that untested timing may hide a clone";
}

// The kernel measures to its poll period: 20-odd and 30-odd ms clones are
// one span apart, a genuine part's 9-bit time is measured long.
TEST(SensorVerdict, CoarseTimesAreJudgedWithinTheirStep) {
  CheckFacts a1 = facts_of(kFamilies[0]);
  // With a 32 ms step, 600 ms is seen at the 19th poll (608) and 75 ms at the third (96), well
  // above the true time.
  a1.time_step_ms = 32;
  a1.ms_12 = 608;
  a1.ms_9 = 96;
  // Without the bytes before and after the write there is nothing to compare, so three_byte_write
  // must stay without a result rather than fail.
  a1.found.reset();
  a1.after_write.reset();
  SensorVerdict v = judge_sensor(a1);
  EXPECT_EQ(v.verdict, Verdict::kGenuine);
  EXPECT_EQ(test_named(v, "conversion_12_bits")->measured, "608 ms (to 32 ms)");
  EXPECT_FALSE(test_named(v, "three_byte_write")->passed.has_value());

  // The 22 ms of E and the 29 ms of C both end at the first poll, 32 ms. TH and TL now come from
  // the converted scratchpad: 4B 46 for E, 55 00 for C.
  CheckFacts e = facts_of(kFamilies[9]);
  e.time_step_ms = 32;
  e.ms_12 = 32;
  e.ms_9 = 32;
  e.found.reset();
  e.after_write.reset();
  v = judge_sensor(e);
  EXPECT_EQ(v.verdict, Verdict::kClone);
  EXPECT_EQ(v.family, "E") << "TH and TL as shipped decide over C, which keeps 12 bits";
}

TEST(SensorVerdict, TheRomAloneNamesWhatOnlyOneFamilyHas) {
  struct Case {
    std::array<uint8_t, 8> rom;
    bool clone;
    const char* family;
  } cases[] = {
      {{0x28, 0x3F, 0x9A, 0x21, 0x0B, 0, 0, 0}, false, ""},
      {{0x28, 0x61, 0x64, 0x12, 0, 0, 0, 0}, false, ""},
      {{0x28, 0xFF, 0x64, 0x1E, 0x0F, 0x8C, 0x5A, 0}, true, "C"},
      {{0x28, 0x5B, 0x1A, 0x79, 0x97, 0x07, 0x03, 0}, true, "D2"},
      {{0x28, 0xAA, 0x3C, 0x51, 0x4E, 0x17, 0x24, 0}, true, "B1"},
      {{0x28, 0x9C, 0x3A, 0x45, 0x0A, 0x11, 0x01, 0}, true, ""},
      {{0x10, 0x9C, 0x3A, 0x45, 0x0A, 0x11, 0x01, 0}, false, ""},
  };
  // A clone with an empty family has a ROM code that is not genuine but does not settle which
  // family it is. The last row repeats those bytes under family code 0x10, which must not be
  // called a clone.
  for (const Case& c : cases) {
    const RomVerdict v = judge_rom(c.rom.data());
    EXPECT_EQ(v.clone, c.clone) << rom_pattern_text(c.rom.data());
    EXPECT_EQ(v.family, c.family) << rom_pattern_text(c.rom.data());
  }
}

// A real 85 C after a conversion looks like the power-up state; the other
// 12-bit families have no clone families to be named.
TEST(SensorVerdict, OtherFamiliesAreHeldToTheirDataSheet) {
  FamilyCase c = kFamilies[0];
  // Only the family code changes; the remaining facts are those of the genuine A1 row.
  c.rom[0] = 0x22;
  CheckFacts f = facts_of(c);
  SensorVerdict v = judge_sensor(f);
  EXPECT_EQ(v.verdict, Verdict::kGenuine);
  EXPECT_EQ(test_named(v, "rom_pattern"), nullptr);
  // The same missing end signal helps describe family F under code 0x28; here it may only make the
  // sensor deviate, with no family named.
  f.signals_end = false;
  v = judge_sensor(f);
  EXPECT_EQ(v.verdict, Verdict::kDeviates);
  EXPECT_EQ(v.family, "");
}

}  // namespace
}  // namespace quillmar
