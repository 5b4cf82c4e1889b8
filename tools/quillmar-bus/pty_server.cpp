#include "pty_server.h"

#include <asm/termbits.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>

namespace quillmar::bus_server {

namespace {

constexpr int64_t kNanosPerSecond = 1000000000;
constexpr unsigned kBitsPerFrame = 10;  // 8N1
// How far ahead of the bus's time frames go onto the line: a whole batch of
// the program's (128 frames at 115200 baud, 11 ms) at once.
constexpr BusNanos kLineLookahead = 20 * 1000000;
// Bytes written and not on the line yet that the server keeps, a serial
// driver's output buffer many times over; a byte beyond them is lost.
constexpr size_t kUnsentLimit = 65536;

int64_t monotonic_ns() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * kNanosPerSecond + now.tv_nsec;
}


struct ClassicRate {
  unsigned code;
  uint32_t baud;
};
constexpr ClassicRate kClassicRates[] = {
    {B300, 300},     {B600, 600},     {B1200, 1200},     {B2400, 2400},
    {B4800, 4800},   {B9600, 9600},   {B19200, 19200},   {B38400, 38400},
    {B57600, 57600}, {B115200, 115200}, {B230400, 230400},
};

}  // namespace

PtyServer::~PtyServer() {
  if (opens_ >= 0) close(opens_);
  if (keeper_ >= 0) close(keeper_);
  if (master_ >= 0) close(master_);
}

bool PtyServer::open(std::string* error) {
  master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
    *error = std::string("cannot create a pseudo-terminal: ") + std::strerror(errno);
    return false;
  }
  char name[128];
  if (ptsname_r(master_, name, sizeof name) != 0) {
    *error = std::string("cannot name the pseudo-terminal: ") + std::strerror(errno);
    return false;
  }
  terminal_path_ = name;
  keeper_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (keeper_ < 0) {
    *error = "cannot open " + terminal_path_ + ": " + std::strerror(errno);
    return false;
  }
  // Until a program sets the line up, nothing must be turned into anything
  // else on the way, neither by the slave's line discipline nor by an echo.
  termios2 settings{};
  ioctl(keeper_, TCGETS2, &settings);
  settings.c_iflag = 0;
  settings.c_oflag = 0;
  settings.c_lflag = 0;
  settings.c_cflag = (settings.c_cflag & ~(CSIZE | PARENB | CSTOPB | CBAUD)) | CS8 | CREAD | CLOCAL | B9600;
  ioctl(keeper_, TCSETS2, &settings);
  // In packet mode the master also learns when a program flushes the
  // terminal, as every run does when it opens the port.
  int packet_mode = 1;
  if (ioctl(master_, TIOCPKT, &packet_mode) != 0) {
    *error = "cannot watch " + terminal_path_ + " for flushes: " + std::strerror(errno);
    return false;
  }
  fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
  // The server's own open is behind it: every open from here on is a
  // program's.
  opens_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (opens_ >= 0 && inotify_add_watch(opens_, name, IN_OPEN) < 0) {
    close(opens_);
    opens_ = -1;
  }
  origin_ns_ = monotonic_ns();
  return true;
}

// The program takes the terminal with TIOCEXCL and a lock. A pseudo-terminal
// keeps TIOCEXCL after the program has gone, as long as the server holds it
// open, and would refuse the next run; so once nobody holds the lock, the
// server clears it.
void PtyServer::release_exclusive_use_when_unlocked() {
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  if (fcntl(keeper_, F_OFD_GETLK, &probe) == 0 && probe.l_type == F_UNLCK) {
    ioctl(keeper_, TIOCNXCL);
  }
}

BusNanos PtyServer::now() const { return monotonic_ns() - origin_ns_; }

// The master reads the slave's settings: the rate at which the program
// sent the byte just read (it waits for each echo before it changes it).
uint32_t PtyServer::current_rate() const {
  termios2 settings{};
  if (ioctl(master_, TCGETS2, &settings) != 0) return 0;
  unsigned code = settings.c_cflag & CBAUD;
  if (code == BOTHER) return settings.c_ospeed;
  for (const ClassicRate& rate : kClassicRates) {
    if (rate.code == code) return rate.baud;
  }
  return 0;
}

void PtyServer::serve(FrameResponder& responder, const volatile std::sig_atomic_t& stop) {
  BusNanos line_free = 0;  // end of the last frame on the bus
  // A line sends its frames no faster than its rate, and a port's flush
  // drops what it has not sent yet: so bytes wait here until the line is
  // nearly free, and a flush drops them. Put on the line at once, a program
  // that wrote faster than the line would leave echoes for the runs after
  // it, for as long as its bytes took to send.
  std::deque<uint8_t> unsent;
  // Echoes computed and not yet handed to the program, in order.
  struct PendingEcho {
    BusNanos due;
    uint8_t byte;
  };
  std::deque<PendingEcho> pending;
  std::vector<FrameResponder::Reply> replies;
  while (!stop) {
    const size_t first_of_burst = pending.size();
    bool sent_any = false;
    while (!unsent.empty() && line_free - now() < kLineLookahead) {
      const uint8_t byte = unsent.front();
      unsent.pop_front();
      uint32_t baud = current_rate();
      if (baud == 0) continue;  // B0: the line is hung up, nothing goes out
      BusNanos start = std::max(now(), line_free);
      BusNanos frame = static_cast<BusNanos>(kBitsPerFrame) * kNanosPerSecond / baud;
      line_free = start + frame;
      ++frames_;
      sent_any = true;
      replies.clear();
      responder.replies(byte, baud, start, line_free, replies);
      for (const FrameResponder::Reply& reply : replies) pending.push_back({reply.due, reply.byte});
    }
    // A bridge holds the echoes back and passes them on together, one
    // latency after the burst's last frame has left (or after they came,
    // when a line driver answers later than that).
    if (sent_any && latency_ns_ > 0)
      for (size_t i = first_of_burst; i < pending.size(); ++i)
        pending[i].due = std::max(pending[i].due, line_free) + latency_ns_;

    uint8_t due[512];
    size_t count = 0;
    const BusNanos t = now();
    while (!pending.empty() && pending.front().due <= t && count < sizeof due) {
      due[count++] = pending.front().byte;
      pending.pop_front();
    }
    for (size_t done = 0; done < count;) {
      const ssize_t written = write(master_, due + done, count - done);
      if (written > 0) {
        done += static_cast<size_t>(written);
      } else if (written == 0 || errno != EINTR) {
        break;  // nobody reads them: lost, as on a line without a receiver
      }
    }

    struct pollfd entries[2] = {{master_, POLLIN, 0}, {opens_, POLLIN, 0}};
    struct pollfd& entry = entries[0];
    BusNanos left = 100 * 1000000;
    if (!unsent.empty()) left = std::min(left, line_free - kLineLookahead - now());
    if (!pending.empty()) left = std::min(left, pending.front().due - now());
    left = std::max<BusNanos>(left, 0);
    struct timespec wait = {static_cast<time_t>(left / kNanosPerSecond), static_cast<long>(left % kNanosPerSecond)};
    const int ready = ppoll(entries, opens_ >= 0 ? 2 : 1, &wait, nullptr);
    if (ready < 0 && errno != EINTR) break;
    // An open comes before anything the program writes after it: its
    // event is queued when open() returns, so it is taken first.
    if (ready > 0 && (entries[1].revents & POLLIN)) {
      alignas(inotify_event) char events[4096];
      const ssize_t got = read(opens_, events, sizeof events);
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(events + at);
        if (event->mask & IN_OPEN) responder.terminal_opened(now());
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    if (ready == 0 && pending.empty() && unsent.empty()) release_exclusive_use_when_unlocked();
    if (ready > 0 && (entry.revents & POLLIN)) {
      // A packet: a status byte, then the data when the status is 0. The
      // terminal is always read at once, so that a flush finds everything
      // written before it here, where it can be dropped.
      uint8_t packet[1 + 512];
      const ssize_t got = read(master_, packet, sizeof packet);
      if (got > 1 && packet[0] == TIOCPKT_DATA) {
        // Bytes that find every earlier echo handed over were written
        // after the program had them: a new round trip.
        if (pending.empty() && unsent.empty()) ++round_trips_;
        const size_t kept = std::min(static_cast<size_t>(got - 1), kUnsentLimit - unsent.size());
        unsent.insert(unsent.end(), packet + 1, packet + 1 + kept);
      } else if (got == 1) {
        // The program flushed the terminal: what it had not sent is gone,
        // and what had come back to it before is no longer wanted.
        if (packet[0] & TIOCPKT_FLUSHWRITE) unsent.clear();
        if (packet[0] & TIOCPKT_FLUSHREAD) pending.clear();
      }
    }
  }
}

}  // namespace quillmar::bus_server
