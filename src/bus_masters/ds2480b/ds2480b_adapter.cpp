#include "bus_masters/ds2480b/ds2480b_adapter.h"

#include <cstdio>

#include "bus_masters/ds2480b/ds2480b_link.h"
#include "bus_masters/serial_port.h"
#include "pc/pc.h"

namespace quillmar::ds2480b {

namespace {

constexpr int kAcceleratorBytes = 16;  // two bits of the chip's per ROM bit

int16_t set_up(uint8_t port) {
  // The UART as a passive adapter's, then the chip.
  if (serial_port::open(port) < 0) return -1;
  if (SetupChip(port) < 0) {
    fprintf(stderr, "quillmar: COM%d: no DS2480B answered on %s\n", port, pc::port_device(port));
    return -1;
  }
  return port;
}

// A step as the chip's bytes: a byte before a pull-up takes eight single
// slots, and eight answers.
void add_step(Transaction& chip, const BusStep& step) {
  switch (step.kind) {
    case BusStepKind::kReset:
      add_reset(chip);
      return;
    case BusStepKind::kWrite:
      add_data(chip, step.value);
      return;
    case BusStepKind::kRead:
      add_read(chip, step.value);
      return;
    case BusStepKind::kReadSlot:
      add_bit(chip, true, false);
      return;
    case BusStepKind::kWriteThenPullup:
      add_byte_then_pullup(chip, step.value);
      return;
    case BusStepKind::kEndPullup:
      add_end_pullup(chip);
      return;
  }
}

// The steps into `chip`, in order; where each step's answers begin among
// the chip's, and last where they end.
std::vector<int16_t> add_steps(Transaction& chip, const std::vector<BusStep>& steps) {
  std::vector<int16_t> first_answer;
  for (const BusStep& step : steps) {
    first_answer.push_back(chip.answer_count);
    add_step(chip, step);
  }
  first_answer.push_back(chip.answer_count);
  return first_answer;
}

int16_t transact(int16_t port, BusTransaction& t) {
  const int16_t count = t.size();
  Transaction chip;
  const std::vector<int16_t> first_answer = add_steps(chip, t.steps);
  std::vector<uint8_t> answers(static_cast<size_t>(chip.answer_count) + 1);
  // A transaction with a way on goes no second time.
  const int16_t good_answers = Transact(port, chip, answers.data(), !t.has_fallback);
  t.results.assign(static_cast<size_t>(count), -1);
  // The steps whose answers all came right, in order; a reset judged as it
  // comes (a short is said once on standard error).
  for (int16_t i = 0; i < count; ++i) {
    const BusStep& step = t.steps[static_cast<size_t>(i)];
    const int16_t first = first_answer[static_cast<size_t>(i)];
    if (first_answer[static_cast<size_t>(i) + 1] > good_answers) return i;
    int16_t result = 1;
    switch (step.kind) {
      case BusStepKind::kReset:
        if (!ResetWorked(port, answers[first])) return i;
        break;
      case BusStepKind::kWrite:
      case BusStepKind::kRead:
        result = answers[first];
        break;
      case BusStepKind::kReadSlot:
        result = BitRead(answers[first]) ? 1 : 0;
        break;
      case BusStepKind::kWriteThenPullup:
        result = step.value;
        break;
      case BusStepKind::kEndPullup:
        break;
    }
    t.results[static_cast<size_t>(i)] = result;
  }
  return count;
}

// The walk's pass as one transaction: the accelerator takes at each
// discrepancy the branch the request asks for and says where the
// discrepancies were.
SearchPass search_pass(int16_t port, uint8_t command, uint8_t* branches, uint8_t* code_bits) {
  Transaction t;
  add_reset(t);
  add_data(t, command);
  add_search_accelerator(t, true);
  for (int k = 0; k < kAcceleratorBytes; ++k) {
    uint8_t request = 0;
    for (int pair = 0; pair < 4; ++pair)
      if (branches[4 * k + pair]) request |= static_cast<uint8_t>(1u << (2 * pair + 1));
    add_read(t, request);
  }
  add_search_accelerator(t, false);
  uint8_t answers[2 + kAcceleratorBytes];
  const int16_t good = Transact(port, t, answers);
  if (good < 1 || !ResetWorked(port, answers[0])) return SearchPass::kResetFailed;
  // Nobody answers: the search ends, as where both read slots give 1.
  if (!ResetFoundDevices(answers[0]) || good < t.answer_count) return SearchPass::kNobody;
  for (int x = 0; x < kRomBits; ++x) {
    const uint8_t pair = static_cast<uint8_t>(answers[2 + x / 4] >> (2 * (x % 4)));
    const uint8_t taken = (pair >> 1) & 1;
    code_bits[x] = taken;
    branches[x] = (pair & 1) ? taken : 0;
  }
  return SearchPass::kSelected;
}

// The command's transaction and the read bytes after it in one stream.
// Slot s of the run is slot s % 8 of read byte s / 8, which the chip
// begins (s / 8 + 1) byte times after the command's byte, whose last slot
// began seven slots into it: a time known to within a byte.
int16_t timed_poll(int16_t port, BusTransaction& command, double bound_us, double leading_us, ReadSlotRun& run) {
  run = {};
  const int16_t count = command.size();
  Transaction chip;
  const std::vector<int16_t> first_answer = add_steps(chip, command.steps);
  std::vector<uint8_t> answers(static_cast<size_t>(chip.answer_count) + 1);
  SlotRunCount slots;
  const int16_t good = TransactThenReadRun(port, chip, answers.data(), static_cast<int32_t>(bound_us / kByteUs) + 1,
                                           static_cast<int32_t>(leading_us / kChipSlotUs) + 1, slots);
  // -1: the command's answers all came right, the reads' did not.
  const int16_t good_answers = good < 0 ? chip.answer_count : good;
  command.results.assign(static_cast<size_t>(count), -1);
  for (int16_t i = 0; i < count; ++i) {
    const BusStep& step = command.steps[static_cast<size_t>(i)];
    const int16_t first = first_answer[static_cast<size_t>(i)];
    if (first_answer[static_cast<size_t>(i) + 1] > good_answers) return i;
    if (step.kind == BusStepKind::kReset && !ResetWorked(port, answers[first])) return i;
    command.results[static_cast<size_t>(i)] = step.kind == BusStepKind::kReset ? 1 : answers[first];
  }
  run.failed = good < 0;
  if (run.failed) return count;
  run.leading_ones = slots.leading_ones;
  run.zeros = slots.zeros;
  run.ended = slots.ended;
  auto time_of = [](int32_t slot) { return (slot / 8 + 1) * kByteUs + (slot % 8 - 7) * kChipSlotUs; };
  run.early_us = time_of(run.leading_ones);
  run.end_us = time_of(run.leading_ones + run.zeros);
  run.step_us = kByteUs;
  return count;
}

}  // namespace

const SerialBusMaster kAdapter = {set_up, transact, search_pass, EndPullup, timed_poll, true, true};

}  // namespace quillmar::ds2480b
