/*
 * Forwards state text to libsystemd and turns a missing or unreadable watchdog into 0.
 */
#include "service_notify.h"

#include <systemd/sd-daemon.h>

namespace quillmar {

void tell_systemd(const std::string& state) { sd_notify(0, state.c_str()); }

uint64_t systemd_watchdog_usec() {
  uint64_t usec = 0;
  return sd_watchdog_enabled(0, &usec) > 0 ? usec : 0;
}

}  // namespace quillmar
