// When a fault of an emulated bus or device is in effect: always, from one
// reset pulse of the master to another, or between two moments of virtual
// time. Reset pulses are counted from 1 as the master sends them (connected
// or not), and what follows a reset belongs to it: `resets(3, 5)` covers the
// third, fourth and fifth reset and every slot after them until the sixth.
#ifndef QUILLMAR_PC_FAULT_SCHEDULE_H
#define QUILLMAR_PC_FAULT_SCHEDULE_H

#include <cstdint>
#include <limits>
#include <vector>

#include "pc/simulated_bus/virtual_time.h"

namespace quillmar::pc {

class FaultWindow {
 public:
  static constexpr int64_t kOpenEnd = std::numeric_limits<int64_t>::max();

  static FaultWindow always() { return FaultWindow(Basis::kAlways, 0, kOpenEnd); }
  // From reset number `first` to reset number `last`, both included;
  // 0 is the time before the first reset.
  static FaultWindow resets(int64_t first, int64_t last = kOpenEnd) {
    return FaultWindow(Basis::kResets, first, last);
  }
  // From virtual time `from` (included) to `until` (excluded).
  static FaultWindow time(Nanos from, Nanos until = kOpenEnd) {
    return FaultWindow(Basis::kTime, from, until);
  }

  // When the window ended, seen at `now` after it: the end of a window of
  // time, or `now` for a window of resets, which ends at a reset.
  Nanos end_by(Nanos now) const { return basis_ == Basis::kTime && last_ < now ? last_ : now; }

  bool active(int64_t resets_sent, Nanos now) const {
    switch (basis_) {
      case Basis::kAlways:
        return true;
      case Basis::kResets:
        return resets_sent >= first_ && resets_sent <= last_;
      case Basis::kTime:
        return now >= first_ && now < last_;
    }
    return false;
  }

 private:
  enum class Basis { kAlways, kResets, kTime };
  FaultWindow(Basis basis, int64_t first, int64_t last) : basis_(basis), first_(first), last_(last) {}
  Basis basis_;
  int64_t first_;
  int64_t last_;
};

// A fault in effect during any of its windows; never while it has none.
class FaultSchedule {
 public:
  void add(FaultWindow window) {
    windows_.push_back(window);
    ++additions_;
  }
  // Windows added to any schedule so far: a bus without any can skip
  // looking at its schedules frame after frame.
  static uint64_t additions() { return additions_; }
  bool empty() const { return windows_.empty(); }
  bool active(int64_t resets_sent, Nanos now) const {
    for (const FaultWindow& window : windows_)
      if (window.active(resets_sent, now)) return true;
    return false;
  }
  // When the fault, in effect at `then` (after `resets_then` resets) and no
  // longer at `now`, ended; `then` when it was not in effect at `then`.
  Nanos ended_at(int64_t resets_then, Nanos then, Nanos now) const {
    Nanos end = then;
    for (const FaultWindow& window : windows_)
      if (window.active(resets_then, then) && window.end_by(now) > end) end = window.end_by(now);
    return end;
  }

 private:
  std::vector<FaultWindow> windows_;
  static inline uint64_t additions_ = 0;
};

}  // namespace quillmar::pc

#endif
