// The seam below the device sequences: the few bus transactions that a
// serial bus master (one that drives the 1-Wire bus itself, slot by slot
// or through a chip) carries out in its own way. The sequences of the
// device layer's operations (device_sequences.cpp) are written once over
// these; each kind of serial bus master fills one SerialBusMaster with
// its functions.
#ifndef QUILLMAR_BUS_MASTERS_SERIAL_BUS_H
#define QUILLMAR_BUS_MASTERS_SERIAL_BUS_H

#include <cstdint>
#include <vector>

#include "sensor_list.h"

namespace quillmar {

// One step of a transaction on the bus.
enum class BusStepKind : uint8_t {
  kReset,            // a reset pulse and the presence answer
  kWrite,            // a byte of slots that only devices listen to (a command, a ROM code)
  kRead,             // a byte of read slots: what the devices answer
  kReadSlot,         // one read slot
  kWriteThenPullup,  // a byte written, the strong pull-up armed after its last slot
  kEndPullup,        // the strong pull-up ended
};

struct BusStep {
  BusStepKind kind;
  uint8_t value;  // the byte written (kWrite, kWriteThenPullup); 0xFF for reads
  // A step that goes out in an exchange of its own, and whose failure
  // does not stop the steps after it (Read ROM's reads, each shown as it
  // came).
  bool apart;
};

// Steps that go out together, as the kind can: a passive adapter makes
// each reset its own exchange and every run of slots between them one
// batch; a DS2480B sends the whole transaction with one write and reads
// its answers with one read. Several selections and reads may share one
// transaction.
struct BusTransaction {
  std::vector<BusStep> steps;
  // Per step, once the transaction has run: the byte a byte's slots read,
  // 1 or 0 for a read slot, 1 for a reset or a pull-up step that came
  // right; -1 for a step that failed, or was not carried out after one
  // that failed.
  std::vector<int16_t> results;
  // The kind may keep writing while the answers of what it wrote come
  // back (a long run of slots waits for the line once).
  bool streamed = false;
  // The caller has a way on when it fails (the sensors one at a time): a
  // kind that would send a failed transaction once more need not.
  bool has_fallback = false;

  void reset() { steps.push_back({BusStepKind::kReset, 0, false}); }
  void write(uint8_t byte) { steps.push_back({BusStepKind::kWrite, byte, false}); }
  void read() { steps.push_back({BusStepKind::kRead, 0xFF, false}); }
  void read_apart() { steps.push_back({BusStepKind::kRead, 0xFF, true}); }
  void read_slot() { steps.push_back({BusStepKind::kReadSlot, 0xFF, false}); }
  void write_then_pullup(uint8_t byte) { steps.push_back({BusStepKind::kWriteThenPullup, byte, false}); }
  void end_pullup() { steps.push_back({BusStepKind::kEndPullup, 0, false}); }
  int16_t size() const { return static_cast<int16_t>(steps.size()); }
};

// How one pass of the ROM search ended.
enum class SearchPass : uint8_t {
  kSelected,     // one device's code was read
  kResetFailed,  // the reset before it failed
  kNobody,       // no device answered (or the pass could not be finished)
};

// A poll of a conversion made of read slots one right after the other,
// timed by the slots themselves: what they read, and when, from the first
// of them on, in the kind's own slot lengths.
struct ReadSlotRun {
  int32_t leading_ones = 0;  // slots that read 1 before the first that read 0
  int32_t zeros = 0;         // slots that read 0 after those
  bool ended = false;        // a slot read 1 after the zeros
  bool failed = false;       // the link failed during the run
  bool gaps = false;         // the slots were not back to back: the count is no time
  double early_us = 0;       // from the command to the first 0
  double end_us = 0;         // from the command to the 1 after the zeros
  double step_us = 0;        // how finely a time is known

};

// A kind of serial bus master: what it does, not what it is. Each function
// takes the port (1 to 4).
struct SerialBusMaster {
  // Sets the port up for the kind; the port, or -1 (with the kind's own
  // explanation on standard error).
  int16_t (*setup)(uint8_t port);
  // Carries the steps out and fills `results`; returns how many steps,
  // counted from the first, came right. A reset that comes back with a
  // shorted bus did not come right. After a failed step the rest of the
  // transaction does not go out, where the kind can help it (steps
  // `apart` excepted).
  int16_t (*transact)(int16_t port, BusTransaction& transaction);
  // One pass of a ROM search: a reset, `command`, and at each of the 64
  // bit positions the two read slots and the direction taken: at a
  // discrepancy the branch `branches` asks for, 1 or 0. Fills `code_bits`
  // with the code selected, bus order, and sets `branches` to the branch
  // taken at each discrepancy and 0 everywhere else.
  SearchPass (*search_pass)(int16_t port, uint8_t command, uint8_t* branches, uint8_t* code_bits);
  // Ends a strong pull-up that a failed transaction may or may not have
  // armed, without waiting for an answer.
  void (*drop_pullup)(int16_t port);
  // Carries out `command`, whose last step writes the function command
  // (Convert T), and goes straight on with read slots back to back in the
  // same stream, so that their count times the conversion on the bus: until
  // one reads 1 after some read 0, no 0 came within `leading_us`, or
  // `bound_us` have passed. Returns how many steps of `command` came right,
  // as `transact` does; `run` is filled once all did.
  int16_t (*timed_poll)(int16_t port, BusTransaction& command, double bound_us, double leading_us, ReadSlotRun& run);
  // The kind sends a selection (reset, Match ROM or Skip ROM) together
  // with the function command after it, in one transaction, instead of at
  // once.
  bool selection_with_command;
  // The kind feeds parasite-powered devices through a strong pull-up
  // during a write_then_pullup, all of them at once after Skip ROM.
  bool strong_pullup;
};

}  // namespace quillmar

#endif
