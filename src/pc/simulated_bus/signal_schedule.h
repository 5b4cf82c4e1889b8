// Signals that the emulated machine's operator sends at set moments of
// virtual time (the bus file's `signal` lines): what a user's `kill` or
// `systemctl stop` does to a long run, placed on the virtual time axis so
// that a run of a simulated year gets its signal where it was meant to,
// between two samples or in the middle of one.
#ifndef QUILLMAR_PC_SIGNAL_SCHEDULE_H
#define QUILLMAR_PC_SIGNAL_SCHEDULE_H

#include <vector>

#include "pc/simulated_bus/virtual_time.h"

namespace quillmar::pc {

struct ScheduledSignal {
  Nanos at;    // virtual time since the machine was switched on
  int number;  // SIGTERM, SIGINT, SIGHUP, SIGSTOP
};

class SignalSchedule {
 public:
  void add(ScheduledSignal signal);
  // When the next signal is due; kNever when none is left.
  Nanos next() const { return pending_.empty() ? kNever : pending_.front().at; }
  // Sends this process every signal due at `now` or before, in their order,
  // each once.
  void send_due(Nanos now);

 private:
  std::vector<ScheduledSignal> pending_;  // earliest first
};

}  // namespace quillmar::pc

#endif
