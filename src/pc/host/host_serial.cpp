#include "pc/host/host_serial.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <utility>

#include "pc/host/host_serial_rate.h"
#include "pc/machine.h"
#include "pc/uart_registers.h"

namespace quillmar::pc {

namespace {

constexpr unsigned kBitsPerFrame = 10;  // 8N1

// How long echoes may take before the port stops waiting for them on every
// LSR read: far beyond any bridge's latency timer (255 ms at most), far
// within the link's own 2.75 s bound.
constexpr int64_t kEchoLostAfterNs = 300 * 1000000LL;

int64_t monotonic_ns() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

void sleep_us(int64_t us) {
  struct timespec pause = {static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000};
  while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
  }
}

}  // namespace

HostSerialPort::HostSerialPort(int com_number, std::string path, std::unique_ptr<SerialLine> line, bool with_fifo,
                               bool echoes)
    : com_number_(com_number), path_(std::move(path)), line_(std::move(line)), echoes_(echoes) {
  if (with_fifo) fifo_ = FifoControl::chip_16C950();
}

bool HostSerialPort::dlab() const { return (lcr_ & kLcrDlab) != 0; }

uint8_t HostSerialPort::read_register(unsigned offset) {
  // The program looks for the echoes of what it wrote: the batch goes out.
  send_batch();
  if (offset == kLsr) {
    if (fifo_ && fifo_->icr_reads()) return fifo_->read_icr(scr_);
    const uint8_t status = read_line_status();
    notice_hang_up();
    return status;
  }
  last_access_was_line_status_ = false;
  if (offset == kRbr && !dlab()) {
    const uint8_t byte = read_receive_buffer();
    notice_hang_up();
    return byte;
  }
  switch (offset) {
    case kRbr:  // kDll with DLAB set
      return dlab() ? dll_ : read_receive_buffer();
    case kIer:  // kDlm with DLAB set
      return dlab() ? dlm_ : ier_;
    case kIir:
      return fifo_ ? fifo_->iir() : kIirNoInterruptPending;
    case kLcr:
      return lcr_;
    case kMcr:
      return mcr_;
    case kMsr:
      return 0;
    case kScr:
      return scr_;
    default:
      return kFloatingBus;
  }
}

void HostSerialPort::write_register(unsigned offset, uint8_t value) {
  last_access_was_line_status_ = false;
  // Only more bytes for the batch keep it back: a new rate or new modem
  // lines must not overtake frames written before them.
  if (offset != kThr || dlab()) send_batch();
  switch (offset) {
    case kThr:  // kDll with DLAB set
      if (dlab()) {
        dll_ = value;
      } else {
        transmit(value);
        notice_hang_up();
      }
      break;
    case kIer:  // kDlm with DLAB set
      if (dlab()) {
        dlm_ = value;
      } else {
        ier_ = value;
      }
      break;
    case kLcr: {
      bool closes_latch = dlab() && (value & kLcrDlab) == 0;
      lcr_ = value;
      if (closes_latch) apply_divisor();
      break;
    }
    case kMcr: {
      uint8_t changed = static_cast<uint8_t>((mcr_ ^ value) & (kMcrDtr | kMcrRts));
      mcr_ = value;
      if (changed != 0) apply_modem_lines();
      break;
    }
    case kScr:
      scr_ = value;
      break;
    case kFcr:
      write_fifo_control(value);
      break;
    case kIcr:  // LSR's offset: only the indexed control registers take writes
      if (fifo_) fifo_->write_icr(scr_, value);
      break;
    default:
      break;  // MSR is read-only
  }
}

void HostSerialPort::write_fifo_control(uint8_t value) {
  if (!fifo_) return;  // an 8250 has no FCR
  const FifoControl::Clearing clearing = fifo_->write_fcr(value, dlab());
  if (clearing.receiver) receive_count_ = 0;
  if (clearing.transmitter) batch_count_ = 0;
}

void HostSerialPort::apply_divisor() {
  uint16_t divisor = static_cast<uint16_t>(dlm_ << 8 | dll_);
  if (divisor == 0) return;
  // A new bus transaction begins with the reset's rate: the moment to look
  // for a device that went away. Until it is back no rate can be set.
  if (gone_ && (use_of_divisor(divisor) != RateUse::kReset || !reopen())) return;
  if (divisor == applied_divisor_) return;
  uint32_t got;
  auto known = rate_settings_.find(divisor);
  if (known != rate_settings_.end()) {
    const RateSetting& setting = known->second;
    got = setting.standard ? line_->set_standard_rate(setting.baud) : line_->set_rate(setting.baud);
  } else {
    uint32_t requested = rate_of_divisor(divisor);
    RateUse use = use_of_divisor(divisor);
    got = line_->set_rate(requested);
    uint32_t standard = standard_rate_for(use);
    if (rate_keeps_bus_timing(use, got) || standard == 0) {
      rate_settings_[divisor] = {false, requested};
    } else {
      uint32_t driver_baud = got;
      got = line_->set_standard_rate(standard);
      std::fputs(describe_rate_fallback(com_number_, path_, use, requested, driver_baud, got).c_str(),
                 stderr);
      rate_settings_[divisor] = {true, standard};
    }
  }
  applied_divisor_ = divisor;
  if (got != 0) line_rate_ = got;
}

void HostSerialPort::apply_modem_lines() {
  if (gone_) return;
  int error = line_->set_modem_lines((mcr_ & kMcrDtr) != 0, (mcr_ & kMcrRts) != 0);
  if (error != 0 && !modem_line_warning_given_) {
    modem_line_warning_given_ = true;
    std::fprintf(stderr,
                 "quillmar: COM%d: %s refuses to set DTR and RTS, which power the adapter (%s)\n",
                 com_number_, path_.c_str(), std::strerror(error));
  }
}

void HostSerialPort::transmit(uint8_t byte) {
  if (fifo_depth() > 1) {
    // A byte written into a full batch is lost, as on a UART's full FIFO.
    if (batch_count_ < static_cast<unsigned>(frames_in_flight())) batch_[batch_count_++] = byte;
    return;
  }
  // A byte that the driver cannot queue is lost, as a byte written to a
  // full THR replaces the one waiting there.
  if (line_->write_byte(byte)) {
    ++stats_.bytes_sent;
    ++stats_.bursts;
    output_pending_ = true;
    sent_at_ns_ = monotonic_ns();
    if (!echoes_) return;
    ++unechoed_bytes_;
    echo_awaited_ = true;
  }
}

// Once, when a line operation found the device gone: closing it drops the
// lock and lets a bridge plugged back in come up under its old name.
void HostSerialPort::notice_hang_up() {
  if (gone_ || !line_->hung_up()) return;
  gone_ = true;
  line_->close();
  receive_count_ = 0;
  unechoed_bytes_ = 0;
  output_pending_ = false;
  echo_awaited_ = false;
  std::fprintf(stderr,
               "quillmar: COM%d: %s went away (unplugged, or its other side closed); readings fail "
               "until it is back, and every bus reset tries to open it again\n",
               com_number_, path_.c_str());
}

// The device opened afresh, quietly while it is still missing; it comes up
// at 115200 baud, and DTR and RTS are raised again as the MCR says.
bool HostSerialPort::reopen() {
  if (line_->open(path_).fault != LineFault::kNone) return false;
  gone_ = false;
  applied_divisor_ = 1;
  line_rate_ = kUartClockBaud;
  apply_modem_lines();
  std::fprintf(stderr, "quillmar: COM%d: %s is back\n", com_number_, path_.c_str());
  return true;
}

void HostSerialPort::send_batch() {
  if (batch_count_ == 0) return;
  const size_t sent = line_->write_bytes(batch_, batch_count_);
  batch_count_ = 0;
  if (sent == 0) return;
  stats_.bytes_sent += sent;
  ++stats_.bursts;
  output_pending_ = true;
  sent_at_ns_ = monotonic_ns();
  if (!echoes_) return;
  unechoed_bytes_ += static_cast<unsigned>(sent);
  echo_awaited_ = true;
  last_echo_due_ns_ = sent > 1 && line_rate_ != 0
                          ? sent_at_ns_ + static_cast<int64_t>(sent) * kBitsPerFrame * 1000000000LL / line_rate_
                          : 0;
}

void HostSerialPort::take_received_bytes() {
  if (receive_count_ != 0) return;
  receive_head_ = 0;
  receive_count_ = static_cast<unsigned>(line_->read_available(receive_buffer_, sizeof receive_buffer_));
  if (receive_count_ == 0) return;
  // An echo comes back as its frame's stop bit goes out: once every byte
  // sent has come back, the transmitter is empty.
  unechoed_bytes_ = receive_count_ >= unechoed_bytes_ ? 0 : unechoed_bytes_ - receive_count_;
  if (unechoed_bytes_ == 0) {
    output_pending_ = false;
    echo_awaited_ = false;
  }
}

uint8_t HostSerialPort::read_receive_buffer() {
  take_received_bytes();
  if (receive_count_ == 0) return last_received_;  // RBR keeps the last byte
  last_received_ = receive_buffer_[receive_head_];
  ++receive_head_;
  --receive_count_;
  ++stats_.bytes_received;
  return last_received_;
}

uint8_t HostSerialPort::compose_line_status() {
  take_received_bytes();
  uint8_t status = 0;
  if (receive_count_ != 0) status |= kLsrDr;
  // The adapter echoes every byte as it goes out: until the echo is back the
  // transmitter is busy, and the driver need not be asked. Only when an echo
  // is lost does the driver's output queue tell.
  if (!echo_awaited_ && output_pending_ && line_->output_queue_length() == 0) {
    output_pending_ = false;
  }
  if (!echo_awaited_ && !output_pending_) status |= kLsrThre | kLsrTemt;
  return status;
}

void HostSerialPort::wait_for_echo() {
  ++stats_.status_waits;
  // A batch's echoes come back a frame apart, and the link goes on only
  // once it has read them all: rather than wake for each, the wait sleeps
  // until the last can be back.
  const int64_t early_us = (last_echo_due_ns_ - monotonic_ns()) / 1000;
  if (early_us > 0) sleep_us(std::min(early_us, kLineStatusWaitUs));
  // Echoes that do not come long after the bridge should have passed them
  // on may be lost; from then on only a run of unchanged reads counts as
  // polling.
  if (!line_->wait_readable(kLineStatusWaitUs) && monotonic_ns() - sent_at_ns_ > kEchoLostAfterNs)
    forget_lost_echoes();
}

// The bytes still counted as unechoed will never come back: kept, they would
// make every later exchange look one echo short, and each of its drain
// waits would sleep until the echo counted as lost again.
void HostSerialPort::forget_lost_echoes() {
  echo_awaited_ = false;
  unechoed_bytes_ = 0;
}

void HostSerialPort::wait_for_line_change() {
  ++stats_.status_waits;
  int64_t bound = kLineStatusWaitUs;
  if (output_pending_ && line_rate_ != 0) {
    int64_t queued = std::max(line_->output_queue_length(), 1);
    int64_t drain_us = queued * kBitsPerFrame * 1000000 / line_rate_ + 1;
    bound = std::min(bound, drain_us);
  }
  if (receive_count_ == 0) {
    line_->wait_readable(bound);
  } else {
    sleep_us(bound);  // DR is set already; only the output can change
  }
}

// With the echo of a byte sent still due and nothing received, a read waits
// for it at once: every byte comes back through the adapter, and the wait
// ends as soon as it is there. Otherwise a read that answers the same as the
// one before tells that the program is polling; the drain and flush waits
// of the link read LSR once each and go on, so only the third equal read in
// a row waits.
uint8_t HostSerialPort::read_line_status() {
  uint8_t status;
  unsigned repeats = 0;
  if (echo_awaited_ && receive_count_ == 0) {
    wait_for_echo();
    status = compose_line_status();
  } else {
    status = compose_line_status();
    bool unchanged = last_access_was_line_status_ && status == last_line_status_;
    repeats = unchanged ? unchanged_line_status_reads_ + 1 : 0;
    if (unchanged && repeats >= 2) {
      wait_for_line_change();
      status = compose_line_status();
      if (status != last_line_status_) repeats = 0;
    }
  }
  last_access_was_line_status_ = true;
  last_line_status_ = status;
  unchanged_line_status_reads_ = repeats;
  return status;
}

std::string default_host_serial_path(int com_number) {
  return "/dev/ttyS" + std::to_string(com_number - 1);
}

std::unique_ptr<HostSerialPort> open_host_serial_port(int com_number, const std::string& path, bool with_fifo,
                                                      bool echoes) {
  auto line = std::make_unique<SerialLine>();
  LineOpenResult opened = line->open(path);
  std::string why;
  switch (opened.fault) {
    case LineFault::kNone:
      return std::make_unique<HostSerialPort>(com_number, path, std::move(line), with_fifo, echoes);
    case LineFault::kMissing:
      if (opened.error == ENOENT) {
        why = "cannot open " + path +
              ": no such device (is the adapter plugged in? ls -l /dev/serial/by-id names USB adapters)";
      } else {
        // What /dev/ttyS1 gives on a PC without a second UART.
        why = "cannot open " + path + ": no serial port behind it (" + std::strerror(opened.error) + ")";
      }
      break;
    case LineFault::kPermissionDenied:
      why = "cannot open " + path + ": permission denied";
      if (opened.group == "root") {
        // Joining root's group would open far more than the device.
        why += " (its group is root, which no user should join: a udev rule gives it the group dialout, a line "
               "SUBSYSTEM==\"tty\", KERNEL==\"" + opened.device_name +
               "\", GROUP=\"dialout\", MODE=\"0660\" in /etc/udev/rules.d/99-quillmar.rules; then sudo "
               "udevadm trigger, and join dialout)";
      } else if (!opened.group.empty()) {
        why += " (join its group " + opened.group + ": sudo usermod -aG " + opened.group +
               " $USER, then log in again)";
      }
      break;
    case LineFault::kBusy:
      why = "cannot open " + path + ": busy, another program is using it";
      break;
    case LineFault::kNotATerminal:
      why = "cannot use " + path + ": not a serial device";
      break;
    case LineFault::kSettingsRefused:
      why = "cannot use " + path + ": it refuses raw 8N1 settings (" +
            std::strerror(opened.error) + ")";
      break;
    case LineFault::kOther:
      why = "cannot open " + path + ": " + std::strerror(opened.error);
      break;
  }
  std::string line_text = "quillmar: COM" + std::to_string(com_number) + ": " + why + "\n";
  std::fputs(line_text.c_str(), stderr);
  return nullptr;
}

}  // namespace quillmar::pc
