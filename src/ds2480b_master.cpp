#include "ds2480b_master.h"

#include <cstdio>
#include <cstring>

#include "ds2480b_link.h"
#include "passive_master.h"
#include "rom_search.h"
#include "pc/pc.h"

namespace quillmar::ds2480b {

namespace {

// ROM commands and function commands, as on a passive adapter.
constexpr uint8_t kSearchRom = 0xF0;
constexpr uint8_t kReadRom = 0x33;
constexpr uint8_t kMatchRom = 0x55;
constexpr uint8_t kSkipRom = 0xCC;
constexpr uint8_t kConvertT = 0x44;
constexpr uint8_t kReadScratchpad = 0xBE;
constexpr uint8_t kWriteScratchpad = 0x4E;
constexpr uint8_t kCopyScratchpad = 0x48;
constexpr uint8_t kRecallE2 = 0xB8;
constexpr uint8_t kReadPowerSupply = 0xB4;

constexpr int kAcceleratorBytes = 16;  // two bits of the chip's per ROM bit

constexpr const char* kResetFailed = "Error initalizing OneWire device\n";

// The device that MatchROM or SkipROM selected, until the function command
// that follows takes it along.
struct Selection {
  bool pending = false;
  bool by_rom = false;
  uint8_t rom[kRomSize] = {};
  int16_t index = 0;
};
Selection selections[4];

Selection& selection_of(int16_t fd) { return selections[(fd >= 1 && fd <= 4 ? fd : 1) - 1]; }

// Puts the selection's reset and ROM command first; returns how many
// answers it takes.
int16_t add_selection(int16_t fd, Transaction& t) {
  Selection& selection = selection_of(fd);
  if (!selection.pending) return 0;
  add_reset(t);
  if (selection.by_rom) {
    add_data(t, kMatchRom);
    for (int i = 0; i < kRomSize; ++i) add_data(t, selection.rom[i]);
  } else {
    add_data(t, kSkipRom);
  }
  return t.answer_count;
}

// The selection's own messages for what came of it; false when it failed.
bool selection_worked(int16_t fd, const uint8_t* answers, int16_t good, int16_t taken) {
  Selection& selection = selection_of(fd);
  if (taken == 0) return true;
  selection.pending = false;
  if (good == 0 || !ResetWorked(fd, answers[0])) {
    printf("%s", kResetFailed);
    return false;
  }
  if (good >= taken) return true;
  if (good == 1) {
    printf(selection.by_rom ? "Error issuing Match ROM command\n" : "Error issuing Skip ROM command\n");
  } else {
    printf("Error Writing byte %d of ROM #%d\n", good - 2, selection.index);
  }
  return false;
}

// A selection that no function command followed goes out on its own.
void flush_selection(int16_t fd) {
  Transaction t;
  const int16_t taken = add_selection(fd, t);
  if (taken == 0) return;
  uint8_t answers[kMaxAnswers];
  selection_worked(fd, answers, Transact(fd, t, answers), taken);
}

// The function command's part of a transaction after the selection: how
// many of its answers came right, or -1 when the selection failed (its
// message is out; the command then fails at its first step).
int16_t run_after_selection(int16_t fd, Transaction& t, int16_t taken, uint8_t* answers) {
  const int16_t good = Transact(fd, t, answers);
  if (!selection_worked(fd, answers, good, taken)) return -1;
  return good - taken;
}

// A reset at the end of a function command: fine when its answer came and
// says so.
bool reset_answered(int16_t fd, const uint8_t* answers, int16_t good, int16_t at) {
  return good > at && ResetWorked(fd, answers[at]);
}

// Waits `ms`, a negative time not at all.
void wait_ms(int16_t ms) { pc::delay(ms > 0 ? static_cast<unsigned>(ms) : 0u); }

// The function command, its wait under the strong pull-up and the reset
// that ends it, for Convert T and Copy Scratchpad; `failure` is the
// command's message.
int16_t powered_wait(int16_t fd, uint8_t command, int16_t wait, const char* failure) {
  Transaction t;
  const int16_t taken = add_selection(fd, t);
  add_byte_then_pullup(t, command);
  uint8_t answers[kMaxAnswers];
  const int16_t good = run_after_selection(fd, t, taken, answers);
  if (good < 8) {
    printf("%s", failure);
    EndPullup(fd);
    return -1;
  }
  wait_ms(wait);
  Transaction end;
  add_end_pullup(end);
  add_reset(end);
  const int16_t ended = Transact(fd, end, answers);
  if (!reset_answered(fd, answers, ended, 1)) {
    printf("%s", kResetFailed);
    return -1;
  }
  return 0;
}

// Single read slots after Convert T until one reads 1, as on a passive
// adapter; the result as ReadTemperaturePolled gives it, or -2 when no
// slot read 1 within `bound` ms (`waited` says how long it was).
int16_t poll_until_done(int16_t fd, int16_t bound, int16_t& waited) {
  wait_ms(kFirstPoll);
  waited = kFirstPoll;
  int16_t busy = 0;
  for (;; waited = static_cast<int16_t>(waited + kPollInterval)) {
    Transaction t;
    add_bit(t, true, false);
    uint8_t answer[1];
    if (Transact(fd, t, answer) < 1) return -1;
    if (BitRead(answer[0])) return busy;
    ++busy;
    if (waited + kPollInterval > bound) return -2;
    wait_ms(kPollInterval);
  }
}

}  // namespace

int16_t Setup(uint8_t CmPt) {
  if (passive::Setup(CmPt) < 0) return -1;
  selection_of(CmPt) = Selection{};
  if (SetupChip(CmPt) < 0) {
    fprintf(stderr, "quillmar: COM%d: no DS2480B answered on %s\n", CmPt, pc::port_device(CmPt));
    return -1;
  }
  return CmPt;
}

// Sends nothing, on purpose (docs/ARCHITECTURE.md): the selection goes
// out with the function command after it.
int16_t MatchROM(int16_t fd, int16_t timeout, _roms* rom_list, int16_t rom) {
  (void)timeout;  // the waits have fixed bounds
  if (rom_list->roms == nullptr || rom < 0 || rom >= rom_list->max) {
    printf("ROM #%d is not in the sensor list\n", rom);
    return -1;
  }
  flush_selection(fd);
  Selection& selection = selection_of(fd);
  selection.pending = true;
  selection.by_rom = true;
  selection.index = rom;
  memcpy(selection.rom, rom_list->roms + kRomSize * rom, kRomSize);
  return 0;
}

int16_t SkipROM(int16_t fd, int16_t timeout) {
  (void)timeout;
  flush_selection(fd);
  Selection& selection = selection_of(fd);
  selection.pending = true;
  selection.by_rom = false;
  return 0;
}

int16_t ReadTemperature(int16_t fd, int16_t fail_time, int16_t read_time) {
  (void)fail_time;
  return powered_wait(fd, kConvertT, read_time, "Error issuing Read Temperature command\n");
}

int16_t WriteEE(int16_t fd, int16_t fail_time, int16_t read_time) {
  (void)fail_time;
  return powered_wait(fd, kCopyScratchpad, read_time, "Error Writing TH/TL limits to EEPROM\n");
}

int16_t ReadTemperaturePolled(int16_t fd, int16_t fail_time, int16_t bound) {
  (void)fail_time;
  Transaction t;
  const int16_t taken = add_selection(fd, t);
  add_data(t, kConvertT);
  uint8_t answers[kMaxAnswers];
  if (run_after_selection(fd, t, taken, answers) < 1) {
    printf("Error issuing Read Temperature command\n");
    return -1;
  }
  int16_t waited = 0;
  const int16_t busy = poll_until_done(fd, bound, waited);
  if (busy == -1) {
    printf("Error reading conversion status\n");
    return -1;
  }
  Transaction end;
  add_reset(end);
  const bool reset = reset_answered(fd, answers, Transact(fd, end, answers), 0);
  if (busy == -2) {
    if (!reset) printf("%s", kResetFailed);
    printf("Conversion not finished after %d ms\n", waited);
    return -1;
  }
  if (!reset) {
    printf("%s", kResetFailed);
    return -1;
  }
  return busy;
}

int16_t ReadScratchpad(int16_t fd, int16_t timeout, uint8_t* scpad) {
  (void)timeout;
  Transaction t;
  const int16_t taken = add_selection(fd, t);
  add_data(t, kReadScratchpad);
  for (int i = 0; i < kScratchpadSize; ++i) add_read(t);
  add_reset(t);
  uint8_t answers[kMaxAnswers];
  const int16_t good = run_after_selection(fd, t, taken, answers);
  if (good < 1) {
    printf("Error issuing Read Scratchpad command\n");
    return -1;
  }
  const uint8_t* read = answers + taken + 1;
  for (int i = 0; i + 1 < good && i < kScratchpadSize; ++i) scpad[i] = read[i];
  if (good <= kScratchpadSize) {
    printf("Error reading byte %d of scratchpad\n", good - 1);
    return -1;
  }
  if (!reset_answered(fd, answers + taken, good, 1 + kScratchpadSize)) {
    printf("%s", kResetFailed);
    return -1;
  }
  return CheckScratchpadCrc(scpad);
}

int16_t ReadPWR(int16_t fd, int16_t timeout) {
  (void)timeout;
  Transaction t;
  const int16_t taken = add_selection(fd, t);
  add_data(t, kReadPowerSupply);
  add_bit(t, true, false);
  add_reset(t);
  uint8_t answers[kMaxAnswers];
  const int16_t good = run_after_selection(fd, t, taken, answers);
  if (good < 1) {
    printf("Error reading power supply status\n");
    return -1;
  }
  if (good < 2) {
    printf("Error reading Power Status\n");
    return -1;
  }
  if (!reset_answered(fd, answers + taken, good, 2)) {
    printf("%s", kResetFailed);
    return -1;
  }
  // As the passive link lays a single slot out: bit 7.
  return BitRead(answers[taken + 1]) ? 0x80 : 0x00;
}

namespace {

const char* const kWriteFailures[] = {"Error writing to scratchpad\n", "Error writing TH limit\n",
                                      "Error writing TL limit\n", "Error writing configuration\n"};

// Write Scratchpad of `bytes` (TH, TL and, for the 12-bit families, the
// configuration) to the selected device, then a reset; kWriteFailures[i]
// names the byte whose answer did not come, the first the command itself.
int16_t write_scratchpad(int16_t fd, const uint8_t* bytes, int16_t count) {
  Transaction t;
  const int16_t taken = add_selection(fd, t);
  add_data(t, kWriteScratchpad);
  for (int16_t i = 0; i < count; ++i) add_data(t, bytes[i]);
  add_reset(t);
  uint8_t answers[kMaxAnswers];
  const int16_t good = run_after_selection(fd, t, taken, answers);
  if (good < count + 1) {
    printf("%s", kWriteFailures[good < 0 ? 0 : good]);
    return -1;
  }
  if (!reset_answered(fd, answers + taken, good, static_cast<int16_t>(count + 1))) {
    printf("%s", kResetFailed);
    return -1;
  }
  return 0;
}

}  // namespace

int16_t WriteLimits(int16_t fd, int16_t timeout, int16_t tl, int16_t th) {
  (void)timeout;
  const uint8_t bytes[] = {static_cast<uint8_t>(th), static_cast<uint8_t>(tl)};
  return write_scratchpad(fd, bytes, 2);
}

int16_t WriteConfig(int16_t fd, int16_t timeout, uint8_t th, uint8_t tl, uint8_t config) {
  (void)timeout;
  const uint8_t bytes[] = {th, tl, config};
  return write_scratchpad(fd, bytes, 3);
}

// The copy runs under the strong pull-up, which a parasite-powered sensor
// writes its EEPROM from and an externally powered one does not mind.
int16_t CopyScratchpad(int16_t fd, int16_t timeout, bool parasite) {
  (void)timeout;
  (void)parasite;
  return powered_wait(fd, kCopyScratchpad, kCopyMs, "Error issuing Copy Scratchpad command\n");
}

int16_t ReadEE(int16_t fd, int16_t timeout) {
  (void)timeout;
  Transaction t;
  const int16_t taken = add_selection(fd, t);
  add_data(t, kRecallE2);
  add_reset(t);
  uint8_t answers[kMaxAnswers];
  const int16_t good = run_after_selection(fd, t, taken, answers);
  if (good < 1) {
    printf("Error reading TL/TH limits from EEPROM\n");
    return -1;
  }
  if (!reset_answered(fd, answers + taken, good, 1)) {
    printf("%s", kResetFailed);
    return -1;
  }
  return 0;
}

int16_t ReadROM(int16_t fd, int16_t timeout) {
  (void)timeout;
  flush_selection(fd);
  Transaction t;
  add_reset(t);
  add_data(t, kReadRom);
  for (int i = 0; i < kRomSize; ++i) add_read(t);
  uint8_t answers[kMaxAnswers];
  const int16_t good = Transact(fd, t, answers);
  if (good < 1 || !ResetWorked(fd, answers[0])) {
    printf("%s", kResetFailed);
    return -1;
  }
  if (good < 2) {
    printf("Error issuing Read ROM command\n");
    return -1;
  }
  printf("ROM #");
  // A byte that did not come shows as the link's failed result, FFFF.
  for (int i = 0; i < kRomSize; ++i) printf("%02X", 2 + i < good ? answers[2 + i] : 0xFFFFu);
  printf("\n");
  return 0;
}

int16_t ReadPowerAll(int16_t fd, int16_t timeout) {
  (void)timeout;
  flush_selection(fd);
  Transaction t;
  add_reset(t);
  add_data(t, kSkipRom);
  add_data(t, kReadPowerSupply);
  add_bit(t, true, false);
  add_reset(t);
  uint8_t answers[kMaxAnswers];
  const int16_t good = Transact(fd, t, answers);
  if (good < t.answer_count || !ResetWorked(fd, answers[0]) || !ResetWorked(fd, answers[4])) return -1;
  // A read slot that reads 0 is a parasite-powered device only where the
  // bus carried the command as it was sent.
  if (answers[1] != kSkipRom || answers[2] != kReadPowerSupply) {
    return answers[1] == 0 && answers[2] == 0 && !BitRead(answers[3]) ? kPowerAnswerLineLow : kPowerAnswerDisturbed;
  }
  return BitRead(answers[3]) ? 1 : 0;
}

int16_t ConvertAll(int16_t fd, int16_t timeout, int16_t least, int16_t poll_bound) {
  (void)timeout;
  flush_selection(fd);
  Transaction t;
  add_reset(t);
  add_data(t, kSkipRom);
  // Waited out, the conversion runs under the strong pull-up, which feeds
  // every parasite-powered device at once; polled, it cannot.
  if (poll_bound > 0) {
    add_data(t, kConvertT);
  } else {
    add_byte_then_pullup(t, kConvertT);
  }
  uint8_t answers[kMaxAnswers];
  if (Transact(fd, t, answers) < t.answer_count || !ResetWorked(fd, answers[0])) {
    if (poll_bound <= 0) EndPullup(fd);
    return -1;
  }
  int16_t waited = 0;
  int16_t busy = 0;
  if (poll_bound > 0) {
    busy = poll_until_done(fd, poll_bound, waited);
    if (busy < 0) {
      Transaction end;
      add_reset(end);
      Transact(fd, end, answers);
      return -1;
    }
  }
  if (least > waited) wait_ms(static_cast<int16_t>(least - waited));
  Transaction end;
  if (poll_bound <= 0) add_end_pullup(end);
  add_reset(end);
  const int16_t ended = Transact(fd, end, answers);
  if (!reset_answered(fd, answers, ended, end.answer_count - 1)) return -1;
  return busy;
}

int16_t StrongPullup(int16_t fd) {
  (void)fd;
  return 1;
}

int16_t SearchROM(int16_t fd, int16_t timeout, _roms* rom_list) {
  int16_t passed_over[kMaxFamilies];
  return ds2480b::SearchFamilies(fd, timeout, rom_list, &kDs1820Family, 1, passed_over);
}

// The same walk as on a passive adapter, the 1 branch before the 0 branch
// from bit position 0 upwards, one pass a transaction: the accelerator
// takes at each discrepancy the branch the request asks for and says
// where the discrepancies were.
int16_t SearchFamilies(int16_t fd, int16_t timeout, _roms* rom_list, const uint8_t* keep, int16_t keep_count,
                       int16_t passed_over[kMaxFamilies]) {
  (void)timeout;
  flush_selection(fd);
  SearchWalk walk;
  uint8_t serial_num[kRomBits];
  begin_search(walk, rom_list, passed_over);

  bool done = false;
  while (!done) {
    if (!another_pass(walk)) return -1;

    Transaction t;
    add_reset(t);
    add_data(t, kSearchRom);
    add_search_accelerator(t, true);
    for (int k = 0; k < kAcceleratorBytes; ++k) {
      uint8_t request = 0;
      for (int pair = 0; pair < 4; ++pair)
        if (walk.shift_reg[4 * k + pair]) request |= static_cast<uint8_t>(1u << (2 * pair + 1));
      add_read(t, request);
    }
    add_search_accelerator(t, false);
    uint8_t answers[kMaxAnswers];
    const int16_t good = Transact(fd, t, answers);
    if (good < 1 || !ResetWorked(fd, answers[0])) {
      printf("%s", kResetFailed);
      return -1;
    }
    // Nobody answers: the search ends, as where both read slots give 1.
    if (!ResetFoundDevices(answers[0]) || good < t.answer_count) return -1;

    for (int x = 0; x < kRomBits; ++x) {
      const uint8_t pair = static_cast<uint8_t>(answers[2 + x / 4] >> (2 * (x % 4)));
      const uint8_t taken = (pair >> 1) & 1;
      serial_num[x] = taken;
      walk.shift_reg[x] = (pair & 1) ? taken : 0;
    }
    if (take_code(walk, serial_num, rom_list, keep, keep_count, passed_over) < 0) return -1;
    done = walk_done(walk);
  }

  Transaction end;
  add_reset(end);
  uint8_t answer[1];
  if (Transact(fd, end, answer) < 1 || !ResetWorked(fd, answer[0])) {
    printf("%s", kResetFailed);
    return -1;
  }
  return walk.found;
}

}  // namespace quillmar::ds2480b
