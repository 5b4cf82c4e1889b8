// Telling systemd how a service stands (sd_notify), where it was started
// by systemd (NOTIFY_SOCKET). A build without libsystemd still runs
// services, and says once that it cannot tell.
#ifndef QUILLMAR_QUILLMAR_SERVICE_NOTIFY_H
#define QUILLMAR_QUILLMAR_SERVICE_NOTIFY_H

#include <cstdint>
#include <string>

namespace quillmar {

// Lines of the notify protocol ("READY=1\nSTATUS=...").
void tell_systemd(const std::string& state);
// The watchdog interval that systemd asks for (WatchdogSec=), in
// microseconds; 0 when it asks for none.
uint64_t systemd_watchdog_usec();

}  // namespace quillmar

#endif
