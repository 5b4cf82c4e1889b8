// The service's setting, its signals and what it tells systemd.
#include "service.h"

#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>

#include "keyword_names.h"
#include "pc/pc.h"
#include "quillmar.h"
#include "report.h"
#include "service_notify.h"

namespace quillmar {

namespace {

// Where the held signals are read from; -1 until they are held.
int signal_fd = -1;

// Both the blocking and the descriptor use this one set; a signal blocked but absent from the
// descriptor would stay pending and never be noticed.
sigset_t service_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}

const char* signal_name(int number) {
  switch (number) {
    case SIGTERM:
      return "SIGTERM";
    case SIGINT:
      return "SIGINT";
    case SIGHUP:
      return "SIGHUP";
  }
  return "a signal";
}

std::string local_text(int64_t seconds) {
  const std::tm local = pc::local_time(seconds);
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

bool readable_now(int fd) {
  if (fd < 0) return false;
  pollfd entry = {fd, POLLIN, 0};
  return poll(&entry, 1, 0) > 0 && (entry.revents & POLLIN) != 0;
}

// One descriptor that is readable when the signals' or `work_fd` is: the
// platform's wait watches one.
int signals_or(int work_fd) {
  static int watched_work = -1;
  static int either = -1;
  if (watched_work == work_fd && either >= 0) return either;
  if (either >= 0) close(either);
  either = epoll_create1(EPOLL_CLOEXEC);
  watched_work = work_fd;
  for (int fd : {signal_fd, work_fd}) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = fd;
    if (fd >= 0 && either >= 0) epoll_ctl(either, EPOLL_CTL_ADD, fd, &event);
  }
  return either >= 0 ? either : signal_fd;
}

}  // namespace

namespace {
// What the mask was before the start held the service's signals.
sigset_t mask_before_start;
bool held_from_start = false;
}  // namespace

void hold_signals_from_the_start() {
  const sigset_t set = service_signal_set();
  held_from_start = sigprocmask(SIG_BLOCK, &set, &mask_before_start) == 0;
}

void release_signals_held_from_the_start() {
  if (!held_from_start) return;
  held_from_start = false;
  // A signal that came meanwhile acts now, as it would have then.
  sigprocmask(SIG_SETMASK, &mask_before_start, nullptr);
}

bool hold_service_signals() {
  const sigset_t set = service_signal_set();
  // Held, a signal no longer interrupts a call of the bus or of a file
  // half-way; the service reads it from the descriptor instead.
  if (sigprocmask(SIG_BLOCK, &set, nullptr) != 0) {
    fprintf(stderr, "quillmar: the service cannot hold its signals: %s\n", strerror(errno));
    return false;
  }
  signal_fd = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  if (signal_fd < 0) {
    fprintf(stderr, "quillmar: the service cannot hold its signals: %s\n", strerror(errno));
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    return false;
  }
  // Those that came since the start are read from the descriptor too.
  held_from_start = false;
  return true;
}

void take_signals(ServiceSignals* signals) {
  // Signals that wait together come in the order of their numbers, not of
  // their coming, so SIGINT would always be read first. Of a SIGTERM and a
  // SIGINT taken in one look, the stop is said as SIGTERM's: it is how
  // systemd and the system's shutdown stop a service, and the journal
  // should say so; a SIGINT is a user's Ctrl-C. One taken at an earlier
  // look came first and stays.
  const bool stop_known = signals->stop != 0;
  signalfd_siginfo info;
  while (signal_fd >= 0 && read(signal_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    if (info.ssi_signo == SIGHUP) {
      signals->reload = true;
    } else if (!stop_known && (signals->stop == 0 || info.ssi_signo == SIGTERM)) {
      signals->stop = static_cast<int>(info.ssi_signo);
    }
  }
}

bool wait_for_sample(int64_t second, ServiceSignals* signals, int work_fd) {
  take_signals(signals);
  while (signals->stop == 0 && pc::time_seconds() < second) {
    if (readable_now(work_fd)) return true;
    pc::wait_until_second_or_readable(second, work_fd >= 0 ? signals_or(work_fd) : signal_fd);
    take_signals(signals);
  }
  return false;
}

void service_ready(ServiceWatch* watch) {
  fprintf(stderr,
          "quillmar: service on COM%d: a sample every %d s until SIGTERM or SIGINT, SIGHUP reads quillmar.cfg "
          "again\n",
          watch->com, watch->interval);
  tell_systemd("READY=1\nSTATUS=sampling COM" + std::to_string(watch->com) + " every " +
               std::to_string(watch->interval) + " s");
  const uint64_t watchdog = systemd_watchdog_usec();
  // The watchdog hears from the service once a sample; a shorter watchdog
  // would stop it between two of them.
  if (watchdog > 0 && watchdog <= static_cast<uint64_t>(watch->interval > 0 ? watch->interval : 0) * 1000000u) {
    fprintf(stderr,
            "quillmar: WatchdogSec= (%.1f s) is not longer than -d (%d s), so systemd would stop the service "
            "between two samples: give it the interval and the time a sample takes\n",
            static_cast<double>(watchdog) / 1e6, watch->interval);
  }
}

bool service_sample_done(ServiceWatch* watch, int64_t sample_start, int asked) {
  ++watch->samples;
  const int read = reading_tally.read;
  std::string state = "STATUS=last sample " + local_text(sample_start) + ": " + std::to_string(read) + " of " +
                      std::to_string(asked) + " sensors read";
  if (!watch->reload_refused.empty()) state += "; " + watch->reload_refused;
  if (systemd_watchdog_usec() > 0) state += "\nWATCHDOG=1";
  tell_systemd(state);

  // A sample in which every reading asked got no answer from the bus at all.
  const bool unanswered = asked > 0 && reading_tally.unanswered >= asked;
  if (!unanswered) {
    watch->unanswered_since = -1;
    return true;
  }
  if (watch->unanswered_since < 0) watch->unanswered_since = sample_start;
  const int64_t silent = pc::time_seconds() - watch->unanswered_since;
  if (silent < kUnansweredSeconds) return true;
  fprintf(stderr,
          "quillmar: COM%d has answered no reading since %s (%lld s): the port is unusable, and the service "
          "ends with a failure so that it can be started again\n",
          watch->com, local_text(watch->unanswered_since).c_str(), static_cast<long long>(silent));
  tell_systemd("STATUS=COM" + std::to_string(watch->com) + " unusable since " + local_text(watch->unanswered_since));
  return false;
}

void service_reloading() { tell_systemd("RELOADING=1"); }

void service_reloaded(const ServiceWatch& watch, int16_t sensors) {
  fprintf(stderr, "quillmar: SIGHUP: quillmar.cfg read again, %d sensor%s listed; the next sample uses it\n", sensors,
          sensors == 1 ? "" : "s");
  if (settings.service != 1) {
    fprintf(stderr, "quillmar: quillmar.cfg no longer says %s 1; the service goes on until it is stopped\n",
            keyword::kService);
  }
  tell_systemd("READY=1\nSTATUS=sampling COM" + std::to_string(watch.com) + " every " +
               std::to_string(watch.interval) + " s");
}

void service_reload_refused(ServiceWatch* watch, const std::string& where, const std::string& why) {
  fprintf(stderr,
          "quillmar: SIGHUP: %s %s, so the service keeps the settings and the sensors it runs with; the next reload "
          "reads the file again\n",
          where.c_str(), why.c_str());
  watch->reload_refused = where + " is broken, the settings before it kept";
  tell_systemd("READY=1\nSTATUS=reload refused: " + watch->reload_refused + "; sampling COM" +
               std::to_string(watch->com) + " every " + std::to_string(watch->interval) + " s");
}

void service_stopping(const ServiceWatch& watch, int signal_number) {
  fprintf(stderr, "quillmar: %s: the service stops after %lld sample%s\n", signal_name(signal_number),
          static_cast<long long>(watch.samples), watch.samples == 1 ? "" : "s");
  tell_systemd(std::string("STOPPING=1\nSTATUS=stopping on ") + signal_name(signal_number));
}

}  // namespace quillmar
