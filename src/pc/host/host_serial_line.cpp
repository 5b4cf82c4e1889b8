#include "pc/host/host_serial_line.h"

// termios2 lives in the kernel's headers, which clash with <termios.h>; this
// file therefore uses the ioctls directly and never includes <termios.h>.
#include <asm/termbits.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <memory>

namespace quillmar::pc {

// What a device was set to when the run opened it. The settings of a tty
// outlive every opening: whatever a run leaves, the next program that opens
// the device finds (a console on it, a modem, another tool).
struct FoundSettings {
  termios2 line;
  serial_struct serial;
  bool has_serial;
};

namespace {

struct StandardRate {
  uint32_t baud;
  unsigned code;
};

constexpr StandardRate kStandardRates[] = {
    {300, B300},     {600, B600},     {1200, B1200},     {2400, B2400},
    {4800, B4800},   {9600, B9600},   {19200, B19200},   {38400, B38400},
    {57600, B57600}, {115200, B115200}, {230400, B230400},
};

// The rate that a termios2 record stands for.
uint32_t rate_of(const termios2& settings) {
  unsigned code = settings.c_cflag & CBAUD;
  if (code == BOTHER) return settings.c_ospeed;
  for (const StandardRate& rate : kStandardRates) {
    if (rate.code == code) return rate.baud;
  }
  return settings.c_ospeed;
}

std::string group_name(gid_t gid) {
  struct group entry;
  struct group* found = nullptr;
  char buffer[1024];
  if (getgrgid_r(gid, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr) {
    return found->gr_name;
  }
  return std::to_string(gid);
}

void sleep_us(int64_t us) {
  struct timespec pause = {static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000};
  while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
  }
}

LineFault fault_of_open_error(int error) {
  switch (error) {
    case ENOENT:
    case ENODEV:
    case ENXIO:
    case EIO:
      return LineFault::kMissing;
    case EACCES:
    case EPERM:
      return LineFault::kPermissionDenied;
    case EBUSY:
      return LineFault::kBusy;
    case EISDIR:
      return LineFault::kNotATerminal;
    default:
      return LineFault::kOther;
  }
}

// Raw 8N1: no line editing, no character translation, no flow control, no
// parity; CLOCAL so that the missing carrier of an adapter never blocks.
void make_raw_8n1(termios2& settings) {
  settings.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON |
                        IXOFF | IXANY | INPCK | IUCLC | IMAXBEL);
  settings.c_oflag &= ~OPOST;
  settings.c_lflag &= ~(ECHO | ECHONL | ECHOE | ECHOK | ICANON | ISIG | IEXTEN);
  settings.c_cflag &= ~(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS | CMSPAR);
  settings.c_cflag |= CS8 | CREAD | CLOCAL;
  settings.c_cc[VMIN] = 0;
  settings.c_cc[VTIME] = 0;
}

// An open-file-description lock on the whole device: it holds against every
// other opening, root's included, and goes with the last descriptor.
bool lock_whole_device(int fd) {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  return fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

void restore(int fd, const FoundSettings& found) {
  (void)ioctl(fd, TCSETS2, &found.line);
  if (found.has_serial) (void)ioctl(fd, TIOCSSERIAL, &found.serial);
}

// The open lines, for a signal that ends the run: a fixed table that the
// handler can walk, each entry published by its descriptor, written last.
struct OpenLine {
  volatile std::sig_atomic_t fd = -1;
  FoundSettings found;
};
constexpr int kOpenLinesKept = 8;
OpenLine open_lines[kOpenLinesKept];

constexpr int kEndingSignals[] = {SIGTERM, SIGINT, SIGHUP};

// Puts every open line back as found, then ends the run by the signal as
// it would have ended without the handler.
void restore_and_end(int signal_number) {
  for (OpenLine& line : open_lines)
    if (line.fd >= 0) restore(line.fd, line.found);
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigaction(signal_number, &fallback, nullptr);
  raise(signal_number);
}

// Once, with the first line opened: only where the signal still ends the
// run by default (a signal ignored, as nohup does with SIGHUP, or handled by
// someone else, is left so).
void restore_on_ending_signals() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  for (int signal_number : kEndingSignals) {
    struct sigaction current {};
    if (sigaction(signal_number, nullptr, &current) != 0 || current.sa_handler != SIG_DFL) continue;
    struct sigaction action {};
    action.sa_handler = restore_and_end;
    sigemptyset(&action.sa_mask);
    for (int other : kEndingSignals) sigaddset(&action.sa_mask, other);
    sigaction(signal_number, &action, nullptr);
  }
}

void remember_open_line(int fd, const FoundSettings& found) {
  restore_on_ending_signals();
  for (OpenLine& line : open_lines) {
    if (line.fd >= 0) continue;
    line.found = found;
    // The handler must find the settings in place once it sees the descriptor.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    line.fd = fd;
    return;
  }
}

void forget_open_line(int fd) {
  for (OpenLine& line : open_lines)
    if (line.fd == fd) line.fd = -1;
}

}  // namespace

SerialLine::SerialLine() = default;
SerialLine::~SerialLine() { close(); }

void SerialLine::close() {
  if (fd_ < 0) return;
  forget_open_line(fd_);
  if (found_) restore(fd_, *found_);
  // A pseudo-terminal keeps TIOCEXCL while its master is open, which would
  // lock the next run out; a serial device drops it at the last close.
  (void)ioctl(fd_, TIOCNXCL);
  ::close(fd_);
  fd_ = -1;
}

LineOpenResult SerialLine::open(const std::string& path) {
  LineOpenResult result;
  close();
  hung_up_ = false;
  int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    result.error = errno;
    result.fault = fault_of_open_error(result.error);
    if (result.fault == LineFault::kPermissionDenied) {
      struct stat info;
      if (::stat(path.c_str(), &info) == 0) result.group = group_name(info.st_gid);
      if (char* resolved = realpath(path.c_str(), nullptr)) {
        const std::string device = resolved;
        free(resolved);
        result.device_name = device.substr(device.rfind('/') + 1);
      }
    }
    return result;
  }
  auto fail = [&](LineFault fault, int error) {
    ::close(fd);
    result.fault = fault;
    result.error = error;
    return result;
  };
  if (!isatty(fd)) return fail(LineFault::kNotATerminal, ENOTTY);
  if (!lock_whole_device(fd)) {
    int error = errno;
    return fail(error == EAGAIN || error == EACCES ? LineFault::kBusy : LineFault::kOther, error);
  }
  if (ioctl(fd, TIOCEXCL) != 0) return fail(LineFault::kSettingsRefused, errno);

  termios2 settings{};
  if (ioctl(fd, TCGETS2, &settings) != 0) return fail(LineFault::kSettingsRefused, errno);
  auto found = std::make_unique<FoundSettings>();
  found->line = settings;
  found->has_serial = ioctl(fd, TIOCGSERIAL, &found->serial) == 0;
  make_raw_8n1(settings);
  settings.c_cflag &= ~CBAUD;
  settings.c_cflag |= B115200;
  settings.c_cflag &= ~(CBAUD << IBSHIFT);  // input rate follows the output rate
  // From the first change on, a failure puts the device back as found.
  auto fail_restoring = [&](LineFault fault, int error) {
    restore(fd, *found);
    return fail(fault, error);
  };
  if (ioctl(fd, TCSETS2, &settings) != 0) return fail_restoring(LineFault::kSettingsRefused, errno);
  termios2 applied{};
  if (ioctl(fd, TCGETS2, &applied) != 0) return fail_restoring(LineFault::kSettingsRefused, errno);
  if ((applied.c_cflag & CSIZE) != CS8 || (applied.c_cflag & (PARENB | CSTOPB)) != 0) {
    return fail_restoring(LineFault::kSettingsRefused, EINVAL);
  }

  // USB bridges hold received bytes back for a latency timer; every slot
  // waits for its echo, so ask for low latency. A refusal costs speed only.
  struct serial_struct serial;
  if (ioctl(fd, TIOCGSERIAL, &serial) == 0) {
    serial.flags |= ASYNC_LOW_LATENCY;
    (void)ioctl(fd, TIOCSSERIAL, &serial);
  }

  (void)ioctl(fd, TCFLSH, TCIOFLUSH);
  remember_open_line(fd, *found);
  found_ = std::move(found);
  fd_ = fd;
  return result;
}

uint32_t SerialLine::set_rate(uint32_t baud) {
  termios2 settings{};
  if (ioctl(fd_, TCGETS2, &settings) != 0) return 0;
  settings.c_cflag &= ~(CBAUD | (CBAUD << IBSHIFT));
  settings.c_cflag |= BOTHER;
  settings.c_ospeed = baud;
  settings.c_ispeed = baud;
  if (ioctl(fd_, TCSETS2, &settings) != 0) return 0;
  if (ioctl(fd_, TCGETS2, &settings) != 0) return 0;
  return rate_of(settings);
}

uint32_t SerialLine::set_standard_rate(uint32_t baud) {
  unsigned code = 0;
  for (const StandardRate& rate : kStandardRates) {
    if (rate.baud == baud) code = rate.code;
  }
  if (code == 0) return 0;
  termios2 settings{};
  if (ioctl(fd_, TCGETS2, &settings) != 0) return 0;
  settings.c_cflag &= ~(CBAUD | (CBAUD << IBSHIFT));
  settings.c_cflag |= code;
  if (ioctl(fd_, TCSETS2, &settings) != 0) return 0;
  if (ioctl(fd_, TCGETS2, &settings) != 0) return 0;
  return rate_of(settings);
}

int SerialLine::set_modem_lines(bool dtr, bool rts) {
  int raise = (dtr ? TIOCM_DTR : 0) | (rts ? TIOCM_RTS : 0);
  int drop = (dtr ? 0 : TIOCM_DTR) | (rts ? 0 : TIOCM_RTS);
  if (raise != 0 && ioctl(fd_, TIOCMBIS, &raise) != 0 && errno != ENOTTY) return errno;
  if (drop != 0 && ioctl(fd_, TIOCMBIC, &drop) != 0 && errno != ENOTTY) return errno;
  return 0;
}

bool SerialLine::write_byte(uint8_t byte) {
  if (fd_ < 0) return false;
  for (;;) {
    ssize_t written = ::write(fd_, &byte, 1);
    if (written == 1) return true;
    if (written < 0 && errno == EINTR) continue;
    // A full output queue refuses a byte for now; anything else is a line
    // that no longer takes bytes at all.
    if (written < 0 && errno != EAGAIN) hung_up_ = true;
    return false;
  }
}

size_t SerialLine::write_bytes(const uint8_t* bytes, size_t size) {
  // A driver with less room than a batch is rare; a second or so of
  // waiting covers any bridge that still moves data at all.
  constexpr int kRoomWaitMs = 1000;
  if (fd_ < 0) return 0;
  size_t done = 0;
  while (done < size) {
    const ssize_t written = ::write(fd_, bytes + done, size - done);
    if (written > 0) {
      done += static_cast<size_t>(written);
      continue;
    }
    if (written < 0 && errno == EINTR) continue;
    if (written < 0 && errno != EAGAIN) {
      hung_up_ = true;  // as for a single byte: the line takes no bytes at all
      break;
    }
    struct pollfd entry = {fd_, POLLOUT, 0};
    if (::poll(&entry, 1, kRoomWaitMs) <= 0) break;
  }
  return done;
}

size_t SerialLine::read_available(uint8_t* buffer, size_t size) {
  if (fd_ < 0) return 0;
  for (;;) {
    ssize_t got = ::read(fd_, buffer, size);
    if (got > 0) return static_cast<size_t>(got);
    if (got < 0 && errno == EINTR) continue;
    // With nothing received a read gives 0 (VMIN and VTIME are 0) or
    // EAGAIN; so does a line hung up under it, whose polls tell instead. An
    // error is a terminal whose other side has closed.
    if (got < 0 && errno != EAGAIN) hung_up_ = true;
    return 0;
  }
}

bool SerialLine::wait_readable(int64_t timeout_us) {
  if (timeout_us < 0) timeout_us = 0;
  if (fd_ < 0 || hung_up_) {
    sleep_us(timeout_us);
    return false;
  }
  struct pollfd entry = {fd_, POLLIN, 0};
  struct timespec timeout = {static_cast<time_t>(timeout_us / 1000000),
                             static_cast<long>(timeout_us % 1000000) * 1000};
  int ready = ::ppoll(&entry, 1, &timeout, nullptr);
  // A hung-up line is always "ready", which would turn every wait into a
  // spin: it waits out its time instead.
  if (ready > 0 && (entry.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
    hung_up_ = true;
    sleep_us(timeout_us);
    return false;
  }
  return ready > 0 && (entry.revents & POLLIN) != 0;
}

int SerialLine::output_queue_length() {
  if (fd_ < 0) return 0;
  int queued = 0;
  if (ioctl(fd_, TIOCOUTQ, &queued) != 0) return 0;
  return queued;
}

}  // namespace quillmar::pc
