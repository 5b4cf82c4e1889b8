#include "bus_masters/passive/passive_adapter.h"

#include "bus_masters/passive/onewire.h"

namespace quillmar::passive {

namespace {

// The link's bounds are fixed; every call passes this.
constexpr int16_t kNoTimeout = 0;

constexpr uint8_t kAllOnes = 0xFF;  // a byte of read slots (or write-1 slots)

// The two read slots of one search position, as TouchBits lays them out.
constexpr int16_t kSearchSlotsMask = 0xC0;
constexpr int16_t kBothBitsSeen = 0x00;   // devices with 0 and with 1 here
constexpr int16_t kOnlyOnesSeen = 0x40;   // first slot 1, complement 0
constexpr int16_t kOnlyZerosSeen = 0x80;  // first slot 0, complement 1

int16_t set_up(uint8_t port) { return OpenLink(port); }

bool is_slots(BusStepKind kind) { return kind != BusStepKind::kReset && kind != BusStepKind::kEndPullup; }

SlotGroup slots_of(const BusStep& step) {
  if (step.kind == BusStepKind::kReadSlot) return {1, kAllOnes};
  return {8, step.value};
}

int16_t result_of(const BusStep& step, int16_t slots) {
  if (slots < 0) return -1;
  // TouchBits puts a single slot's bit into bit 7.
  if (step.kind == BusStepKind::kReadSlot) return slots != 0 ? 1 : 0;
  return slots;
}

int16_t transact(int16_t port, BusTransaction& t) {
  const int16_t count = t.size();
  t.results.assign(static_cast<size_t>(count), -1);
  int16_t good = -1;  // the first step that failed, once one has
  int16_t at = 0;
  while (at < count) {
    const BusStep& step = t.steps[static_cast<size_t>(at)];
    if (step.kind == BusStepKind::kReset) {
      // Resets one after the other go out in one write where the FIFO
      // takes them; each answers with its own echo.
      int16_t resets = 1;
      while (at + resets < count && t.steps[static_cast<size_t>(at + resets)].kind == BusStepKind::kReset) ++resets;
      if (resets == 1 || SlotBatch(port) <= 1) {
        if (TouchReset(static_cast<uint8_t>(port), kNoTimeout) < 0) return at;
        t.results[static_cast<size_t>(at++)] = 1;
        continue;
      }
      const int16_t echoed = TouchResets(static_cast<uint8_t>(port), resets);
      for (int16_t i = 0; i < echoed && i < resets; ++i) t.results[static_cast<size_t>(at + i)] = 1;
      if (echoed < resets) return static_cast<int16_t>(at + (echoed < 0 ? 0 : echoed));
      at = static_cast<int16_t>(at + resets);
      continue;
    }
    if (step.kind == BusStepKind::kEndPullup) {
      t.results[static_cast<size_t>(at++)] = 1;
      continue;
    }
    // The run of slots up to the next reset as one sequence, a step apart
    // in one of its own.
    int16_t end = static_cast<int16_t>(at + 1);
    if (!step.apart) {
      while (end < count && is_slots(t.steps[static_cast<size_t>(end)].kind) && !t.steps[static_cast<size_t>(end)].apart)
        ++end;
    }
    std::vector<SlotGroup> groups;
    for (int16_t i = at; i < end; ++i) groups.push_back(slots_of(t.steps[static_cast<size_t>(i)]));
    std::vector<int16_t> slots(groups.size());
    if (t.streamed) {
      TouchStream(port, kNoTimeout, groups.data(), static_cast<int16_t>(groups.size()), slots.data());
    } else {
      TouchSequence(port, kNoTimeout, groups.data(), static_cast<int16_t>(groups.size()), slots.data());
    }
    for (int16_t i = at; i < end; ++i) {
      const int16_t result = result_of(t.steps[static_cast<size_t>(i)], slots[static_cast<size_t>(i - at)]);
      t.results[static_cast<size_t>(i)] = result;
      if (result < 0 && good < 0) good = i;
    }
    if (good >= 0 && !step.apart) return good;
    at = end;
  }
  return good >= 0 ? good : count;
}

// A group whose echo the search does not look at (its command, a direction
// slot), then the two read slots of a position; returns what the reads
// gave. Slot by slot the reads go out after a missed echo too, as they
// always have; in a batch they share its fate.
int16_t untested_then_two_reads(int16_t port, SlotGroup untested) {
  const SlotGroup two_reads = {2, kAllOnes};
  if (SlotBatch(port) <= 1) {
    TouchBits(port, kNoTimeout, untested.nbits, untested.outch);
    return TouchBits(port, kNoTimeout, two_reads.nbits, two_reads.outch);
  }
  const SlotGroup groups[2] = {untested, two_reads};
  int16_t results[2];
  TouchSequence(port, kNoTimeout, groups, 2, results);
  return results[1];
}

// The command goes with the two read slots of position 0, and each
// direction slot with the read slots of the next position: on a link with
// a FIFO, one batch per position. The direction written decides which
// devices answer the reads after it, so no batch can be longer.
SearchPass search_pass(int16_t port, uint8_t command, uint8_t* branches, uint8_t* code_bits) {
  if (TouchReset(static_cast<uint8_t>(port), kNoTimeout) < 0) return SearchPass::kResetFailed;
  int16_t bits = untested_then_two_reads(port, {8, command});
  for (int x = 0; x < kRomBits; ++x) {
    // A failed read counts as a bus on which nobody answers.
    const int16_t seen = bits < 0 ? kSearchSlotsMask : (bits & kSearchSlotsMask);
    uint8_t direction;
    if (seen == kBothBitsSeen) {
      direction = branches[x];
    } else if (seen == kOnlyOnesSeen) {
      direction = 1;
      branches[x] = 0;
    } else if (seen == kOnlyZerosSeen) {
      direction = 0;
      branches[x] = 0;
    } else {
      return SearchPass::kNobody;
    }
    const SlotGroup write = {1, static_cast<uint8_t>(direction ? kAllOnes : 0x00)};
    if (x + 1 < kRomBits) {
      bits = untested_then_two_reads(port, write);
    } else {
      TouchBits(port, kNoTimeout, write.nbits, write.outch);
    }
    code_bits[x] = direction;
  }
  return SearchPass::kSelected;
}

void drop_pullup(int16_t port) { (void)port; }

}  // namespace

// The steps before the command as a transaction; the command's slots and
// the read slots after it in one run, read slot k beginning k + 1 frames
// after the command's last slot: a time known to within a frame.
int16_t timed_poll(int16_t port, BusTransaction& command, double bound_us, double leading_us, ReadSlotRun& run) {
  run = {};
  const int16_t count = command.size();
  if (count == 0) return 0;
  BusTransaction before;
  before.steps.assign(command.steps.begin(), command.steps.end() - 1);
  const int16_t good = before.size() > 0 ? transact(port, before) : 0;
  command.results = before.results;
  command.results.resize(static_cast<size_t>(count), -1);
  if (good < before.size()) return good;
  SlotRunCount slots;
  const int16_t result = RunReadSlots(port, command.steps.back().value, static_cast<int32_t>(bound_us / kSlotFrameUs) + 1,
                                      static_cast<int32_t>(leading_us / kSlotFrameUs) + 1, slots);
  run.leading_ones = slots.leading_ones;
  run.zeros = slots.zeros;
  run.ended = slots.ended;
  run.gaps = slots.gaps;
  if (result < 0) {
    run.failed = true;
    return good;
  }
  command.results.back() = command.steps.back().value;
  run.early_us = (run.leading_ones + 1) * kSlotFrameUs;
  run.end_us = (run.leading_ones + run.zeros + 1) * kSlotFrameUs;
  run.step_us = kSlotFrameUs;
  return count;
}

const SerialBusMaster kAdapter = {set_up, transact, search_pass, drop_pullup, timed_poll, false, false};

}  // namespace quillmar::passive
