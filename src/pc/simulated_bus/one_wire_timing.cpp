/*
 * Maps each broken timing rule to a fixed string; the switch has no default, so a value outside
 * the enumerators leaves it and gets "timing".
 */
#include "pc/simulated_bus/one_wire_timing.h"

namespace quillmar::pc {

const char* timing_rule_name(TimingRule rule) {
  switch (rule) {
    case TimingRule::kWrite1Low:
      return "write-1-low";
    case TimingRule::kWrite0Low:
      return "write-0-low";
    case TimingRule::kResetLow:
      return "reset-low";
    case TimingRule::kSlotLength:
      return "slot-length";
    case TimingRule::kRecovery:
      return "recovery";
    case TimingRule::kPresenceWindow:
      return "presence-window";
  }
  return "timing";
}

}  // namespace quillmar::pc
