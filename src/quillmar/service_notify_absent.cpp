// The build without libsystemd: a unit of Type=notify waits in vain for
// READY=1 and gives up; the user is told why, once.
#include <cstdio>
#include <cstdlib>

#include "service_notify.h"

namespace quillmar {

void tell_systemd(const std::string& state) {
  (void)state;
  static bool said = false;
  if (said || getenv("NOTIFY_SOCKET") == nullptr) return;
  said = true;
  fprintf(stderr,
          "quillmar: this build has no libsystemd, so systemd is not told that the service is ready; "
          "build with libsystemd-dev, or run the unit with Type=exec\n");
}

uint64_t systemd_watchdog_usec() { return 0; }

}  // namespace quillmar
