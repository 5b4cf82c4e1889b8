// The host serial backend on a real pseudo-terminal: the test holds the
// master side and plays the adapter, the port under test opens the slave.
#include <asm/termbits.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "pc/host/host_serial.h"
#include "pc/host/host_serial_rate.h"
#include "pc/uart_registers.h"
#include "test_folder.h"

namespace quillmar::pc {
namespace {

constexpr uint8_t kLsrThreTemt = kLsrThre | kLsrTemt;

// Reads everything the port sent until nothing comes for `ms`: one size
// per read, and a pseudo-terminal hands a single write over in one read.
std::vector<size_t> writes_seen(int master, int ms) {
  std::vector<size_t> sizes;
  struct pollfd entry = {master, POLLIN, 0};
  while (poll(&entry, 1, ms) == 1) {
    uint8_t buffer[512];
    const ssize_t got = read(master, buffer, sizeof buffer);
    if (got <= 0) break;
    sizes.push_back(static_cast<size_t>(got));
  }
  return sizes;
}

class Pty {
 public:
  Pty() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    EXPECT_GE(master_, 0);
    EXPECT_EQ(grantpt(master_), 0);
    EXPECT_EQ(unlockpt(master_), 0);
    path_ = ptsname(master_);
  }
  ~Pty() { hang_up(); }
  const std::string& path() const { return path_; }
  int master() const { return master_; }
  // The adapter's side goes away, as when a USB bridge is pulled.
  void hang_up() {
    if (master_ >= 0) close(master_);
    master_ = -1;
  }

  // The rate the slave runs at, as the master sees it.
  uint32_t slave_rate() const {
    termios2 settings{};
    EXPECT_EQ(ioctl(master_, TCGETS2, &settings), 0);
    return (settings.c_cflag & CBAUD) == BOTHER ? settings.c_ospeed : settings.c_cflag & CBAUD;
  }
  termios2 slave_settings() const {
    termios2 settings{};
    EXPECT_EQ(ioctl(master_, TCGETS2, &settings), 0);
    return settings;
  }

  // Waits up to a second for a byte the port sent.
  int receive() {
    struct pollfd entry = {master_, POLLIN, 0};
    if (poll(&entry, 1, 1000) != 1) return -1;
    uint8_t byte;
    return read(master_, &byte, 1) == 1 ? byte : -1;
  }
  // The sizes of the writes that reached the master so far.
  std::vector<size_t> master_writes() { return writes_seen(master_, 50); }
  void send(std::vector<uint8_t> bytes) {
    ASSERT_EQ(write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

 private:
  int master_ = -1;
  std::string path_;
};

std::unique_ptr<HostSerialPort> open_quietly(int com, const std::string& path, std::string* err) {
  testing::internal::CaptureStderr();
  auto port = open_host_serial_port(com, path);
  *err = testing::internal::GetCapturedStderr();
  return port;
}

// Polls LSR as the link does until DR shows, at most a second.
bool wait_for_data(HostSerialPort& port) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (std::chrono::steady_clock::now() < until) {
    if (port.read_register(kLsr) & kLsrDr) return true;
  }
  return false;
}

void program_divisor(HostSerialPort& port, uint8_t dll) {
  port.write_register(kLcr, 0x83);
  port.write_register(kDll, dll);
  port.write_register(kDlm, 0x00);
  port.write_register(kLcr, 0x03);
}

TEST(HostSerialPort, OpensAPseudoTerminalRawAt115200WithoutAWord) {
  Pty pty;
  std::string err;
  auto port = open_quietly(1, pty.path(), &err);
  ASSERT_NE(port, nullptr);
  EXPECT_EQ(err, "");
  termios2 settings = pty.slave_settings();
  EXPECT_EQ(settings.c_cflag & CSIZE, static_cast<unsigned>(CS8));
  EXPECT_EQ(settings.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
  EXPECT_EQ(settings.c_lflag & (ICANON | ECHO | ISIG), 0u);
  EXPECT_EQ(settings.c_iflag & (IXON | ICRNL | ISTRIP), 0u);
  EXPECT_EQ(settings.c_oflag & OPOST, 0u);
  EXPECT_EQ(pty.slave_rate(), static_cast<uint32_t>(B115200));
  // Setup's MCR 0x03 raises DTR and RTS; a pseudo-terminal has no modem
  // lines, which is no reason for a message.
  testing::internal::CaptureStderr();
  port->write_register(kMcr, 0x03);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(HostSerialPort, DivisorTakesEffectWhenTheLatchCloses) {
  Pty pty;
  std::string err;
  auto port = open_quietly(2, pty.path(), &err);
  ASSERT_NE(port, nullptr);
  port->write_register(kLcr, 0x83);
  port->write_register(kDlm, 0x00);
  port->write_register(kDll, 0x0B);
  EXPECT_EQ(pty.slave_rate(), static_cast<uint32_t>(B115200)) << "applied while DLAB is set";
  EXPECT_EQ(port->read_register(kDll), 0x0B);
  port->write_register(kLcr, 0x03);
  EXPECT_EQ(pty.slave_rate(), 10473u);  // 115200 / 11, through BOTHER
  EXPECT_EQ(port->line_rate(), 10473u);
  program_divisor(*port, 0x01);
  EXPECT_EQ(pty.slave_rate(), 115200u);
  // With DLAB clear, offset 0 is THR again, not the latch.
  port->write_register(kThr, 0x0B);
  EXPECT_EQ(pty.receive(), 0x0B);
  EXPECT_EQ(pty.slave_rate(), 115200u);
}

TEST(HostSerialPort, EchoComesBackThroughLsrAndRbrInOrder) {
  Pty pty;
  std::string err;
  auto port = open_quietly(1, pty.path(), &err);
  ASSERT_NE(port, nullptr);
  EXPECT_EQ(port->read_register(kLsr), kLsrThreTemt) << "idle line";
  port->write_register(kThr, 0xF0);
  ASSERT_EQ(pty.receive(), 0xF0);
  pty.send({0xE0, 0x12});
  ASSERT_TRUE(wait_for_data(*port));
  EXPECT_EQ(port->read_register(kThr), 0xE0);
  EXPECT_EQ(port->read_register(kLsr) & kLsrDr, kLsrDr);
  EXPECT_EQ(port->read_register(kThr), 0x12);
  EXPECT_EQ(port->read_register(kLsr), kLsrThreTemt);
  // RBR with nothing received keeps the last byte and leaves DR clear.
  EXPECT_EQ(port->read_register(kThr), 0x12);
  EXPECT_EQ(port->read_register(kLsr), kLsrThreTemt);
  EXPECT_EQ(port->stats().bytes_sent, 1u);
  EXPECT_EQ(port->stats().bytes_received, 2u);
}

TEST(HostSerialPort, RegistersKeepWhatWasWritten) {
  Pty pty;
  std::string err;
  auto port = open_quietly(1, pty.path(), &err);
  ASSERT_NE(port, nullptr);
  port->write_register(kScr, 0xA5);
  port->write_register(kLcr, 0x03);
  port->write_register(kMcr, 0x03);
  port->write_register(1, 0x00);
  EXPECT_EQ(port->read_register(kScr), 0xA5);
  EXPECT_EQ(port->read_register(kLcr), 0x03);
  EXPECT_EQ(port->read_register(kMcr), 0x03);
  EXPECT_EQ(port->read_register(1), 0x00);
  EXPECT_EQ(port->read_register(2) & 0x01, 0x01) << "IIR: no interrupt pending";
}

// The link's drain and flush waits read LSR once each; neither may block,
// or every bus operation would lose milliseconds.
TEST(HostSerialPort, DrainAndFlushReadsDoNotWait) {
  Pty pty;
  std::string err;
  auto port = open_quietly(1, pty.path(), &err);
  ASSERT_NE(port, nullptr);
  port->write_register(kThr, 0xFF);
  ASSERT_EQ(pty.receive(), 0xFF);
  pty.send({0xFF});
  ASSERT_TRUE(wait_for_data(*port));
  port->read_register(kThr);
  uint64_t waits = port->stats().status_waits;
  EXPECT_EQ(port->read_register(kLsr), kLsrThreTemt);  // drain wait
  EXPECT_EQ(port->read_register(kLsr), kLsrThreTemt);  // flush wait
  EXPECT_EQ(port->stats().status_waits, waits);
}

// While the link polls for an echo, LSR reads give the processor away.
TEST(HostSerialPort, PollingForAMissingEchoWaitsInsteadOfSpinning) {
  Pty pty;
  std::string err;
  auto port = open_quietly(1, pty.path(), &err);
  ASSERT_NE(port, nullptr);
  port->write_register(kThr, 0xFF);
  unsigned reads = 0;
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
  while (std::chrono::steady_clock::now() < until) {
    EXPECT_EQ(port->read_register(kLsr) & kLsrDr, 0);
    ++reads;
  }
  EXPECT_GE(port->stats().status_waits, reads - 2);
  // And an echo that comes late is still seen.
  pty.send({0x7F});
  ASSERT_TRUE(wait_for_data(*port));
  EXPECT_EQ(port->read_register(kThr), 0x7F);
}

// The transmitter counts as busy until a byte's echo is back. When the echo
// never comes (no adapter), the drain wait must still find THRE and TEMT
// soon, or every operation after a time-out would wait out its 55 s bound.
TEST(HostSerialPort, ALostEchoDoesNotKeepTheTransmitterBusy) {
  Pty pty;
  std::string err;
  auto port = open_quietly(1, pty.path(), &err);
  ASSERT_NE(port, nullptr);
  port->write_register(kThr, 0xF0);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  uint8_t status = 0;
  while (std::chrono::steady_clock::now() < until && (status & kLsrThreTemt) != kLsrThreTemt) {
    status = port->read_register(kLsr);
  }
  EXPECT_EQ(status, kLsrThreTemt);
}

// After an echo was lost (the adapter unplugged for a while), an exchange
// whose echo does come back must leave the transmitter idle at once: a
// lost byte still counted as unechoed would make every later drain wait
// sleep until the echo counts as lost again, about 0.3 s a bus operation.
TEST(HostSerialPort, EchoesAfterALostOneLeaveTheTransmitterIdle) {
  Pty pty;
  std::string err;
  auto port = open_quietly(1, pty.path(), &err);
  ASSERT_NE(port, nullptr);
  port->write_register(kThr, 0xF0);
  ASSERT_EQ(pty.receive(), 0xF0);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (std::chrono::steady_clock::now() < until &&
         (port->read_register(kLsr) & kLsrThreTemt) != kLsrThreTemt) {
  }
  ASSERT_EQ(port->read_register(kLsr), kLsrThreTemt) << "the lost echo still keeps the transmitter busy";
  for (int exchange = 0; exchange < 3; ++exchange) {
    SCOPED_TRACE(exchange);
    port->write_register(kThr, 0xFF);
    ASSERT_EQ(pty.receive(), 0xFF);
    pty.send({0xFF});
    ASSERT_TRUE(wait_for_data(*port));
    port->read_register(kRbr);
    const uint64_t waits = port->stats().status_waits;
    EXPECT_EQ(port->read_register(kLsr), kLsrThreTemt) << "the drain wait after a returned echo";
    EXPECT_EQ(port->stats().status_waits, waits) << "the drain wait slept";
  }
}

double thread_cpu_seconds() {
  struct timespec now;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

const char kWentAway[] =
    " went away (unplugged, or its other side closed); readings fail until it is back, and every "
    "bus reset tries to open it again\n";

// Polls LSR as the link's echo wait does for `how_long`; the processor time
// it took, and whether DR ever showed.
double poll_for_echo(HostSerialPort& port, std::chrono::milliseconds how_long, bool* data) {
  const double cpu_before = thread_cpu_seconds();
  const auto until = std::chrono::steady_clock::now() + how_long;
  while (std::chrono::steady_clock::now() < until) {
    if (port.read_register(kLsr) & kLsrDr) *data = true;
  }
  return thread_cpu_seconds() - cpu_before;
}

// A hung-up terminal is "readable" at once, every time: a wait for an echo
// that cannot come must still give the processor away, and say why once.
TEST(HostSerialPort, ADeviceThatGoesAwayIsSaidOnceAndItsWaitsSleep) {
  Pty pty;
  std::string err;
  auto port = open_quietly(1, pty.path(), &err);
  ASSERT_NE(port, nullptr);
  pty.hang_up();
  testing::internal::CaptureStderr();
  bool data = false;
  double cpu = 0;
  for (int exchange = 0; exchange < 3; ++exchange) {
    port->write_register(kThr, 0xFF);
    cpu += poll_for_echo(*port, std::chrono::milliseconds(100), &data);
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "quillmar: COM1: " + pty.path() + kWentAway);
  EXPECT_FALSE(data);
  EXPECT_TRUE(port->gone());
  // A loose bound: spinning costs the whole 0.3 s.
  EXPECT_LT(cpu, 0.1) << "the waits spin on the hung-up line";
  EXPECT_EQ(port->read_register(kLsr), kLsrThreTemt) << "the transmitter goes on as an unplugged adapter's";
}

// A bridge plugged back in comes up under its name in /dev/serial/by-id: the
// next reset opens it and the bus carries on at the reset's rate.
TEST(HostSerialPort, ADeviceBackUnderItsNameIsOpenedAtTheNextReset) {
  quillmar::test::TestFolder folder;
  const std::string name = folder.path() + "/usb-bridge-if00-port0";
  auto first = std::make_unique<Pty>();
  ASSERT_EQ(symlink(first->path().c_str(), name.c_str()), 0);
  std::string err;
  auto port = open_quietly(1, name, &err);
  ASSERT_NE(port, nullptr);
  testing::internal::CaptureStderr();
  first->hang_up();
  port->write_register(kThr, 0xFF);
  bool data = false;
  poll_for_echo(*port, std::chrono::milliseconds(20), &data);
  ASSERT_TRUE(port->gone());

  Pty second;
  ASSERT_EQ(unlink(name.c_str()), 0);
  ASSERT_EQ(symlink(second.path().c_str(), name.c_str()), 0);
  program_divisor(*port, 0x01);
  EXPECT_TRUE(port->gone()) << "only a reset opens the device again";
  program_divisor(*port, 0x0B);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "quillmar: COM1: " + name + kWentAway + "quillmar: COM1: " + name + " is back\n");
  EXPECT_FALSE(port->gone());
  EXPECT_EQ(second.slave_rate(), 10473u);
  port->write_register(kThr, 0xF0);
  EXPECT_EQ(second.receive(), 0xF0);
  second.send({0xE0});
  ASSERT_TRUE(wait_for_data(*port));
  EXPECT_EQ(port->read_register(kRbr), 0xE0);
}

// The port shows itself to the link's FIFO probe as a 16C950: FIFOs on,
// the 64-byte mode asked for with DLAB set, and the identification.
void enable_deep_fifo(HostSerialPort& port) {
  port.write_register(kFcr, 0x07);
  EXPECT_EQ(port.read_register(kIir), 0xC1);
  port.write_register(kLcr, 0x83);
  port.write_register(kFcr, 0x27);
  port.write_register(kLcr, 0x03);
  EXPECT_EQ(port.read_register(kIir), 0xE1);
  const uint8_t ids[3][2] = {{kIcrId1, 0x16}, {kIcrId2, 0xC9}, {kIcrId3, 0x50}};
  for (const auto& id : ids) {
    port.write_register(kScr, kIcrAcr);
    port.write_register(kIcr, kAcrIcrReadEnable);
    port.write_register(kScr, id[0]);
    EXPECT_EQ(port.read_register(kIcr), id[1]);
    port.write_register(kScr, kIcrAcr);
    port.write_register(kIcr, 0x00);
  }
  EXPECT_EQ(port.read_register(kLsr), kLsrThreTemt) << "LSR again once the reads are off";
}

TEST(HostSerialPort, ABatchThroughTheFifoGoesOutWithOneWrite) {
  Pty pty;
  std::string err;
  auto port = open_quietly(1, pty.path(), &err);
  ASSERT_NE(port, nullptr);
  enable_deep_fifo(*port);
  // Read Scratchpad with its nine bytes: the longest batch of the link.
  for (int i = 0; i < 80; ++i) port->write_register(kThr, 0xFF);
  EXPECT_EQ(pty.master_writes(), std::vector<size_t>{}) << "nothing before the program looks for echoes";
  port->read_register(kLsr);
  EXPECT_EQ(pty.master_writes(), std::vector<size_t>{80});
  EXPECT_EQ(port->stats().bursts, 1u);
  EXPECT_EQ(port->stats().bytes_sent, 80u);
}

// A sensor's Match ROM and Read Scratchpad, 152 frames, more than the
// 16C950's FIFO: the kernel queues them, so they go out at once too.
TEST(HostSerialPort, ABurstBeyondTheFifoGoesOutWithOneWrite) {
  Pty pty;
  std::string err;
  auto port = open_quietly(1, pty.path(), &err);
  ASSERT_NE(port, nullptr);
  enable_deep_fifo(*port);
  EXPECT_EQ(port->frames_in_flight(), kHostFramesInFlight);
  for (int i = 0; i < 152; ++i) port->write_register(kThr, 0xFF);
  port->read_register(kLsr);
  EXPECT_EQ(pty.master_writes(), std::vector<size_t>{152});
  EXPECT_EQ(port->stats().bursts, 1u);
}

TEST(HostSerialPort, AFullBatchLosesTheByteWrittenIntoIt) {
  Pty pty;
  std::string err;
  auto port = open_quietly(1, pty.path(), &err);
  ASSERT_NE(port, nullptr);
  enable_deep_fifo(*port);
  for (int i = 0; i < kHostFramesInFlight + 1; ++i) port->write_register(kThr, 0x00);
  port->read_register(kLsr);
  EXPECT_EQ(pty.master_writes(), std::vector<size_t>{kHostFramesInFlight});
}

// A new rate is a control request that must not overtake the frames
// written before it: the batch goes out first.
TEST(HostSerialPort, ARateChangeSendsTheBatchFirst) {
  Pty pty;
  std::string err;
  auto port = open_quietly(1, pty.path(), &err);
  ASSERT_NE(port, nullptr);
  enable_deep_fifo(*port);
  port->write_register(kThr, 0xFF);
  port->write_register(kThr, 0x00);
  port->write_register(kLcr, 0x83);
  EXPECT_EQ(pty.master_writes(), std::vector<size_t>{2});
}

TEST(HostSerialPort, WithoutTheFifoEachByteIsItsOwnWrite) {
  struct Case {
    const char* name;
    bool with_fifo;
    bool enable;
  } cases[] = {{"an 8250 port", false, true}, {"FIFO left off", true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pty pty;
    testing::internal::CaptureStderr();
    auto port = open_host_serial_port(1, pty.path(), c.with_fifo);
    testing::internal::GetCapturedStderr();
    ASSERT_NE(port, nullptr);
    if (c.enable) port->write_register(kFcr, 0x07);
    EXPECT_EQ(port->read_register(kIir), 0x01) << "no FIFO at work";
    EXPECT_EQ(port->frames_in_flight(), 1);
    port->write_register(kThr, 0xFF);
    port->write_register(kThr, 0x00);
    EXPECT_EQ(port->stats().bursts, 2u);
    EXPECT_EQ(pty.receive(), 0xFF);
    EXPECT_EQ(pty.receive(), 0x00);
  }
}

struct OpenFailure {
  const char* name;
  std::string (*make_path)(const std::string& folder);
  const char* cause;
};

void PrintTo(const OpenFailure& c, std::ostream* os) { *os << c.name; }

std::string missing_device(const std::string& folder) { return folder + "/ttyUSB9"; }
std::string plain_file(const std::string& folder) {
  std::string path = folder + "/notes.txt";
  FILE* file = fopen(path.c_str(), "w");
  fputs("x\n", file);
  fclose(file);
  return path;
}
std::string a_folder(const std::string& folder) { return folder; }
std::string dev_null(const std::string&) { return "/dev/null"; }

class OpenFailureTest : public testing::TestWithParam<OpenFailure> {};

TEST_P(OpenFailureTest, OneLineNamesTheDeviceAndTheCause) {
  char folder_template[] = "/tmp/quillmar-serial-XXXXXX";
  ASSERT_NE(mkdtemp(folder_template), nullptr);
  std::string path = GetParam().make_path(folder_template);
  std::string err;
  auto port = open_quietly(3, path, &err);
  EXPECT_EQ(port, nullptr);
  EXPECT_EQ(err.rfind("quillmar: COM3: ", 0), 0u) << err;
  EXPECT_NE(err.find(path), std::string::npos) << err;
  EXPECT_NE(err.find(GetParam().cause), std::string::npos) << err;
  EXPECT_EQ(err.find('\n'), err.size() - 1) << "exactly one line: " << err;
  std::remove((std::string(folder_template) + "/notes.txt").c_str());
  rmdir(folder_template);
}

INSTANTIATE_TEST_SUITE_P(
    Devices, OpenFailureTest,
    testing::Values(OpenFailure{"Missing", missing_device, "no such device"},
                    OpenFailure{"PlainFile", plain_file, "not a serial device"},
                    OpenFailure{"Folder", a_folder, "not a serial device"},
                    OpenFailure{"DevNull", dev_null, "not a serial device"}),
    [](const testing::TestParamInfo<OpenFailure>& info) { return info.param.name; });

TEST(HostSerialOpen, ASecondOpenOfTheSameDeviceIsBusy) {
  Pty pty;
  std::string err;
  auto first = open_quietly(1, pty.path(), &err);
  ASSERT_NE(first, nullptr);
  auto second = open_quietly(2, pty.path(), &err);
  EXPECT_EQ(second, nullptr);
  EXPECT_EQ(err, "quillmar: COM2: cannot open " + pty.path() +
                     ": busy, another program is using it\n");
  first.reset();
  auto again = open_quietly(2, pty.path(), &err);
  EXPECT_NE(again, nullptr) << "the lock goes with the port: " << err;
}

// Permission is refused to an ordinary user; the message names the group to
// join, or for a device of root's group the udev rule that gives it one a
// user may join. Runs in a child that gives up root.
TEST(HostSerialOpen, PermissionDeniedNamesTheGroupToJoin) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to hand the device to another owner";
  struct group* dialout = getgrnam("dialout");
  const std::string group = dialout != nullptr ? "dialout" : "20";
  struct Case {
    gid_t gid;
    std::string advice;  // after "permission denied"
  };
  const std::vector<Case> cases = {
      {dialout != nullptr ? dialout->gr_gid : 20,
       " (join its group " + group + ": sudo usermod -aG " + group + " $USER, then log in again)"},
      {0, ""},  // the device's own name below
  };
  for (Case c : cases) {
    SCOPED_TRACE(c.gid);
    Pty pty;
    if (c.gid == 0) {
      const std::string name = pty.path().substr(pty.path().rfind('/') + 1);
      c.advice = " (its group is root, which no user should join: a udev rule gives it the group dialout, a line "
                 "SUBSYSTEM==\"tty\", KERNEL==\"" + name +
                 "\", GROUP=\"dialout\", MODE=\"0660\" in /etc/udev/rules.d/99-quillmar.rules; then sudo "
                 "udevadm trigger, and join dialout)";
    }
    ASSERT_EQ(chown(pty.path().c_str(), 0, c.gid), 0);
    ASSERT_EQ(chmod(pty.path().c_str(), 0660), 0);
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    pid_t child = fork();
    if (child == 0) {
      dup2(pipe_fds[1], 2);
      if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
      _exit(open_host_serial_port(4, pty.path()) == nullptr ? 0 : 1);
    }
    close(pipe_fds[1]);
    std::string err;
    char buffer[512];
    ssize_t got;
    while ((got = read(pipe_fds[0], buffer, sizeof buffer)) > 0) err.append(buffer, got);
    close(pipe_fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(err, "quillmar: COM4: cannot open " + pty.path() + ": permission denied" + c.advice + "\n");
  }
}

// A terminal set up as a login line would be: cooked, 7E1 at 9600 baud.
termios2 set_up_as_a_console(int master) {
  termios2 settings{};
  EXPECT_EQ(ioctl(master, TCGETS2, &settings), 0);
  settings.c_iflag = ICRNL | IXON;
  settings.c_oflag = OPOST | ONLCR;
  settings.c_lflag = ICANON | ECHO | ISIG;
  settings.c_cflag = (settings.c_cflag & ~(CBAUD | CSIZE)) | B9600 | CS7 | PARENB | CREAD | HUPCL;
  EXPECT_EQ(ioctl(master, TCSETS2, &settings), 0);
  EXPECT_EQ(ioctl(master, TCGETS2, &settings), 0);
  return settings;
}

void expect_same_settings(const termios2& actual, const termios2& expected) {
  EXPECT_EQ(actual.c_iflag, expected.c_iflag);
  EXPECT_EQ(actual.c_oflag, expected.c_oflag);
  EXPECT_EQ(actual.c_lflag, expected.c_lflag);
  EXPECT_EQ(actual.c_cflag, expected.c_cflag);
  EXPECT_EQ(actual.c_ospeed, expected.c_ospeed);
}

// The settings of a terminal outlive the run: it must leave the device as
// it found it, at the reset's rate or at any other.
TEST(HostSerialPort, ClosingLeavesTheDeviceAsFound) {
  Pty pty;
  const termios2 found = set_up_as_a_console(pty.master());
  std::string err;
  auto port = open_quietly(1, pty.path(), &err);
  ASSERT_NE(port, nullptr);
  program_divisor(*port, 11);
  ASSERT_EQ(pty.slave_rate(), 10473u) << "the port never changed the settings";
  port.reset();
  expect_same_settings(pty.slave_settings(), found);
}

// A run ended by a signal (systemd stops a service with SIGTERM, a user
// presses Ctrl-C, a terminal closes) leaves the device as found, and still
// ends by that signal.
TEST(HostSerialPort, ARunEndedByASignalLeavesTheDeviceAsFound) {
  for (int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal_number));
    Pty pty;
    const termios2 found = set_up_as_a_console(pty.master());
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    if (child == 0) {
      close(ready[0]);
      auto port = open_host_serial_port(1, pty.path());
      if (port == nullptr) _exit(3);
      if (write(ready[1], "r", 1) != 1) _exit(4);
      for (;;) pause();
    }
    close(ready[1]);
    char byte = 0;
    const bool opened = read(ready[0], &byte, 1) == 1;
    close(ready[0]);
    if (opened) {
      EXPECT_EQ(pty.slave_settings().c_lflag & ICANON, 0u) << "the port never changed the settings";
    }
    kill(child, signal_number);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(opened) << "the child could not open the port";
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), signal_number);
    expect_same_settings(pty.slave_settings(), found);
  }
}

// A pseudo-terminal keeps TIOCEXCL for as long as its master is open; the
// port must drop it when it closes, or the next run of an ordinary user
// finds the device busy.
TEST(HostSerialOpen, AClosedPortLetsTheNextRunIn) {
  if (geteuid() != 0) GTEST_SKIP() << "root ignores TIOCEXCL; needs root to become another user";
  Pty pty;
  ASSERT_EQ(chmod(pty.path().c_str(), 0666), 0);
  pid_t child = fork();
  if (child == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    auto first = open_host_serial_port(1, pty.path());
    if (first == nullptr) _exit(3);
    first.reset();
    _exit(open_host_serial_port(1, pty.path()) != nullptr ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(HostSerialPath, UnsetPortsAreTheSerialDevicesOfThePc) {
  EXPECT_EQ(default_host_serial_path(1), "/dev/ttyS0");
  EXPECT_EQ(default_host_serial_path(4), "/dev/ttyS3");
}

struct RateCase {
  const char* name;
  RateUse use;
  uint32_t driver_baud;
  bool keeps_timing;
};

void PrintTo(const RateCase& c, std::ostream* os) { *os << c.name; }

class RateJudgement : public testing::TestWithParam<RateCase> {};

TEST_P(RateJudgement, DriverRateAgainstBusTiming) {
  EXPECT_EQ(rate_keeps_bus_timing(GetParam().use, GetParam().driver_baud), GetParam().keeps_timing)
      << GetParam().driver_baud;
}

INSTANTIATE_TEST_SUITE_P(
    Rates, RateJudgement,
    testing::Values(RateCase{"ResetAtTheLinksRate", RateUse::kReset, 10473, true},   // exact: 477 us
                    RateCase{"ResetAtStandard9600", RateUse::kReset, 9600, true},    // 521 us
                    RateCase{"ResetOf450Us", RateUse::kReset, 11111, true},   // 450 us
                    RateCase{"ResetOf446UsIsTooShort", RateUse::kReset, 11200, false},  // 446 us
                    RateCase{"ResetRoundedTo14400IsTooShort", RateUse::kReset, 14400, false},  // a USB bridge's rounding: 347 us
                    RateCase{"ResetRateRefused", RateUse::kReset, 0, false},      // refused
                    RateCase{"SlotsAtTheLinksRate", RateUse::kSlot, 115200, true},
                    RateCase{"SlotsAtABridgesNearestRate", RateUse::kSlot, 115384, true},   // a bridge's nearest: +0.2 %
                    RateCase{"SlotsWithinThreePercentBelow", RateUse::kSlot, 112000, true},   // -2.8 %
                    RateCase{"SlotsFurtherThanThreePercentBelow", RateUse::kSlot, 111111, false},  // -3.5 %
                    RateCase{"SlotsWithinThreePercentAbove", RateUse::kSlot, 118000, true},
                    RateCase{"SlotsFurtherThanThreePercentAbove", RateUse::kSlot, 119000, false},
                    RateCase{"SlotsAtHalfTheRate", RateUse::kSlot, 57600, false},
                    RateCase{"SlotRateRefused", RateUse::kSlot, 0, false},
                    RateCase{"OtherDivisorsKeepAnyRate", RateUse::kOther, 57600, true}),
    [](const testing::TestParamInfo<RateCase>& info) { return std::string(info.param.name); });

TEST(RateJudgement, DivisorsOfTheLink) {
  EXPECT_EQ(use_of_divisor(1), RateUse::kSlot);
  EXPECT_EQ(use_of_divisor(11), RateUse::kReset);
  EXPECT_EQ(use_of_divisor(12), RateUse::kReset);
  EXPECT_EQ(use_of_divisor(10), RateUse::kOther);  // 434 us: neither slot nor reset
  EXPECT_EQ(use_of_divisor(2), RateUse::kOther);
  EXPECT_EQ(use_of_divisor(0), RateUse::kOther);
  EXPECT_EQ(rate_of_divisor(11), 10473u);
  EXPECT_EQ(rate_of_divisor(1), 115200u);
  EXPECT_EQ(standard_rate_for(RateUse::kReset), 9600u);
  EXPECT_EQ(standard_rate_for(RateUse::kSlot), 115200u);
}

TEST(RateJudgement, FallbackSaysOnceWhatTheDriverDidAndWhatIsUsed) {
  EXPECT_EQ(describe_rate_fallback(1, "/dev/ttyUSB0", RateUse::kReset, 10473, 14400, 9600),
            "quillmar: COM1: /dev/ttyUSB0 runs 10473 baud as 14400 baud, a reset pulse of 347 us, "
            "too short for the devices; resets use the standard 9600 baud (521 us) instead\n");
  EXPECT_EQ(describe_rate_fallback(2, "/dev/ttyUSB1", RateUse::kSlot, 115200, 57600, 115200),
            "quillmar: COM2: /dev/ttyUSB1 runs 115200 baud as 57600 baud, too far off for the bit "
            "slots; bit slots use the standard 115200 baud instead\n");
  EXPECT_EQ(describe_rate_fallback(1, "/dev/ttyS0", RateUse::kReset, 10473, 0, 0),
            "quillmar: COM1: /dev/ttyS0 refuses 10473 baud; and refuses the standard 9600 baud too\n");
}

}  // namespace
}  // namespace quillmar::pc
