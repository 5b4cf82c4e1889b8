#include "device_sequences.h"

#include <cstdio>
#include <cstring>

#include "crc8.h"
#include "device_messages.h"
#include "ds1820.h"
#include "rom_search.h"
#include "pc/pc.h"

namespace quillmar::sequences {

namespace {

// ROM commands.
constexpr uint8_t kSearchRom = 0xF0;
constexpr uint8_t kReadRom = 0x33;
constexpr uint8_t kMatchRom = 0x55;
constexpr uint8_t kSkipRom = 0xCC;

// Function commands of the DS1820 and of the 12-bit families.
constexpr uint8_t kConvertT = 0x44;
constexpr uint8_t kReadScratchpad = 0xBE;
constexpr uint8_t kWriteScratchpad = 0x4E;
constexpr uint8_t kCopyScratchpad = 0x48;
constexpr uint8_t kRecallE2 = 0xB8;
constexpr uint8_t kReadPowerSupply = 0xB4;

void say(const char* message) { printf("%s", message); }

// Waits `ms`, a negative time not at all rather than for ever.
void wait_ms(int16_t ms) { pc::delay(ms > 0 ? static_cast<unsigned>(ms) : 0u); }

// The device that MatchROM or SkipROM selected, on a kind that sends it
// with the function command after it, until that command takes it along.
struct Selection {
  bool pending = false;
  bool by_rom = false;
  uint8_t rom[kRomSize] = {};
  int16_t index = 0;
  // The scratchpad the selection is for was read with the whole bus's:
  // nothing needs to go out for it.
  bool from_stash = false;
};

// What a port keeps between operations.
struct PortState {
  Selection selection;
  // The reset that ends Read Power Supply or a conversion of the whole bus
  // waits for the next transaction, to go out in one write with its first
  // reset.
  bool closing_reset_pending = false;
  bool closing_reset_failed = false;  // the last one sent did not come back
  // The scratchpads read with the whole bus's after a conversion, by place
  // in the list, each until its own MatchROM and ReadScratchpad take it.
  struct Stashed {
    uint8_t rom[kRomSize];
    uint8_t scratchpad[kScratchpadSize];
  };
  std::vector<Stashed> stash;
  std::vector<bool> stashed;
  bool short_batch_noted = false;
};
PortState ports[4];

PortState& port_of(int16_t fd) { return ports[(fd >= 1 && fd <= 4 ? fd : 1) - 1]; }
Selection& selection_of(int16_t fd) { return port_of(fd).selection; }

// Every transaction goes out through here: a closing reset that waits is
// put first. The result counts `t`'s own steps that came right. When the
// waiting reset failed, the operation it closed has failed: the next one
// of the whole bus (`closes_it`) then fails at once (the caller sees
// closing_reset_failed), any other goes out on its own after it, as it
// would have after that operation's failure.
int16_t send(const SerialBusMaster& bus, int16_t fd, BusTransaction& t, bool closes_it = false) {
  PortState& port = port_of(fd);
  port.closing_reset_failed = false;
  if (!port.closing_reset_pending) return bus.transact(fd, t);
  port.closing_reset_pending = false;
  t.steps.insert(t.steps.begin(), BusStep{BusStepKind::kReset, 0, false});
  const int16_t good = bus.transact(fd, t);
  t.steps.erase(t.steps.begin());
  t.results.erase(t.results.begin());
  if (good > 0) return static_cast<int16_t>(good - 1);
  port.closing_reset_failed = true;
  if (closes_it) return 0;
  return bus.transact(fd, t);
}

// A closing reset that waits goes out on its own.
void discharge_closing_reset(const SerialBusMaster& bus, int16_t fd) {
  PortState& port = port_of(fd);
  if (!port.closing_reset_pending) return;
  port.closing_reset_pending = false;
  BusTransaction t;
  t.reset();
  port.closing_reset_failed = bus.transact(fd, t) < 1;
}

// Defers the closing reset of a bus-wide operation that prints nothing;
// what came of it shows in the next transaction.
void defer_closing_reset(int16_t fd) { port_of(fd).closing_reset_pending = true; }

// The selection's steps: a reset, then Match ROM with the code or Skip ROM.
void add_selection(BusTransaction& t, const Selection& selection) {
  t.reset();
  if (selection.by_rom) {
    t.write(kMatchRom);
    for (int i = 0; i < kRomSize; ++i) t.write(selection.rom[i]);
  } else {
    t.write(kSkipRom);
  }
}

int16_t selection_steps(const Selection& selection) { return selection.by_rom ? 2 + kRomSize : 2; }

// The selection's own message for the step that failed, when one did;
// `good` of its steps came right.
bool selection_worked(const Selection& selection, int16_t good) {
  if (good >= selection_steps(selection)) return true;
  if (good == 0) {
    say(messages::kResetFailed);
  } else if (good == 1) {
    say(selection.by_rom ? messages::kMatchRomFailed : messages::kSkipRomFailed);
  } else {
    printf(messages::kRomByteFailed, good - 2, selection.index);
  }
  return false;
}

int16_t run_selection(const SerialBusMaster& bus, int16_t fd, Selection& selection) {
  BusTransaction t;
  add_selection(t, selection);
  selection.pending = false;
  return selection_worked(selection, send(bus, fd, t)) ? 0 : -1;
}

// A selection that no function command followed goes out on its own,
// before a transaction that begins with a reset of its own.
void flush_selection(const SerialBusMaster& bus, int16_t fd) {
  Selection& selection = selection_of(fd);
  if (selection.pending && selection.from_stash) selection.pending = false;
  if (selection.pending) run_selection(bus, fd, selection);
}

// Before an operation other than MatchROM and ReadScratchpad: a selection
// answered from the stash goes out after all, and an operation of the
// whole bus, or of no device selected by its ROM, ends the stash.
void settle(const SerialBusMaster& bus, int16_t fd, bool bus_wide) {
  PortState& port = port_of(fd);
  Selection& selection = port.selection;
  if (selection.pending && selection.from_stash) {
    selection.from_stash = false;
    if (!bus.selection_with_command) run_selection(bus, fd, selection);
  }
  if (bus_wide || !selection.by_rom) {
    port.stash.clear();
    port.stashed.clear();
  }
}

int16_t select(const SerialBusMaster& bus, int16_t fd, bool by_rom, const uint8_t* rom, int16_t index) {
  flush_selection(bus, fd);
  PortState& port = port_of(fd);
  Selection& selection = port.selection;
  selection.pending = true;
  selection.by_rom = by_rom;
  selection.index = index;
  selection.from_stash = false;
  if (rom != nullptr) memcpy(selection.rom, rom, kRomSize);
  if (by_rom && index >= 0 && static_cast<size_t>(index) < port.stashed.size() && port.stashed[index] &&
      memcmp(port.stash[index].rom, rom, kRomSize) == 0) {
    selection.from_stash = true;
    return 0;
  }
  // Its failures are said with the command's, before that command's own.
  if (bus.selection_with_command) return 0;
  return run_selection(bus, fd, selection);
}

// The function command's steps, after the selection where one waits for
// it, in one transaction: how many of the command's steps came right, or
// -1 when the selection failed (its message is out; the command then
// fails at its first step). `command.results` are the command's.
int16_t run_after_selection(const SerialBusMaster& bus, int16_t fd, BusTransaction& command) {
  Selection& selection = selection_of(fd);
  if (!selection.pending) return send(bus, fd, command);
  BusTransaction t;
  add_selection(t, selection);
  const int16_t taken = t.size();
  t.steps.insert(t.steps.end(), command.steps.begin(), command.steps.end());
  const int16_t good = send(bus, fd, t);
  selection.pending = false;
  command.results.assign(t.results.begin() + taken, t.results.end());
  if (!selection_worked(selection, good)) return -1;
  return static_cast<int16_t>(good - taken);
}

// A transaction of its own, the selection waiting before it sent first:
// whether every step came right.
bool run_alone(const SerialBusMaster& bus, int16_t fd, BusTransaction& t, bool closes_it = false) {
  flush_selection(bus, fd);
  return send(bus, fd, t, closes_it) == t.size();
}

bool reset_alone(const SerialBusMaster& bus, int16_t fd) {
  BusTransaction t;
  t.reset();
  return run_alone(bus, fd, t);
}

// How a poll after Convert T ended.
struct Poll {
  enum { kDone, kLinkFailed, kNotFinished } outcome;
  int16_t busy;    // slots that read 0
  int16_t waited;  // ms since the command
};

// Read slots after Convert T until one reads 1, within `bound` ms. Some
// clones answer a read slot right after the command wrongly: the first one
// waits a little.
Poll poll_conversion(const SerialBusMaster& bus, int16_t fd, int16_t bound) {
  wait_ms(kFirstPoll);
  Poll poll = {Poll::kDone, 0, kFirstPoll};
  for (;; poll.waited = static_cast<int16_t>(poll.waited + kPollInterval)) {
    BusTransaction t;
    t.read_slot();
    if (send(bus, fd, t) < 1) {
      poll.outcome = Poll::kLinkFailed;
      return poll;
    }
    if (t.results[0] != 0) return poll;
    ++poll.busy;
    if (poll.waited + kPollInterval > bound) {
      poll.outcome = Poll::kNotFinished;
      return poll;
    }
    wait_ms(kPollInterval);
  }
}

// A function command that is waited out (Convert T, Copy Scratchpad), on a
// kind with one under its strong pull-up, then the reset that ends it;
// `failure` is the command's message.
int16_t powered_wait(const SerialBusMaster& bus, int16_t fd, uint8_t command, int16_t wait, const char* failure) {
  BusTransaction t;
  t.write_then_pullup(command);
  if (run_after_selection(bus, fd, t) < 1) {
    say(failure);
    bus.drop_pullup(fd);
    return -1;
  }
  wait_ms(wait);
  BusTransaction end;
  end.end_pullup();
  end.reset();
  if (!run_alone(bus, fd, end)) {
    say(messages::kResetFailed);
    return -1;
  }
  return 0;
}

// Write Scratchpad of `bytes` (TH, TL and, for the 12-bit families, the
// configuration) to the selected device, then a reset.
int16_t write_scratchpad(const SerialBusMaster& bus, int16_t fd, const uint8_t* bytes, int16_t count) {
  BusTransaction t;
  t.write(kWriteScratchpad);
  for (int16_t i = 0; i < count; ++i) t.write(bytes[i]);
  t.reset();
  const int16_t good = run_after_selection(bus, fd, t);
  if (good < count + 1) {
    say(messages::kWriteFailures[good < 0 ? 0 : good]);
    return -1;
  }
  if (good < count + 2) {
    say(messages::kResetFailed);
    return -1;
  }
  return 0;
}

}  // namespace

int16_t Setup(const SerialBusMaster& bus, uint8_t port) {
  port_of(port) = PortState{};
  return bus.setup(port);
}

int16_t MatchROM(const SerialBusMaster& bus, int16_t fd, const uint8_t* rom, int16_t index) {
  // No reset after it: the device stays selected for the function command.
  return select(bus, fd, true, rom, index);
}

int16_t SkipROM(const SerialBusMaster& bus, int16_t fd) {
  settle(bus, fd, true);
  return select(bus, fd, false, nullptr, 0);
}

int16_t ReadROM(const SerialBusMaster& bus, int16_t fd) {
  settle(bus, fd, true);
  flush_selection(bus, fd);
  BusTransaction t;
  t.reset();
  t.write(kReadRom);
  for (int i = 0; i < kRomSize; ++i) t.read_apart();
  const int16_t good = send(bus, fd, t);
  if (good < 1) {
    say(messages::kResetFailed);
    return -1;
  }
  if (good < 2) {
    say(messages::kReadRomFailed);
    return -1;
  }
  say(messages::kRomShown);
  // The bytes are shown as they came, a failed read included: that one as
  // the link's 16-bit result, FFFF, whatever the width of an int here.
  for (int i = 0; i < kRomSize; ++i) {
    const int16_t byte = t.results[static_cast<size_t>(2 + i)];
    printf("%02X", byte >= 0 ? static_cast<unsigned>(byte) : 0xFFFFu);
  }
  printf("\n");
  return 0;
}

int16_t ReadTemperature(const SerialBusMaster& bus, int16_t fd, int16_t read_time) {
  settle(bus, fd, false);
  return powered_wait(bus, fd, kConvertT, read_time, messages::kConvertFailed);
}

int16_t WriteEE(const SerialBusMaster& bus, int16_t fd, int16_t read_time) {
  settle(bus, fd, false);
  return powered_wait(bus, fd, kCopyScratchpad, read_time, messages::kWriteLimitsToEepromFailed);
}

// A parasite-powered sensor writes its EEPROM from the strong pull-up
// where the kind has one, and an externally powered one does not mind it;
// on a passive adapter the adapter's pull-up is all it gets, the line left
// alone for the whole copy.
int16_t CopyScratchpad(const SerialBusMaster& bus, int16_t fd) {
  settle(bus, fd, false);
  return powered_wait(bus, fd, kCopyScratchpad, kCopyMs, messages::kCopyScratchpadFailed);
}

int16_t ReadTemperaturePolled(const SerialBusMaster& bus, int16_t fd, int16_t bound) {
  settle(bus, fd, false);
  BusTransaction t;
  t.write(kConvertT);
  if (run_after_selection(bus, fd, t) < 1) {
    say(messages::kConvertFailed);
    return -1;
  }
  const Poll poll = poll_conversion(bus, fd, bound);
  if (poll.outcome == Poll::kLinkFailed) {
    say(messages::kConversionStatusFailed);
    return -1;
  }
  const bool reset = reset_alone(bus, fd);
  if (!reset) say(messages::kResetFailed);
  if (poll.outcome == Poll::kNotFinished) {
    printf(messages::kConversionNotFinished, poll.waited);
    return -1;
  }
  return reset ? poll.busy : -1;
}

// Read slots that answer 1 for this long after Convert T come from a
// sensor that does not signal its conversion; some clones' polls are
// valid only from about a millisecond on.
constexpr double kLeadingOnesUs = 3000;

int16_t ConvertTimed(const SerialBusMaster& bus, int16_t fd, int16_t bound, ConversionTiming* timing) {
  *timing = {};
  Selection& selection = selection_of(fd);
  BusTransaction t;
  if (selection.pending) add_selection(t, selection);
  const int16_t taken = t.size();
  t.write(kConvertT);
  ReadSlotRun run;
  const int16_t good = bus.timed_poll(fd, t, bound * 1000.0, kLeadingOnesUs, run);
  const bool was_pending = selection.pending;
  selection.pending = false;
  if (was_pending && !selection_worked(selection, good)) return -1;
  if (good - taken < 1) {
    say(messages::kConvertFailed);
    return -1;
  }
  if (run.failed) {
    say(messages::kConversionStatusFailed);
    return -1;
  }
  const bool reset = reset_alone(bus, fd);
  if (!reset) say(messages::kResetFailed);
  if (!run.ended && run.zeros > 0 && !run.gaps) {
    printf(messages::kConversionNotFinished, bound);
    return -1;
  }
  if (run.gaps) {
    // The conversion ran all the same; its time is not the slots' count.
    timing->why = "the adapter's slots could not be kept back to back on this line (it passes the answers on "
                  "late, as a USB bridge does), and the host's clock would not time it finely";
    return reset ? kConversionNotTimed : -1;
  }
  timing->signalled = run.ended;
  timing->end_ms = run.end_us / 1000;
  timing->early_done_ms = run.leading_ones > 0 ? run.early_us / 1000 : 0;
  timing->step_ms = run.step_us / 1000;
  return reset ? 0 : -1;
}

int16_t ReadScratchpad(const SerialBusMaster& bus, int16_t fd, uint8_t* scpad) {
  PortState& port = port_of(fd);
  if (port.selection.pending && port.selection.from_stash) {
    // Read with the whole bus's.
    const int16_t index = port.selection.index;
    port.selection.pending = false;
    port.selection.from_stash = false;
    port.stashed[index] = false;
    memcpy(scpad, port.stash[index].scratchpad, kScratchpadSize);
    return CheckScratchpadCrc(scpad);
  }
  // The command, the nine bytes and the closing reset.
  BusTransaction t;
  t.write(kReadScratchpad);
  for (int i = 0; i < kScratchpadSize; ++i) t.read();
  t.reset();
  const int16_t good = run_after_selection(bus, fd, t);
  if (good < 1) {
    say(messages::kReadScratchpadFailed);
    return -1;
  }
  // The bytes read before a failure are kept, as they came.
  for (int i = 0; i + 1 < good && i < kScratchpadSize; ++i)
    scpad[i] = static_cast<uint8_t>(t.results[static_cast<size_t>(1 + i)]);
  if (good <= kScratchpadSize) {
    printf(messages::kScratchpadByteFailed, good - 1);
    return -1;
  }
  if (good <= 1 + kScratchpadSize) {
    say(messages::kResetFailed);
    return -1;
  }
  return CheckScratchpadCrc(scpad);
}

int16_t ReadSupply(const SerialBusMaster& bus, int16_t fd) {
  settle(bus, fd, false);
  BusTransaction t;
  t.write(kReadPowerSupply);
  t.read_slot();
  t.reset();
  // A selection that waits for it goes with it, and says nothing either.
  Selection& selection = selection_of(fd);
  BusTransaction whole;
  if (selection.pending) add_selection(whole, selection);
  selection.pending = false;
  const int16_t taken = whole.size();
  whole.steps.insert(whole.steps.end(), t.steps.begin(), t.steps.end());
  if (send(bus, fd, whole) < whole.size()) return -1;
  return whole.results[static_cast<size_t>(taken + 1)] != 0 ? 1 : 0;
}

int16_t ReadPWR(const SerialBusMaster& bus, int16_t fd) {
  settle(bus, fd, false);
  BusTransaction t;
  t.write(kReadPowerSupply);
  t.read_slot();
  t.reset();
  const int16_t good = run_after_selection(bus, fd, t);
  if (good < 1) {
    say(messages::kPowerCommandFailed);
    return -1;
  }
  if (good < 2) {
    say(messages::kPowerSlotFailed);
    return -1;
  }
  if (good < 3) {
    say(messages::kResetFailed);
    return -1;
  }
  // As the passive link lays a single slot out: bit 7.
  return t.results[1] != 0 ? 0x80 : 0x00;
}

int16_t WriteLimits(const SerialBusMaster& bus, int16_t fd, int16_t tl, int16_t th) {
  settle(bus, fd, false);
  // The DS1820 takes TH first: scratchpad byte 2, then TL into byte 3.
  const uint8_t bytes[] = {static_cast<uint8_t>(th), static_cast<uint8_t>(tl)};
  return write_scratchpad(bus, fd, bytes, 2);
}

int16_t WriteConfig(const SerialBusMaster& bus, int16_t fd, uint8_t th, uint8_t tl, uint8_t config) {
  settle(bus, fd, false);
  const uint8_t bytes[] = {th, tl, config};
  return write_scratchpad(bus, fd, bytes, 3);
}

int16_t ReadEE(const SerialBusMaster& bus, int16_t fd) {
  settle(bus, fd, false);
  BusTransaction t;
  t.write(kRecallE2);
  t.reset();
  const int16_t good = run_after_selection(bus, fd, t);
  if (good < 1) {
    say(messages::kRecallFailed);
    return -1;
  }
  if (good < 2) {
    say(messages::kResetFailed);
    return -1;
  }
  return 0;
}

int16_t ReadPowerAll(const SerialBusMaster& bus, int16_t fd) {
  settle(bus, fd, true);
  BusTransaction t;
  // Its 17 slots in one burst, though a 16550A's FIFO holds 16.
  t.streamed = true;
  t.reset();
  t.write(kSkipRom);
  t.write(kReadPowerSupply);
  t.read_slot();
  if (!run_alone(bus, fd, t, true)) return -1;
  // Its closing reset goes out with the next transaction's first.
  defer_closing_reset(fd);
  const std::vector<int16_t>& r = t.results;
  // A read slot that reads 0 is a parasite-powered device only on a line
  // that carried the command as it was sent.
  if (r[1] != kSkipRom || r[2] != kReadPowerSupply) {
    return r[1] == 0 && r[2] == 0 && r[3] == 0 ? kPowerAnswerLineLow : kPowerAnswerDisturbed;
  }
  return r[3] != 0 ? 1 : 0;
}

int16_t ConvertAll(const SerialBusMaster& bus, int16_t fd, int16_t least, int16_t poll_bound) {
  settle(bus, fd, true);
  // Waited out, the conversion runs under the strong pull-up where the
  // kind has one, which feeds every parasite-powered device at once;
  // polled, it cannot.
  const bool powered = poll_bound <= 0;
  BusTransaction t;
  t.streamed = true;
  t.reset();
  t.write(kSkipRom);
  if (powered) {
    t.write_then_pullup(kConvertT);
  } else {
    t.write(kConvertT);
  }
  if (!run_alone(bus, fd, t, true)) {
    if (powered && !port_of(fd).closing_reset_failed) bus.drop_pullup(fd);
    return -1;
  }
  int16_t waited = 0;
  int16_t busy = 0;
  if (!powered) {
    const Poll poll = poll_conversion(bus, fd, poll_bound);
    if (poll.outcome != Poll::kDone) {
      reset_alone(bus, fd);
      return -1;
    }
    waited = poll.waited;
    busy = poll.busy;
  }
  if (least > waited) wait_ms(static_cast<int16_t>(least - waited));
  if (powered) {
    BusTransaction end;
    end.end_pullup();
    if (!run_alone(bus, fd, end)) return -1;
  }
  // The closing reset goes out with the next transaction's first: the
  // whole bus's reads (FetchScratchpads) say what came of it.
  defer_closing_reset(fd);
  return busy;
}

// A depth-first walk of the tree of ROM codes from bit position 0 upwards,
// the 1 branch before the 0 branch, one device per pass.
int16_t SearchFamilies(const SerialBusMaster& bus, int16_t fd, _roms* rom_list, const uint8_t* keep,
                       int16_t keep_count, int16_t passed_over[kMaxFamilies]) {
  settle(bus, fd, true);
  flush_selection(bus, fd);
  discharge_closing_reset(bus, fd);
  SearchWalk walk;
  uint8_t serial_num[kRomBits];  // the bits of the code this pass selected
  begin_search(walk, rom_list, passed_over);

  bool done = false;
  while (!done) {
    if (!another_pass(walk)) return -1;
    switch (bus.search_pass(fd, kSearchRom, walk.shift_reg, serial_num)) {
      case SearchPass::kResetFailed:
        say(messages::kResetFailed);
        return -1;
      case SearchPass::kNobody:
        return -1;
      case SearchPass::kSelected:
        break;
    }
    if (take_code(walk, serial_num, rom_list, keep, keep_count, passed_over) < 0) return -1;
    done = walk_done(walk);
  }

  if (!reset_alone(bus, fd)) {
    say(messages::kResetFailed);
    return -1;
  }
  return walk.found;
}

namespace {

// Per sensor what its MatchROM and ReadScratchpad would send: a reset,
// Match ROM with its code, Read Scratchpad, the nine bytes and the closing
// reset. Between two sensors two resets follow each other: a passive
// adapter writes them at once.
constexpr int16_t kStepsPerSensor = 1 + 1 + kRomSize + 1 + kScratchpadSize + 1;

void add_scratchpad_read(BusTransaction& t, const uint8_t* rom) {
  t.reset();
  t.write(kMatchRom);
  for (int i = 0; i < kRomSize; ++i) t.write(rom[i]);
  t.write(kReadScratchpad);
  for (int i = 0; i < kScratchpadSize; ++i) t.read();
  t.reset();
}

}  // namespace

int16_t FetchScratchpads(const SerialBusMaster& bus, int16_t fd, const _roms* rom_list) {
  settle(bus, fd, true);
  flush_selection(bus, fd);
  PortState& port = port_of(fd);
  const bool after_conversion = port.closing_reset_pending;
  BusTransaction t;
  t.streamed = true;
  t.has_fallback = true;
  for (int16_t sensor = 0; sensor < rom_list->max; ++sensor) add_scratchpad_read(t, rom_of(rom_list, sensor));
  const int16_t good = send(bus, fd, t, true);
  if (after_conversion && port.closing_reset_failed) return -1;
  if (good < t.size() && !port.short_batch_noted) {
    port.short_batch_noted = true;
    fprintf(stderr,
            "quillmar: COM%d: the reads of the whole bus in one exchange failed at sensor %d; the sensors from there "
            "on are read each in an exchange of its own\n",
            fd, good / kStepsPerSensor);
  }
  port.stash.assign(static_cast<size_t>(rom_list->max), PortState::Stashed{});
  port.stashed.assign(static_cast<size_t>(rom_list->max), false);
  for (int16_t sensor = 0; sensor < rom_list->max; ++sensor) {
    // A sensor's bytes count once the next sensor's reset and Match ROM
    // came back right after them (or the whole exchange did): a byte lost
    // on the way would have moved every answer after it.
    const int16_t next = static_cast<int16_t>((sensor + 1) * kStepsPerSensor);
    if (good < t.size() && good < next + 2) break;
    PortState::Stashed& entry = port.stash[static_cast<size_t>(sensor)];
    memcpy(entry.rom, rom_of(rom_list, sensor), kRomSize);
    for (int i = 0; i < kScratchpadSize; ++i)
      entry.scratchpad[i] = static_cast<uint8_t>(t.results[static_cast<size_t>(sensor * kStepsPerSensor + 11 + i)]);
    port.stashed[static_cast<size_t>(sensor)] = crc8(entry.scratchpad, kScratchpadSize) == 0;
  }
  // One that failed its CRC is read again, on its own; what that read
  // gives is kept, a second CRC failure too, for its ReadScratchpad to say.
  for (int16_t sensor = 0; sensor < rom_list->max && good == t.size(); ++sensor) {
    if (port.stashed[static_cast<size_t>(sensor)]) continue;
    BusTransaction again;
    again.streamed = true;
    add_scratchpad_read(again, rom_of(rom_list, sensor));
    if (send(bus, fd, again) < again.size()) continue;
    PortState::Stashed& entry = port.stash[static_cast<size_t>(sensor)];
    for (int i = 0; i < kScratchpadSize; ++i) entry.scratchpad[i] = static_cast<uint8_t>(again.results[11 + i]);
    port.stashed[static_cast<size_t>(sensor)] = true;
  }
  return 0;
}

}  // namespace quillmar::sequences
