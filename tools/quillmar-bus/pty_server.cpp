#include "pty_server.h"

#include <asm/termbits.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace quillmar::bus_server {

namespace {

constexpr int64_t kNanosPerSecond = 1000000000;
constexpr unsigned kBitsPerFrame = 10;  // 8N1

int64_t monotonic_ns() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * kNanosPerSecond + now.tv_nsec;
}

void sleep_until_monotonic(int64_t ns) {
  struct timespec when = {static_cast<time_t>(ns / kNanosPerSecond),
                          static_cast<long>(ns % kNanosPerSecond)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &when, nullptr) == EINTR) {
  }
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
  fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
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
  while (!stop) {
    struct pollfd entry = {master_, POLLIN, 0};
    int ready = poll(&entry, 1, 100);
    if (ready <= 0) {
      release_exclusive_use_when_unlocked();
      continue;
    }
    uint8_t bytes[256];
    ssize_t got = read(master_, bytes, sizeof bytes);
    if (got <= 0) continue;
    for (ssize_t i = 0; i < got; ++i) {
      uint32_t baud = current_rate();
      if (baud == 0) continue;  // B0: the line is hung up, nothing goes out
      BusNanos start = std::max(now(), line_free);
      BusNanos frame = static_cast<BusNanos>(kBitsPerFrame) * kNanosPerSecond / baud;
      line_free = start + frame;
      ++frames_;
      uint8_t echo = 0;
      if (!responder.answer(bytes[i], baud, start, &echo)) continue;
      sleep_until_monotonic(origin_ns_ + line_free);
      while (write(master_, &echo, 1) < 0 && errno == EINTR) {
      }
    }
  }
}

}  // namespace quillmar::bus_server
