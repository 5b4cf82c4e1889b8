// A host serial device (a UART, a USB-serial bridge or a pseudo-terminal)
// opened for the 1-Wire adapter: raw 8N1, no flow control, non-blocking,
// held exclusively for the whole run, and put back as it was found when it
// is closed or the run ends by SIGTERM, SIGINT or SIGHUP. This is the only
// file that speaks termios and the serial ioctls.
#ifndef QUILLMAR_PC_HOST_SERIAL_LINE_H
#define QUILLMAR_PC_HOST_SERIAL_LINE_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace quillmar::pc {

// Why a device could not be taken as a serial line.
enum class LineFault {
  kNone,
  kMissing,           // no such file or device
  kPermissionDenied,  // the user may not open it
  kBusy,              // another program holds it
  kNotATerminal,      // a file or device that is no serial port
  kSettingsRefused,   // the driver refuses raw 8N1
  kOther,             // any other failure of open(), errno tells
};

struct LineOpenResult {
  LineFault fault = LineFault::kNone;
  int error = 0;            // errno of the failing call
  std::string group;        // the device's group, for kPermissionDenied
  std::string device_name;  // its name in /dev, links resolved, for kPermissionDenied
};

// What the device was set to before open() changed it.
struct FoundSettings;

class SerialLine {
 public:
  SerialLine();
  SerialLine(const SerialLine&) = delete;
  SerialLine& operator=(const SerialLine&) = delete;
  ~SerialLine();

  // Opens `path` with the line in raw 8N1 at 115200 baud, exclusively
  // (an open-file-description lock on the device, which every run of the
  // program takes, and TIOCEXCL against other programs), and asks the driver
  // for low latency. On failure nothing stays open.
  LineOpenResult open(const std::string& path);
  int fd() const { return fd_; }
  // Puts the device's settings back as open() found them, and closes it.
  void close();

  // The device has gone away under the open line: a USB bridge was pulled,
  // or the other side of a terminal closed. Every read, write and wait finds
  // it at once from then on, so the line is good for nothing but closing.
  bool hung_up() const { return hung_up_; }

  // Sets an arbitrary rate through termios2/BOTHER and returns the rate
  // that the driver reports back (drivers round), or 0 when it refuses.
  uint32_t set_rate(uint32_t baud);
  // Sets one of the classic Bnnn rates; returns the rate reported back.
  uint32_t set_standard_rate(uint32_t baud);

  // Raises or drops DTR and RTS together. Returns 0, or the errno of the
  // refusal; ENOTTY (pseudo-terminals have no modem lines) comes back as 0.
  int set_modem_lines(bool dtr, bool rts);

  // Non-blocking transfer; false/0 when nothing could be moved.
  bool write_byte(uint8_t byte);
  // All `size` bytes with one write() as long as the driver takes them,
  // waiting a bounded time for room otherwise; returns how many it took.
  size_t write_bytes(const uint8_t* bytes, size_t size);
  size_t read_available(uint8_t* buffer, size_t size);

  // Blocks until a byte can be read or `timeout_us` has passed; a line that
  // is closed or hung up waits out the whole time.
  bool wait_readable(int64_t timeout_us);

  // Bytes still queued in the driver for sending (0 when it cannot say).
  int output_queue_length();

 private:
  int fd_ = -1;
  bool hung_up_ = false;
  std::unique_ptr<FoundSettings> found_;
};

}  // namespace quillmar::pc

#endif
