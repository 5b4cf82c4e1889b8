#include "pc/simulated_bus/signal_schedule.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>

namespace quillmar::pc {

void SignalSchedule::add(ScheduledSignal signal) {
  // Signals due at the same moment go out in the order they were given.
  const auto later = std::upper_bound(pending_.begin(), pending_.end(), signal.at,
                                      [](Nanos at, const ScheduledSignal& other) { return at < other.at; });
  pending_.insert(later, signal);
}

void SignalSchedule::send_due(Nanos now) {
  while (!pending_.empty() && pending_.front().at <= now) {
    const int number = pending_.front().number;
    pending_.erase(pending_.begin());
    // To the process, as kill(1) sends it: whichever thread takes it.
    kill(getpid(), number);
  }
}

}  // namespace quillmar::pc
