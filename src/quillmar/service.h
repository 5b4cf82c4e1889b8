// A service (SERVICE 1 in quillmar.cfg, `settings.service`): a run with -a or -t that samples every -d
// seconds until SIGTERM or SIGINT and reads quillmar.cfg again on SIGHUP.
// Under systemd it says when it is ready, how its last sample went and
// that it is alive (service_notify.h).
#ifndef QUILLMAR_QUILLMAR_SERVICE_H
#define QUILLMAR_QUILLMAR_SERVICE_H

#include <cstdint>
#include <string>
#include <cstdio>

namespace quillmar {

// What the operator asked of the service since it last looked.
struct ServiceSignals {
  int stop = 0;         // SIGTERM or SIGINT; 0 while neither came
  bool reload = false;  // SIGHUP
};

// SIGTERM, SIGINT and SIGHUP wait from the program's first moment until
// quillmar.cfg has said whether the run is a service: one sent as a service
// starts (systemd's stop, a reload) is then taken by the service instead of
// ending the process by the signal. A run that is no service releases them,
// and one that came meanwhile acts as it always did.
void hold_signals_from_the_start();
void release_signals_held_from_the_start();

// From here on SIGTERM, SIGINT and SIGHUP no longer act on the process at
// once: they wait for the service to look between two samples, so that no
// reading, row or file write is ever cut. Called before any thread starts,
// which then keeps them waiting too. False, with the reason on standard
// error, where that cannot be had.
bool hold_service_signals();
// Adds the signals that came since the last look.
void take_signals(ServiceSignals* signals);
// Until the seconds clock reads `second`; a stop ends the wait at once.
// With a `work_fd` (not -1), the wait also ends early, returning true,
// when that descriptor has something to read: work to do between samples.
bool wait_for_sample(int64_t second, ServiceSignals* signals, int work_fd = -1);

// How the service's samples went, for systemd and for the test of its port.
struct ServiceWatch {
  int com = 0;
  int16_t interval = 0;       // -d
  int64_t samples = 0;
  int64_t unanswered_since = -1;  // start of the first of a run of samples
                                  // in which the bus answered no reading
  // Why the last reload kept the settings the service runs with (the broken
  // line of quillmar.cfg); empty once a reload has applied the file.
  std::string reload_refused;
};
// The port is set up: READY=1 to systemd, and a line on standard error
// (the journal's) that says what the service does.
void service_ready(ServiceWatch* watch);
// After a sample that asked `asked` readings (see reading_tally in
// report.h): STATUS= and WATCHDOG=1. False, with the reason on standard
// error, once the bus has answered none of them for kUnansweredSeconds:
// the port is gone, and a service that ends with a failure is started
// again by systemd.
constexpr int64_t kUnansweredSeconds = 300;
bool service_sample_done(ServiceWatch* watch, int64_t sample_start, int asked);
void service_reloading();
void service_reloaded(const ServiceWatch& watch, int16_t sensors);
// A reload met a broken line (`where`, `why`) and keeps the settings the
// service runs with: said on standard error and in STATUS=, which goes on
// saying it after every sample until a reload applies the file.
void service_reload_refused(ServiceWatch* watch, const std::string& where, const std::string& why);
void service_stopping(const ServiceWatch& watch, int signal_number);

}  // namespace quillmar

#endif
