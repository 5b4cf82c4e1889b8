// The built program on a real pseudo-terminal: quillmar-bus serves a bus
// file there, QUILLMAR_COM1 names the terminal, and every run must give the
// same bytes as the same run on the emulated PC with that bus file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/server_process.h"
#include "e2e_support.h"

namespace {

using quillmar::test::Files;
using quillmar::test::Invocation;
using quillmar::test::whole_file;
using Outcome = quillmar::test::Run;

// One quillmar-bus process for the life of the object, serving `bus_text`.
class BusServer {
 public:
  explicit BusServer(const std::string& bus_text)
      : folder_(std::make_unique<quillmar::test::Folder>(Files{{"test.bus", bus_text}})),
        bus_file_(folder_->path() + "/test.bus"),
        err_file_(folder_->path() + "/server.err"),
        server_(quillmar::test::binary_path("quillmar-bus"), bus_file_, err_file_) {}

  const std::string& terminal() const { return server_.terminal(); }
  const std::string& bus_file() const { return bus_file_; }
  // What the server said on standard error: its timing warnings.
  std::string diagnostics() const { return whole_file(err_file_); }

 private:
  std::unique_ptr<quillmar::test::Folder> folder_;
  std::string bus_file_;
  std::string err_file_;
  quillmar::test::ServerProcess server_;
};

// Two sensors at fixed temperatures and a device of another family.
const char kTwoSensors[] =
    "device 10 5A 3C 21 07 00 00\n"
    "temperature 25.0\n"
    "device 10 C8 2F 96 02 08 00\n"
    "temperature -24.9375\n"
    "device 01 11 22 33 44 55 66\n";

// The stored list of kTwoSensors, as discovery writes it.
const char kTwoSensorConfig[] =
    "TTY 1\n"
    "FAIL_TIME 5\n"
    "READ_TIME 500\n"
    "SENSORS 2\n"
    "ROM 0 16 90 60 33 7 0 0 58 \n"
    "ROM 1 16 200 47 150 2 8 0 131 \n";

struct Both {
  Outcome on_pty;
  Outcome on_emulator;
};

// The same command line, first on the pseudo-terminal, then on the
// emulated PC with the same bus file.
Both run_both(const BusServer& server, std::vector<std::string> args, const Files& files = {},
              std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  Invocation pty_call;
  pty_call.args = args;
  pty_call.env = {{"QUILLMAR_COM1", server.terminal()}};
  pty_call.timeout = timeout;
  Invocation sim_call;
  sim_call.args = args;
  sim_call.env = {{"QUILLMAR_COM1", "sim:" + server.bus_file()}};
  return {quillmar::test::run(pty_call, files), quillmar::test::run(sim_call, files)};
}

void expect_same(const Both& both) {
  EXPECT_FALSE(both.on_pty.timed_out);
  EXPECT_EQ(both.on_pty.status, both.on_emulator.status);
  EXPECT_EQ(quillmar::test::escaped(both.on_pty.out), quillmar::test::escaped(both.on_emulator.out));
  // The emulated PC reports timing violations on standard error at the end
  // of a run, so equal streams also say that it saw none.
  EXPECT_EQ(quillmar::test::escaped(both.on_pty.err), quillmar::test::escaped(both.on_emulator.err));
}

TEST(SerialEndToEnd, DiscoveryListsAndStoresTheSameSensors) {
  BusServer server(kTwoSensors);
  ASSERT_FALSE(server.terminal().empty()) << server.diagnostics();
  Both both = run_both(server, {"-s1", "-i"});
  expect_same(both);
  EXPECT_EQ(both.on_pty.status, 0);
  EXPECT_EQ(both.on_pty.out,
            "Quillmar v1.1\n\n"
            "ROM #0 : 105A3C210700003A\n"
            "ROM #1 : 10C82F9602080083\n");
  EXPECT_EQ(both.on_pty.file("quillmar.cfg"), std::string(kTwoSensorConfig));
  EXPECT_EQ(both.on_pty.file("quillmar.cfg"), both.on_emulator.file("quillmar.cfg"));
  EXPECT_EQ(server.diagnostics(), "") << "timing violations on the served bus";
}

struct ReadingCase {
  const char* name;
  std::vector<std::string> args;
  const char* out;
};

void PrintTo(const ReadingCase& c, std::ostream* os) { *os << c.name; }

class SerialReadings : public testing::TestWithParam<ReadingCase> {};

TEST_P(SerialReadings, SameOutputAsOnTheEmulatedPc) {
  BusServer server(kTwoSensors);
  ASSERT_FALSE(server.terminal().empty()) << server.diagnostics();
  Both both = run_both(server, GetParam().args, {{"quillmar.cfg", kTwoSensorConfig}});
  expect_same(both);
  EXPECT_EQ(both.on_pty.status, 0);
  EXPECT_EQ(quillmar::test::escaped(both.on_pty.out), quillmar::test::escaped(GetParam().out));
  EXPECT_EQ(server.diagnostics(), "") << "timing violations on the served bus";
}

INSTANTIATE_TEST_SUITE_P(
    Formats, SerialReadings,
    testing::Values(
        ReadingCase{"AllFormat1", {"-a"},
                    "Quillmar v1.1\n\n"
                    "Sensor 0 C: 25.00 F: 77.00\n"
                    "Sensor 1 C: -24.94 F: -12.89\n"},
        ReadingCase{"AllFormat2", {"-a", "-o2"},
                    "Quillmar v1.1\n\n"
                    "0\t25.00\t-24.94\n"},
        ReadingCase{"AllFormat3", {"-a", "-o3"},
                    "Quillmar v1.1\n\n"
                    "0\t77.00\t-12.89\n"},
        ReadingCase{"OneSensorVerbose", {"-t1", "-v"},
                    "Quillmar v1.1\n\n"
                    "Sensor 1 C: -24.94 F: -12.89\n"
                    "  Temperature   : 0xCE\n"
                    "  Sign          : 0xFF\n"
                    "  TH            : 0x4B\n"
                    "  TL            : 0x46\n"
                    "  Remain        : 0x0B\n"
                    "  Count Per C   : 0x10\n"
                    "  CRC           : 0x1B\n"}),
    [](const testing::TestParamInfo<ReadingCase>& info) { return info.param.name; });

std::string example_file(const std::string& name) {
  return whole_file(quillmar::test::source_path("examples/present-day/" + name));
}

// The thermometers of today, each family with its own conversion and wait,
// found and read through the terminal as on the emulated PC.
TEST(SerialEndToEnd, EveryFamilyFoundAndReadAsOnTheEmulatedPc) {
  BusServer server(example_file("present-day.bus"));
  ASSERT_FALSE(server.terminal().empty()) << server.diagnostics();
  const std::string config = example_file("quillmar.cfg");
  Both found = run_both(server, {"-i"}, {{"quillmar.cfg", config}});
  expect_same(found);
  EXPECT_EQ(found.on_pty.file("quillmar.cfg"), config);
  Both read = run_both(server, {"-a", "-v"}, {{"quillmar.cfg", config}});
  expect_same(read);
  EXPECT_NE(read.on_pty.out.find("Sensor 1 C: 231.75 F: 449.15\n  Thermo LSB    : 0x7C\n"), std::string::npos)
      << read.on_pty.describe();
  EXPECT_NE(read.on_pty.out.find("Sensor 4 C: -19.00 F: -2.20\n  Temp LSB      : 0xD3\n"), std::string::npos);
  EXPECT_EQ(server.diagnostics(), "") << "timing violations on the served bus";
}

// Sensor 1 leaves the bus after the third reset: the first reading of
// sensor 0 takes three resets, so sensor 1 is not there when it is read.
TEST(SerialEndToEnd, ADeviceThatVanishesFailsAsOnTheEmulatedPc) {
  BusServer server(
      "device 10 5A 3C 21 07 00 00\n"
      "temperature 25.0\n"
      "device 10 C8 2F 96 02 08 00\n"
      "temperature 21.5\n"
      "absent resets 3..\n");
  ASSERT_FALSE(server.terminal().empty()) << server.diagnostics();
  Both both = run_both(server, {"-a"}, {{"quillmar.cfg", kTwoSensorConfig}});
  expect_same(both);
  EXPECT_EQ(both.on_pty.status, 0);
  EXPECT_NE(both.on_pty.out.find("Sensor 0 C: 25.00 F: 77.00\n"), std::string::npos);
  EXPECT_NE(both.on_pty.out.find("Error reading Scratchpad\n"), std::string::npos)
      << both.on_pty.describe();
  EXPECT_EQ(both.on_pty.out.find("Sensor 1 C:"), std::string::npos);
}

// The adapter is pulled after the first reset: every wait for an echo runs
// out on the host's clock (2.75 s each) as on the emulated one.
TEST(SerialEndToEnd, NoEchoEndsEveryOperationAsOnTheEmulatedPc) {
  BusServer server(
      "device 10 5A 3C 21 07 00 00\n"
      "temperature 25.0\n"
      "unplugged resets 2..\n");
  ASSERT_FALSE(server.terminal().empty()) << server.diagnostics();
  auto start = std::chrono::steady_clock::now();
  Both both = run_both(server, {"-t0"},
                       {{"quillmar.cfg", "TTY 1\nSENSORS 1\nROM 0 16 90 60 33 7 0 0 58 \n"}},
                       std::chrono::seconds(90));
  auto elapsed = std::chrono::steady_clock::now() - start;
  expect_same(both);
  EXPECT_EQ(both.on_pty.status, 0);
  EXPECT_NE(both.on_pty.out.find("Error reading Scratchpad\n"), std::string::npos)
      << both.on_pty.describe();
  // At least one full reset echo wait of 50 ticks passed on the host.
  EXPECT_GE(elapsed, std::chrono::milliseconds(2700));
}

// A USB bridge pulled during a run and plugged back in: the server ends,
// which hangs the terminal up under the program and removes the name it
// found the terminal by, and a new server comes up under that name. Sample
// 0 is read; sample 1 (at 13 s) finds the device gone and waits out its
// echoes, 11 s, without burning the processor; the device is back at 22 s,
// after the last reset of sample 1, so sample 2 (at 26 s) opens it again
// at its first reset and reads.
TEST(SerialEndToEnd, AnAdapterThatGoesAwayCostsNoProcessorAndIsUsedAgainWhenBack) {
  const std::string bus = "device 10 5A 3C 21 07 00 00\ntemperature 25.0\n";
  quillmar::test::Folder place(Files{{"test.bus", bus}});
  const std::string link = place.path() + "/usb-bridge-if00-port0";
  const std::string bus_file = place.path() + "/test.bus";
  const std::string program = quillmar::test::binary_path("quillmar-bus");
  auto server = std::make_unique<quillmar::test::ServerProcess>(program, bus_file, place.path() + "/1.err", link);
  ASSERT_FALSE(server->terminal().empty());

  Invocation call;
  call.args = {"-a", "-n3", "-d13", "-o2"};
  call.env = {{"QUILLMAR_COM1", link}};
  call.timeout = std::chrono::seconds(90);
  Outcome run;
  const auto start = std::chrono::steady_clock::now();
  std::thread program_run(
      [&] { run = quillmar::test::run(call, {{"quillmar.cfg", "TTY 1\nSENSORS 1\nROM 0 16 90 60 33 7 0 0 58 \n"}}); });
  std::this_thread::sleep_until(start + std::chrono::seconds(2));
  server.reset();
  std::this_thread::sleep_until(start + std::chrono::seconds(22));
  server = std::make_unique<quillmar::test::ServerProcess>(program, bus_file, place.path() + "/2.err", link);
  program_run.join();
  ASSERT_FALSE(server->terminal().empty());

  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(quillmar::test::escaped(run.out),
            quillmar::test::escaped("Quillmar v1.1\n\n"
                                  "0\t25.00\n"
                                  "13Error initalizing OneWire device\n"
                                  "Error issuing Read Temperature command\n"
                                  "Error initalizing OneWire device\n"
                                  "Error issuing Read Scratchpad command\n"
                                  "Error reading Scratchpad\n"
                                  "\t\n"
                                  "26\t25.00\n"));
  EXPECT_EQ(run.err, "quillmar: COM1: " + link +
                         " went away (unplugged, or its other side closed); readings fail until it is back, "
                         "and every bus reset tries to open it again\n"
                         "quillmar: COM1: " + link + " is back\n");
  // Spinning on the hung-up terminal cost all of the 11 s of sample 1.
  EXPECT_LT(run.cpu_seconds, 2.0);
  std::printf("processor time of the run: %.3f s\n", run.cpu_seconds);
}

TEST(SerialEndToEnd, AnAbsentDeviceIsAnAbsentPort) {
  Invocation call;
  call.args = {"-s1", "-a"};
  call.env = {{"QUILLMAR_COM1", "/dev/serial/by-id/usb-none-if00-port0"}};
  Outcome run = quillmar::test::run(call, {{"quillmar.cfg", kTwoSensorConfig}});
  EXPECT_EQ(run.status, 255);
  EXPECT_EQ(run.out, "Quillmar v1.1\n\nError initalizing COM1\n");
  EXPECT_EQ(run.err,
            "quillmar: COM1: cannot open /dev/serial/by-id/usb-none-if00-port0: no such device "
            "(is the adapter plugged in? ls -l /dev/serial/by-id names USB adapters)\n");
}

TEST(SerialEndToEnd, AnUnsetPortIsTheSerialDeviceOfThePc) {
  if (access("/dev/ttyS3", F_OK) == 0) GTEST_SKIP() << "this machine has a /dev/ttyS3";
  Invocation call;
  call.args = {"-s4", "-a"};
  Outcome run = quillmar::test::run(call);
  EXPECT_EQ(run.status, 255);
  EXPECT_EQ(run.out, "Quillmar v1.1\n\nError initalizing COM4\n");
  EXPECT_NE(run.err.find("quillmar: COM4: cannot open /dev/ttyS3: "), std::string::npos) << run.err;
}

// Another program holds the terminal, with the lock that every run takes.
TEST(SerialEndToEnd, ABusyDeviceIsAnAbsentPort) {
  BusServer server(kTwoSensors);
  ASSERT_FALSE(server.terminal().empty()) << server.diagnostics();
  int holder = open(server.terminal().c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(holder, 0);
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  ASSERT_EQ(fcntl(holder, F_OFD_SETLK, &lock), 0);
  Invocation call;
  call.args = {"-a"};
  call.env = {{"QUILLMAR_COM1", server.terminal()}};
  Outcome run = quillmar::test::run(call, {{"quillmar.cfg", kTwoSensorConfig}});
  EXPECT_EQ(run.status, 255);
  EXPECT_EQ(run.out, "Quillmar v1.1\n\nError initalizing COM1\n");
  EXPECT_EQ(run.err, "quillmar: COM1: cannot open " + server.terminal() +
                         ": busy, another program is using it\n");
  close(holder);
  // Once it lets go, the next run gets the bus.
  Outcome after = quillmar::test::run(call, {{"quillmar.cfg", kTwoSensorConfig}});
  EXPECT_EQ(after.status, 0) << after.describe();
}

// A program that wrote far faster than the line sends, and went: a port
// drops what it had not sent when the next run opens it, so that run finds
// the bus at once instead of echoes of those bytes for minutes.
TEST(SerialEndToEnd, WhatAProgramLeftUnsentIsNotAnsweredToTheNextRun) {
  BusServer server(kTwoSensors);
  ASSERT_FALSE(server.terminal().empty()) << server.diagnostics();
  const int writer = open(server.terminal().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(writer, 0);
  // 256 KiB of write-1 slots: minutes of frames at any rate the line runs.
  const std::vector<uint8_t> slots(4096, 0xFF);
  size_t written = 0;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (written < 256 * 1024 && std::chrono::steady_clock::now() < give_up) {
    const ssize_t n = write(writer, slots.data(), slots.size());
    if (n > 0)
      written += static_cast<size_t>(n);
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  close(writer);
  Both both = run_both(server, {"-s1", "-i"});
  expect_same(both);
  EXPECT_EQ(both.on_pty.status, 0);
  EXPECT_EQ(both.on_pty.file("quillmar.cfg"), std::string(kTwoSensorConfig)) << both.on_pty.describe();
}

// The terminal's settings as another program opening it finds them.
struct termios terminal_settings(const std::string& path) {
  struct termios settings {};
  const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  EXPECT_GE(fd, 0) << path;
  EXPECT_EQ(tcgetattr(fd, &settings), 0);
  close(fd);
  return settings;
}

// A run leaves the device as it found it (the server holds it at 9600 baud
// between runs), not at the rate and in the mode of the bus.
TEST(SerialEndToEnd, ARunLeavesTheDeviceAsItFoundIt) {
  BusServer server(kTwoSensors);
  ASSERT_FALSE(server.terminal().empty()) << server.diagnostics();
  const struct termios found = terminal_settings(server.terminal());
  ASSERT_EQ(cfgetospeed(&found), static_cast<speed_t>(B9600));
  Invocation call;
  call.args = {"-a"};
  call.env = {{"QUILLMAR_COM1", server.terminal()}};
  Outcome run = quillmar::test::run(call, {{"quillmar.cfg", kTwoSensorConfig}});
  ASSERT_EQ(run.status, 0) << run.describe();
  const struct termios left = terminal_settings(server.terminal());
  EXPECT_EQ(cfgetospeed(&left), cfgetospeed(&found));
  EXPECT_EQ(left.c_cflag, found.c_cflag);
  EXPECT_EQ(left.c_iflag, found.c_iflag);
  EXPECT_EQ(left.c_lflag, found.c_lflag);
}

// Two runs started together: one reads, the other finds the bus busy;
// they never talk on it at once.
TEST(SerialEndToEnd, TwoRunsAtOnceNeverShareTheBus) {
  BusServer server(kTwoSensors);
  ASSERT_FALSE(server.terminal().empty()) << server.diagnostics();
  Invocation call;
  call.args = {"-a", "-n2"};
  call.env = {{"QUILLMAR_COM1", server.terminal()}};
  Outcome first, second;
  std::thread other([&] { second = quillmar::test::run(call, {{"quillmar.cfg", kTwoSensorConfig}}); });
  first = quillmar::test::run(call, {{"quillmar.cfg", kTwoSensorConfig}});
  other.join();
  for (const Outcome* run : {&first, &second}) {
    if (run->status == 0) {
      EXPECT_EQ(run->out,
                "Quillmar v1.1\n\n"
                "Sensor 0 C: 25.00 F: 77.00\nSensor 1 C: -24.94 F: -12.89\n"
                "Sensor 0 C: 25.00 F: 77.00\nSensor 1 C: -24.94 F: -12.89\n")
          << run->describe();
    } else {
      EXPECT_EQ(run->status, 255) << run->describe();
      EXPECT_NE(run->err.find("busy"), std::string::npos) << run->describe();
    }
  }
  EXPECT_EQ(server.diagnostics(), "");
}

}  // namespace
