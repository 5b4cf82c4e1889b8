// SERVICE 1 on the emulated PC: runs that sample until a signal, which the
// bus file sends at a moment of virtual time (between two samples, or in
// the middle of one's readings), so that every case is the same run each
// time; what they print, log, tell systemd and end with.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bus_runs.h"
#include "e2e_support.h"
#include "service_texts.h"
#include "support/expected_texts.h"
#include "support/network_servers.h"
#include "support/rom_codes.h"
#include "support/server_process.h"
#include "w1_tree.h"

extern char** environ;

namespace {

using namespace quillmar::test;
using E2eRun = quillmar::test::Run;

const Rom kFirst = sensor_rom(0x10, 0x5A);
const Rom kSecond = sensor_rom(0x10, 0xC8);

// Two DS1820s; a sample of both takes about 1.1 s of bus time, so a signal
// 0.6 s after a sample's start comes during its first reading.
const std::string kBus = kBusStart + device_line(kFirst) + "temperature 21.5\n" + device_line(kSecond) +
                         "temperature -4.75\n";
const std::string kConfig = "TTY 1\nFAIL_TIME 5\nREAD_TIME 500\nSERVICE 1\n" + sensor_lines({kFirst, kSecond});

const char kConsole[] = "Sensor 0 C: 21.50 F: 70.70\nSensor 1 C: -4.75 F: 23.45\n";
const char kFailedReading[] =
    "Error initalizing OneWire device\nError issuing Read Temperature command\nError initalizing OneWire device\n"
    "Error issuing Read Scratchpad command\nError reading Scratchpad\n";

// A format 2 row of the sample at `elapsed` seconds.
std::string row(int elapsed) { return std::to_string(elapsed) + "\t21.50\t-4.75\n"; }

const char kSamplesIgnored[] =
    "quillmar: SERVICE 1 in quillmar.cfg: -n is ignored, the service samples until it is stopped\n";

const std::vector<BusRunCase> kServiceRuns = {
    {.name = "TermBetweenTwoSamplesEndsAfterTheSampleBefore",
     .args = {"-a", "-d60", "-o2"},
     .bus = kBus + "signal TERM at 150\n",
     .config = kConfig,
     .out = row(0) + row(60) + row(120),
     .err = started(60) + stopped("SIGTERM", 3)},
    {.name = "TermInTheMiddleOfASampleEndsAfterItsLastReading",
     .args = {"-a", "-d60", "-o2"},
     .bus = kBus + "signal TERM at 120.6\n",
     .config = kConfig,
     .out = row(0) + row(60) + row(120),
     .err = started(60) + stopped("SIGTERM", 3)},
    {.name = "IntInTheFirstSample",
     .args = {"-a", "-d60", "-o2"},
     .bus = kBus + "signal INT at 0.6\n",
     .config = kConfig,
     .out = row(0),
     .err = started(60) + stopped("SIGINT", 1)},
    // Both wait for the same look: the stop is said as systemd's.
    {.name = "TermAndIntTogetherAreSaidAsTerm",
     .args = {"-a", "-d60", "-o2"},
     .bus = kBus + "signal INT at 150\nsignal TERM at 150\n",
     .config = kConfig,
     .out = row(0) + row(60) + row(120),
     .err = started(60) + stopped("SIGTERM", 3)},
    {.name = "IntBeforeTermIsSaidAsInt",
     .args = {"-a", "-d60", "-o2"},
     .bus = kBus + "signal INT at 120.6\nsignal TERM at 150\n",
     .config = kConfig,
     .out = row(0) + row(60) + row(120),
     .err = started(60) + stopped("SIGINT", 3)},
    {.name = "NumberOfSamplesIsIgnoredWithANote",
     .args = {"-a", "-d60", "-n2", "-o2"},
     .bus = kBus + "signal TERM at 200\n",
     .config = kConfig,
     .out = row(0) + row(60) + row(120) + row(180),
     .err = kSamplesIgnored + started(60) + stopped("SIGTERM", 4)},
    {.name = "LogFileGetsEveryRowWhole",
     .args = {"-a", "-d60", "-o2", "-l", "day.tsv"},
     .bus = kBus + "signal TERM at 60.6\n",
     .config = kConfig,
     .out = "",
     .err = started(60) + stopped("SIGTERM", 2),
     .logs = {{"day.tsv", row(0) + row(60)}}},
    {.name = "OneSensorOfT",
     .args = {"-t1", "-d30"},
     .bus = kBus + "signal TERM at 45\n",
     .config = kConfig,
     .out = "Sensor 1 C: -4.75 F: 23.45\nSensor 1 C: -4.75 F: 23.45\n",
     .err = started(30) + stopped("SIGTERM", 2)},
    // Without -a or -t there is nothing to sample: the one-shot run.
    {.name = "VerboseAloneIsOneSample",
     .args = {"-v", "-d60"},
     .bus = kBus + "signal TERM at 100\n",
     .config = kConfig,
     .out = ""},
    {.name = "PortThatCannotBeSetUpFails",
     .args = {"-a", "-d60"},
     .bus = kBus,
     .config = "TTY 2\nSERVICE 1\n" + sensor_lines({kFirst, kSecond}),
     .out = "Error initalizing COM2\n",
     .err = "quillmar: COM2 cannot be set up: the service ends\n",
     .status = 255},
    // A search that fails leaves a service nothing to read.
    {.name = "SearchThatFailsEndsTheService",
     .args = {"-i", "-a", "-d60"},
     .bus = kBus + "unplugged time 0..\n",
     .config = kConfig,
     .out = "Error initalizing OneWire device\nError Searching for ROMs\n",
     .err = "quillmar: the search failed, so the service has nothing to read and ends\n",
     .status = 255},
    // Unplugged after the second sample: from the third on no reading gets
    // an echo, and 300 s later the service gives up so that systemd starts
    // it again. The search for new sensors after the fifth sample fails.
    {.name = "PortThatStaysUnusableFails",
     .args = {"-a", "-d60"},
     .bus = kBus + "unplugged time 90..\nsignal TERM at 100000\n",
     .config = kConfig,
     .out = repeat(kConsole, 2) + repeat(kFailedReading, 8) + "Error initalizing OneWire device\n" +
            repeat(kFailedReading, 4),
     .err = started(60) + "quillmar: the search for sensors that came or went failed; it is tried again in 300 s\n" +
            "quillmar: COM1 has answered no reading since 2024-03-05 14:09:00 (322 s): the port is unusable, and "
            "the service ends with a failure so that it can be started again\n",
     .status = 255},
    // A bus that comes back within the bound keeps the service.
    {.name = "PortBackInTimeKeepsTheService",
     .args = {"-a", "-d60"},
     .bus = kBus + "unplugged time 90..230\nsignal TERM at 330\n",
     .config = kConfig,
     .out = repeat(kConsole, 2) + repeat(kFailedReading, 4) + repeat(kConsole, 2),
     .err = started(60) + stopped("SIGTERM", 6)},
};

class ServiceRunTest : public testing::TestWithParam<BusRunCase> {};

TEST_P(ServiceRunTest, OutputStatusAndFiles) { expect_bus_run(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Service, ServiceRunTest, testing::ValuesIn(kServiceRuns),
                         [](const testing::TestParamInfo<BusRunCase>& info) { return info.param.name; });

Invocation service_call(const std::vector<std::string>& args) {
  Invocation call;
  call.args = args;
  call.env = {{"QUILLMAR_COM1", "sim:test.bus"}, {"TZ", "UTC0"}};
  return call;
}

// Without SERVICE a signal does what it always did: it ends the run.
TEST(ServiceOff, ASignalEndsTheRunAsEver) {
  const E2eRun run = quillmar::test::run(service_call({"-a", "-d60", "-n5", "-o2"}),
                                      {{"test.bus", kBus + "signal TERM at 150\n"},
                                       {"quillmar.cfg", "TTY 1\n" + sensor_lines({kFirst, kSecond})}});
  SCOPED_TRACE(run.describe());
  EXPECT_EQ(run.signal, SIGTERM);
  EXPECT_EQ(run.out, kBanner + row(0) + row(60) + row(120));
  EXPECT_EQ(run.err, "");
}

// --- What systemd hears -------------------------------------------------------

// A datagram socket where systemd's would be (NOTIFY_SOCKET), read once the
// run is over.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) : path_(path) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    bound_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~NotifySocket() {
    if (fd_ >= 0) close(fd_);
    unlink(path_.c_str());
  }
  bool bound() const { return bound_; }
  std::vector<std::string> messages() const {
    std::vector<std::string> all;
    char buffer[4096];
    for (ssize_t got; (got = recv(fd_, buffer, sizeof buffer, 0)) >= 0;) all.emplace_back(buffer, got);
    return all;
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
};

struct NotifyCase {
  const char* name;
  std::string watchdog_usec;  // WATCHDOG_USEC; empty: not set
  std::string after_each_sample;
  std::string err_extra;  // after the start line
};

void PrintTo(const NotifyCase& c, std::ostream* os) { *os << c.name; }

const std::vector<NotifyCase> kNotifyCases = {
    {"WithoutWatchdog", "", "", ""},
    {"WithWatchdog", "300000000", "\nWATCHDOG=1", ""},
    {"WatchdogShorterThanTheIntervalIsSaid", "30000000", "\nWATCHDOG=1",
     "quillmar: WatchdogSec= (30.0 s) is not longer than -d (60 s), so systemd would stop the service between two "
     "samples: give it the interval and the time a sample takes\n"},
};

class ServiceNotifyTest : public testing::TestWithParam<NotifyCase> {};

TEST_P(ServiceNotifyTest, ReadyStatusWatchdogAndStopping) {
#if !QUILLMAR_HAVE_SYSTEMD
  GTEST_SKIP() << "built without libsystemd-dev";
#endif
  const NotifyCase& c = GetParam();
  Folder folder({{"test.bus", kBus + "signal TERM at 150\n"}, {"quillmar.cfg", kConfig}});
  NotifySocket systemd(folder.path() + "/notify");
  ASSERT_TRUE(systemd.bound());
  Invocation call = service_call({"-a", "-d60", "-o2"});
  call.env["NOTIFY_SOCKET"] = folder.path() + "/notify";
  if (!c.watchdog_usec.empty()) call.env["WATCHDOG_USEC"] = c.watchdog_usec;
  const Outcome run = folder.run(call);
  SCOPED_TRACE(run.describe());
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, started(60) + c.err_extra + stopped("SIGTERM", 3));
  const std::vector<std::string> expected = {
      "READY=1\nSTATUS=sampling COM1 every 60 s",
      "STATUS=last sample 2024-03-05 14:07:00: 2 of 2 sensors read" + c.after_each_sample,
      "STATUS=last sample 2024-03-05 14:08:00: 2 of 2 sensors read" + c.after_each_sample,
      "STATUS=last sample 2024-03-05 14:09:00: 2 of 2 sensors read" + c.after_each_sample,
      "STOPPING=1\nSTATUS=stopping on SIGTERM",
  };
  EXPECT_EQ(systemd.messages(), expected);
}

INSTANTIATE_TEST_SUITE_P(Service, ServiceNotifyTest, testing::ValuesIn(kNotifyCases),
                         [](const testing::TestParamInfo<NotifyCase>& info) { return info.param.name; });

TEST(ServiceNotify, StatusCountsTheSensorsThatFailed) {
#if !QUILLMAR_HAVE_SYSTEMD
  GTEST_SKIP() << "built without libsystemd-dev";
#endif
  Folder folder({{"test.bus", kBus + "absent time 50..70\nsignal TERM at 90\n"}, {"quillmar.cfg", kConfig}});
  NotifySocket systemd(folder.path() + "/notify");
  ASSERT_TRUE(systemd.bound());
  Invocation call = service_call({"-a", "-d60", "-o2"});
  call.env["NOTIFY_SOCKET"] = folder.path() + "/notify";
  const Outcome run = folder.run(call);
  SCOPED_TRACE(run.describe());
  const std::vector<std::string> messages = systemd.messages();
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[1], "STATUS=last sample 2024-03-05 14:07:00: 2 of 2 sensors read");
  EXPECT_EQ(messages[2], "STATUS=last sample 2024-03-05 14:08:00: 1 of 2 sensors read");
}

// --- SIGHUP -------------------------------------------------------------------

// The program started in `folder`, held still by the bus file's SIGSTOP:
// the test changes quillmar.cfg meanwhile, sends SIGHUP and lets it go on.
struct HeldRun {
  pid_t pid = -1;
  std::string out_path, err_path;
};

HeldRun start_held(const Folder& folder, const Invocation& call) {
  HeldRun held;
  held.out_path = folder.path() + "/out.txt";
  held.err_path = folder.path() + "/err.txt";
  // The test's own environment, as the harness gives it (a loader's
  // variables under an emulator among them), less what would change a run.
  std::vector<std::string> env = {"LC_ALL=C"};
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const std::string name = text.substr(0, text.find('='));
    if (name.rfind("QUILLMAR_COM", 0) == 0 || name == "TZ" || name.rfind("LC_", 0) == 0 || name.rfind("LANG", 0) == 0 ||
        name == "NOTIFY_SOCKET" || name == "WATCHDOG_USEC" || call.env.count(name) != 0)
      continue;
    env.push_back(text);
  }
  for (const auto& [name, value] : call.env) env.push_back(name + "=" + value);
  std::vector<std::string> words = {"quillmar"};
  words.insert(words.end(), call.args.begin(), call.args.end());
  held.pid = fork();
  if (held.pid == 0) {
    std::vector<char*> argv, envp;
    for (std::string& word : words) argv.push_back(&word[0]);
    argv.push_back(nullptr);
    for (std::string& entry : env) envp.push_back(&entry[0]);
    envp.push_back(nullptr);
    if (chdir(folder.path().c_str()) != 0) _exit(126);
    const int out = open(held.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open(held.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, 1);
    dup2(err, 2);
    execve(QUILLMAR_BINARY, argv.data(), envp.data());
    _exit(127);
  }
  return held;
}

// Waits for the child to stop (`stopped`) or to end; a hard limit keeps a
// run that never does from hanging the test. The status of waitpid.
int wait_for(pid_t pid, bool stopped) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  int status = 0;
  while (std::chrono::steady_clock::now() < limit) {
    const pid_t got = waitpid(pid, &status, WNOHANG | (stopped ? WUNTRACED : 0));
    if (got == pid) return status;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  ADD_FAILURE() << "the run neither stopped nor ended in time";
  return status;
}

TEST(ServiceReload, HangUpReadsTheChangedFileAtTheNextSample) {
  // Held in the wait after the second sample; the third and later samples
  // read the new list, which has lost the second sensor.
  Folder folder({{"test.bus", kBus + "signal STOP at 90\nsignal TERM at 210\n"}, {"quillmar.cfg", kConfig}});
  Invocation call = service_call({"-a", "-d60", "-o2"});
  NotifySocket systemd(folder.path() + "/notify");
  call.env["NOTIFY_SOCKET"] = folder.path() + "/notify";
  const HeldRun held = start_held(folder, call);
  ASSERT_GT(held.pid, 0);
  const int stop_status = wait_for(held.pid, true);
  ASSERT_TRUE(WIFSTOPPED(stop_status));
  folder.write("quillmar.cfg", "TTY 1\nSERVICE 1\n" + sensor_lines({kFirst}));
  kill(held.pid, SIGHUP);
  kill(held.pid, SIGCONT);
  const int status = wait_for(held.pid, false);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(folder.read("out.txt"), kBanner + row(0) + row(60) + "120\t21.50\n180\t21.50\n");
  // A build without libsystemd says once that it cannot tell the socket.
  const std::string untold =
      QUILLMAR_HAVE_SYSTEMD ? ""
                            : "quillmar: this build has no libsystemd, so systemd is not told that the service is "
                              "ready; build with libsystemd-dev, or run the unit with Type=exec\n";
  // The sensor taken out of the file is retired.
  EXPECT_EQ(folder.read("err.txt"), started(60) + untold +
                                        "quillmar: sensor 1 (10C83C21070000E5) is no longer in quillmar.cfg: it is "
                                        "retired, its topics cleared from the broker and its series taken out of the "
                                        "metrics\n"
                                        "quillmar: SIGHUP: quillmar.cfg read again, 1 sensor listed; the next "
                                        "sample uses it\n" +
                                        stopped("SIGTERM", 4));
#if QUILLMAR_HAVE_SYSTEMD
  const std::vector<std::string> messages = systemd.messages();
  ASSERT_EQ(messages.size(), 8u);
  EXPECT_EQ(messages[3], "RELOADING=1");
  EXPECT_EQ(messages[4], "READY=1\nSTATUS=sampling COM1 every 60 s");
  EXPECT_EQ(messages[5], "STATUS=last sample 2024-03-05 14:09:00: 1 of 1 sensors read");
#endif
}

// A reload that meets a broken line keeps what the service runs with: it
// goes on sampling both sensors, says why on standard error and in every
// STATUS= after it, and the next reload of a sound file applies that file.
TEST(ServiceReload, BrokenFileKeepsTheRunningSettingsUntilTheNextGoodOne) {
  // Held after the first sample and after the second; no more samples than
  // the notify socket's queue holds messages, as it is read at the end.
  Folder folder({{"test.bus", kBus + "signal STOP at 30\nsignal STOP at 90\nsignal TERM at 150\n"},
                 {"quillmar.cfg", kConfig}});
  Invocation call = service_call({"-a", "-d60", "-o2"});
  NotifySocket systemd(folder.path() + "/notify");
  call.env["NOTIFY_SOCKET"] = folder.path() + "/notify";
  const HeldRun held = start_held(folder, call);
  ASSERT_GT(held.pid, 0);
  ASSERT_TRUE(WIFSTOPPED(wait_for(held.pid, true)));
  // One mistyped digit of a ROM code, before the list.
  folder.write("quillmar.cfg", "TTY 1\nSERVICE 1\nNAME 105A3C210700003B Attic\n" + sensor_lines({kFirst}));
  kill(held.pid, SIGHUP);
  kill(held.pid, SIGCONT);
  ASSERT_TRUE(WIFSTOPPED(wait_for(held.pid, true)));
  folder.write("quillmar.cfg", "TTY 1\nSERVICE 1\n" + sensor_lines({kFirst}));
  kill(held.pid, SIGHUP);
  kill(held.pid, SIGCONT);
  const int status = wait_for(held.pid, false);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(folder.read("out.txt"), kBanner + row(0) + "Error reading .quillmarrc\n" + row(60) + "120\t21.50\n");
  const std::string why = "quillmar.cfg line 3 NAME has the ROM code 105A3C210700003B, whose last two digits are not "
                          "its CRC-8: a digit is mistyped";
  const std::string err = folder.read("err.txt").value_or("");
  EXPECT_NE(err.find("quillmar: " + why + "; the lines after it are not read\n"
                     "quillmar: SIGHUP: " + why + ", so the service keeps the settings and the sensors it runs with; "
                     "the next reload reads the file again\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("quillmar: SIGHUP: quillmar.cfg read again, 1 sensor listed; the next sample uses it\n"),
            std::string::npos)
      << err;
#if QUILLMAR_HAVE_SYSTEMD
  const std::vector<std::string> messages = systemd.messages();
  const std::string refused = "quillmar.cfg line 3 is broken, the settings before it kept";
  auto said = [&](const std::string& message) {
    return std::find(messages.begin(), messages.end(), message) != messages.end();
  };
  EXPECT_TRUE(said("READY=1\nSTATUS=reload refused: " + refused + "; sampling COM1 every 60 s"));
  EXPECT_TRUE(said("STATUS=last sample 2024-03-05 14:08:00: 2 of 2 sensors read; " + refused));
  EXPECT_TRUE(said("STATUS=last sample 2024-03-05 14:09:00: 1 of 1 sensors read"));
#endif
}

// Lines that set sensors up take effect at the reload too: an offset in
// the readings, a name in the metrics.
TEST(ServiceReload, HangUpTakesNewNamesAndOffsets) {
  Folder folder({{"test.bus", kBus + "signal STOP at 90\nsignal TERM at 150\n"},
                 {"quillmar.cfg", "TTY 1\nSERVICE 1\nMETRICS metrics.prom\n" + sensor_lines({kFirst, kSecond})}});
  const HeldRun held = start_held(folder, service_call({"-a", "-d60", "-o2"}));
  ASSERT_GT(held.pid, 0);
  ASSERT_TRUE(WIFSTOPPED(wait_for(held.pid, true)));
  folder.write("quillmar.cfg", "TTY 1\nSERVICE 1\nMETRICS metrics.prom\nNAME 105A3C210700003A Attic\n"
                               "OFFSET 105A3C210700003A -0.5\n" + sensor_lines({kFirst, kSecond}));
  kill(held.pid, SIGHUP);
  kill(held.pid, SIGCONT);
  const int status = wait_for(held.pid, false);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(folder.read("out.txt"), kBanner + row(0) + row(60) + "120\t21.00\t-4.75\n");
  const std::string metrics = folder.read("metrics.prom").value_or("");
  EXPECT_NE(metrics.find(",rom=\"105A3C210700003A\",name=\"Attic\"} 21.00\n"), std::string::npos) << metrics;
}

// A reload that finds no SERVICE 1 in the file does not end the service,
// which systemd keeps running; standard error says so.
TEST(ServiceReload, HangUpWithoutTheServiceLineSamplesOn) {
  Folder folder({{"test.bus", kBus + "signal STOP at 90\nsignal TERM at 150\n"},
                 {"quillmar.cfg", "TTY 1\nSERVICE 1\n" + sensor_lines({kFirst, kSecond})}});
  const HeldRun held = start_held(folder, service_call({"-a", "-d60", "-o2"}));
  ASSERT_GT(held.pid, 0);
  ASSERT_TRUE(WIFSTOPPED(wait_for(held.pid, true)));
  folder.write("quillmar.cfg", "TTY 1\n" + sensor_lines({kFirst, kSecond}));
  kill(held.pid, SIGHUP);
  kill(held.pid, SIGCONT);
  const int status = wait_for(held.pid, false);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(folder.read("out.txt"), kBanner + row(0) + row(60) + row(120));
  const std::string err = folder.read("err.txt").value_or("");
  EXPECT_NE(err.find("quillmar: SIGHUP: quillmar.cfg read again, 2 sensors listed; the next sample uses it\n"
                     "quillmar: quillmar.cfg no longer says SERVICE 1; the service goes on until it is stopped\n"),
            std::string::npos)
      << err;
}

// --- On a serial device --------------------------------------------------------

// On the host the signals are real and the bus is a pseudo-terminal, whose
// reads, writes and waits a signal would cut short: a stream of SIGHUPs
// through every reading, then SIGTERM, must leave every row whole and
// every value read.
TEST(ServiceOnAPort, SignalsDuringItsReadingsCutNothing) {
  Folder folder({{"test.bus", kBus}, {"quillmar.cfg", kConfig}});
  ServerProcess server(binary_path("quillmar-bus"), folder.path() + "/test.bus", folder.path() + "/server.err");
  ASSERT_FALSE(server.terminal().empty()) << folder.read("server.err").value_or("");
  Invocation call;
  call.args = {"-a", "-d2", "-o2", "-l", "rows.tsv"};
  call.env = {{"QUILLMAR_COM1", server.terminal()}};
  const HeldRun run = start_held(folder, call);
  ASSERT_GT(run.pid, 0);
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  auto rows = [&] {
    const std::string text = folder.read("rows.tsv").value_or("");
    return std::count(text.begin(), text.end(), '\n');
  };
  // Until its first row the program may not hold its signals yet.
  while (rows() < 1 && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  while (rows() < 4 && std::chrono::steady_clock::now() < limit) {
    kill(run.pid, SIGHUP);
    std::this_thread::sleep_for(std::chrono::milliseconds(7));
  }
  kill(run.pid, SIGTERM);
  const int status = wait_for(run.pid, false);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << *folder.read("err.txt");
  const std::string text = folder.read("rows.tsv").value_or("");
  std::stringstream lines(text);
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    EXPECT_EQ(line.substr(line.find('\t')), "\t21.50\t-4.75") << text;
  }
  EXPECT_GE(count, 4) << text;
  EXPECT_EQ(folder.read("out.txt"), kBanner);
}

// Signals sent as a service starts, before it has read quillmar.cfg (here
// held there by a quillmar.cfg that is a pipe, until the test writes it):
// they wait for the service, which then stops after its first sample, and
// never end the process by the signal.
struct EarlySignalCase {
  const char* name;
  std::vector<int> signals;
  const char* stop;
};

const EarlySignalCase kEarlySignals[] = {
    {"Term", {SIGTERM}, "SIGTERM"},
    {"Int", {SIGINT}, "SIGINT"},
    {"HangUpThenTerm", {SIGHUP, SIGTERM}, "SIGTERM"},
    {"IntAndTermAreSaidAsTerm", {SIGTERM, SIGINT}, "SIGTERM"},
};

void PrintTo(const EarlySignalCase& c, std::ostream* os) { *os << c.name; }

class ServiceEarlySignal : public testing::TestWithParam<EarlySignalCase> {};

TEST_P(ServiceEarlySignal, WaitsForTheServiceAndNeverEndsTheProcess) {
  const EarlySignalCase& c = GetParam();
  Folder folder({{"test.bus", kBus}});
  const std::string config = folder.path() + "/quillmar.cfg";
  ASSERT_EQ(mkfifo(config.c_str(), 0600), 0);
  const HeldRun held = start_held(folder, service_call({"-a", "-d60", "-o2"}));
  ASSERT_GT(held.pid, 0);
  // Once the banner is out, the program opens quillmar.cfg and waits there
  // for a writer.
  ASSERT_TRUE(wait_until([&] { return folder.read("out.txt").value_or("") == kBanner; })) << *folder.read("out.txt");
  for (const int signal : c.signals) kill(held.pid, signal);
  {
    std::ofstream writer(config, std::ios::binary);
    writer << kConfig;
  }
  const int status = wait_for(held.pid, false);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << (WIFSIGNALED(status) ? "ended by signal " + std::to_string(WTERMSIG(status)) : std::to_string(status));
  EXPECT_EQ(folder.read("out.txt"), kBanner + row(0));
  const std::string err = folder.read("err.txt").value_or("");
  EXPECT_EQ(err.substr(0, started(60).size()), started(60));
  const std::string last = stopped(c.stop, 1);
  EXPECT_TRUE(err.size() >= last.size() && err.compare(err.size() - last.size(), last.size(), last) == 0) << err;
}

INSTANTIATE_TEST_SUITE_P(Signals, ServiceEarlySignal, testing::ValuesIn(kEarlySignals),
                         [](const testing::TestParamInfo<EarlySignalCase>& info) {
                           return std::string(info.param.name);
                         });

// --- Publishing ---------------------------------------------------------------

TEST(ServiceBroker, StopInTheMiddleOfASampleLeavesOfflineRetained) {
  QUILLMAR_NEEDS(QUILLMAR_HAVE_MQTT, "built without libmosquitto-dev");
  QUILLMAR_NEEDS(!MosquittoBroker::program().empty() && !find_program("mosquitto_sub").empty(),
                 "mosquitto not installed (apt-get install mosquitto mosquitto-clients)");
  Folder servers;
  MosquittoBroker broker(servers.path(), {});
  ASSERT_TRUE(broker.start());
  const std::string mqtt = "MQTT 127.0.0.1 " + std::to_string(broker.port()) + " quillmar\n";
  const std::string config = "TTY 1\nSERVICE 1\n" + mqtt + sensor_lines({kFirst, kSecond});
  const E2eRun run = quillmar::test::run(service_call({"-a", "-d60", "-o2"}),
                                         {{"test.bus", kBus + "signal TERM at 120.6\n"}, {"quillmar.cfg", config}});
  SCOPED_TRACE(run.describe());
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, kBanner + row(0) + row(60) + row(120));

  // What Home Assistant finds afterwards: the sensors' last states, and the
  // bus offline, since the service has stopped.
  Subscriber later(broker, servers.path() + "/later");
  ASSERT_TRUE(wait_until([&] { return later.received().find("/status ") != std::string::npos; })) << later.received();
  const std::string received = later.received();
  EXPECT_NE(received.find("quillmar/bus/test.bus/status offline"), std::string::npos) << received;
  EXPECT_EQ(received.find("status online"), std::string::npos) << received;
}

}  // namespace

// A reload that leaves the publishing lines as they were costs the broker
// nothing; one that changes the prefix ends the old one's status offline
// and starts the new one's online.
struct ReloadedBrokerCase {
  const char* name;
  std::string prefix_after;
  std::vector<std::string> statuses;  // every status message, in order
};

void PrintTo(const ReloadedBrokerCase& c, std::ostream* os) { *os << c.name; }

const std::vector<ReloadedBrokerCase> kReloadedBrokerCases = {
    {"SameLinesKeepTheLink", "quillmar",
     {"quillmar/bus/test.bus/status online", "quillmar/bus/test.bus/status offline"}},
    {"NewPrefixStartsAnew", "house",
     {"quillmar/bus/test.bus/status online", "quillmar/bus/test.bus/status offline",
      "house/bus/test.bus/status online", "house/bus/test.bus/status offline"}},
};

class ServiceBrokerReload : public testing::TestWithParam<ReloadedBrokerCase> {};

TEST_P(ServiceBrokerReload, StatusesOfTheBus) {
  QUILLMAR_NEEDS(QUILLMAR_HAVE_MQTT, "built without libmosquitto-dev");
  QUILLMAR_NEEDS(!MosquittoBroker::program().empty() && !find_program("mosquitto_sub").empty(),
                 "mosquitto not installed (apt-get install mosquitto mosquitto-clients)");
  const ReloadedBrokerCase& c = GetParam();
  Folder servers;
  MosquittoBroker broker(servers.path(), {});
  ASSERT_TRUE(broker.start());
  Subscriber live(broker, servers.path() + "/live");
  ASSERT_TRUE(live.subscribed());
  auto config = [&](const std::string& prefix) {
    return "TTY 1\nSERVICE 1\nMQTT 127.0.0.1 " + std::to_string(broker.port()) + " " + prefix + "\n" +
           sensor_lines({kFirst, kSecond});
  };
  Folder folder({{"test.bus", kBus + "signal STOP at 90\nsignal TERM at 210\n"}, {"quillmar.cfg", config("quillmar")}});
  const HeldRun held = start_held(folder, service_call({"-a", "-d60", "-o2"}));
  ASSERT_GT(held.pid, 0);
  ASSERT_TRUE(WIFSTOPPED(wait_for(held.pid, true)));
  folder.write("quillmar.cfg", config(c.prefix_after));
  kill(held.pid, SIGHUP);
  kill(held.pid, SIGCONT);
  const int status = wait_for(held.pid, false);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << *folder.read("err.txt");
  const std::string last = c.statuses.back();
  ASSERT_TRUE(wait_until([&] { return live.received().find(last) != std::string::npos; })) << live.received();
  std::vector<std::string> statuses;
  for (const std::string& line : live.lines()) {
    if (line.find("/status ") != std::string::npos) statuses.push_back(line);
  }
  EXPECT_EQ(statuses, c.statuses) << live.received();
}

INSTANTIATE_TEST_SUITE_P(Service, ServiceBrokerReload, testing::ValuesIn(kReloadedBrokerCases),
                         [](const testing::TestParamInfo<ReloadedBrokerCase>& info) { return info.param.name; });

// --- The documents ---------------------------------------------------------------

// The try of a service on the demo bus in docs/service.md prints what it
// shows, in the order a terminal shows it: the banner, the service's start
// line, the rows, the stop line.
TEST(ServiceReadme, TheDemoPrintsWhatTheReadmeShows) {
  const std::string text = source_file("docs/service.md");
  const std::string command = "QUILLMAR_COM1=sim:service-demo.bus ./quillmar -a -d60 -o2\n```\n\n```\n";
  const size_t open = text.find(command);
  ASSERT_NE(open, std::string::npos) << "docs/service.md no longer runs the service demo";
  const size_t begin = open + command.size();
  const std::string shown = text.substr(begin, text.find("```\n", begin) - begin);

  Invocation find;
  find.args = {"-s1", "-i"};
  find.env = {{"QUILLMAR_COM1", "sim:" + source_path("examples/demo.bus")}};
  const E2eRun found = quillmar::test::run(find);
  ASSERT_EQ(found.status, 0) << found.describe();
  found.folder->write("quillmar.cfg", *found.file("quillmar.cfg") + "SERVICE 1\n");
  found.folder->write("service-demo.bus", source_file("examples/demo.bus") + "signal TERM at 330\n");
  // Both streams into one, as a terminal shows them: in the order the
  // program writes its lines.
  Invocation service;
  service.program = "/bin/sh";
  service.argv0 = "sh";
  service.args = {"-c", std::string("exec '") + QUILLMAR_BINARY + "' -a -d60 -o2 2>&1"};
  service.env = {{"QUILLMAR_COM1", "sim:service-demo.bus"}};
  const Outcome run = found.folder->run(service);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, shown);
  EXPECT_EQ(run.err, "");
}

// --- The unit -------------------------------------------------------------------

// The unit as cmake --install puts it, naming the program just built instead
// of the installed one: systemd-analyze finds every key known, every value
// sound and the program executable; any word of it fails the test.
TEST(ServiceUnit, SystemdAnalyzeVerifiesIt) {
  const std::string analyze = find_program("systemd-analyze");
  QUILLMAR_NEEDS(!analyze.empty(), "systemd-analyze not installed (apt-get install systemd)");
  std::ifstream unit(binary_path("systemd/quillmar.service"));
  ASSERT_TRUE(unit.good());
  std::stringstream bytes;
  bytes << unit.rdbuf();
  std::string text = bytes.str();
  const size_t at = text.find("ExecStart=");
  ASSERT_NE(at, std::string::npos);
  text.replace(at, text.find(' ', at) + 1 - at, std::string("ExecStart=") + QUILLMAR_BINARY + " ");
  Folder folder({{"quillmar.service", text}});
  Invocation call;
  call.program = analyze;
  call.argv0 = "systemd-analyze";
  // The manual page is checked once installed; here it may not be.
  call.args = {"verify", "--man=no", folder.path() + "/quillmar.service"};
  const Outcome verified = folder.run(call);
  EXPECT_EQ(verified.status, 0) << verified.describe();
  EXPECT_EQ(verified.out + verified.err, "") << verified.describe();
}

// --- A service that follows its bus ----------------------------------------------

namespace {

const Rom kNew = sensor_rom(0x10, 0x33);

std::string source_file_of_build(const std::string& relative) {
  std::ifstream in(binary_path(relative), std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// A new sensor comes at 200 s; the run is held at 150 s while the test
// does `change` to quillmar.cfg, without a SIGHUP. The search of 300 s
// finds the sensor: quillmar.cfg is left as the change left it, and the
// sensor is read all the same.
std::string run_with_file_changed(Folder& folder, const std::function<void()>& change) {
  folder.write("test.bus", kBus + device_line(kNew) + "temperature 5\nabsent time 0..200\nsignal STOP at 150\n"
                           "signal TERM at 390\n");
  folder.write("quillmar.cfg", kConfig);
  const HeldRun held = start_held(folder, service_call({"-a", "-d60", "-o2"}));
  EXPECT_GT(held.pid, 0);
  EXPECT_TRUE(WIFSTOPPED(wait_for(held.pid, true)));
  change();
  kill(held.pid, SIGCONT);
  const int status = wait_for(held.pid, false);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(folder.read("out.txt"), kBanner + row(0) + row(60) + row(120) + row(180) + row(240) + row(300) +
                                        "360\t21.50\t-4.75\t5.00\n");
  return folder.read("err.txt").value_or("");
}

}  // namespace

TEST(ServiceRescan, AFileChangedSinceItWasReadIsLeftAlone) {
  Folder folder;
  const std::string changed = kConfig + "# a line of the user's, not read yet\n";
  const std::string err = run_with_file_changed(folder, [&] { folder.write("quillmar.cfg", changed); });
  EXPECT_EQ(folder.read("quillmar.cfg"), changed);
  EXPECT_EQ(err, started(60) +
                     "quillmar: quillmar.cfg has changed since the run read it (SIGHUP reads it again); it is left as "
                     "it is, without the new sensor's ROM line: the run reads and publishes it all the same\n"
                     "quillmar: sensor 2 (" + hex(kNew) + ") is new on the bus: it is read from the next sample "
                     "on\n" + stopped("SIGTERM", 7));
}

TEST(ServiceRescan, AFileThatCannotBeReadWholeIsLeftAlone) {
  Folder folder;
  const std::string err = run_with_file_changed(folder, [&] {
    unlink((folder.path() + "/quillmar.cfg").c_str());
    mkdir((folder.path() + "/quillmar.cfg").c_str(), 0755);
  });
  EXPECT_NE(err.find("quillmar: quillmar.cfg cannot be read whole: Is a directory; it is left as it is, without the "
                     "new sensor's ROM line: the run reads and publishes it all the same\n"),
            std::string::npos) << err;
  rmdir((folder.path() + "/quillmar.cfg").c_str());
}

// The template of one service per bus: systemd-analyze takes it, as the
// template and as an instance of it.
TEST(ServiceUnit, SystemdAnalyzeVerifiesTheTemplate) {
  const std::string analyze = find_program("systemd-analyze");
  QUILLMAR_NEEDS(!analyze.empty(), "systemd-analyze not installed (apt-get install systemd)");
  std::string text = source_file_of_build("systemd/quillmar@.service");
  const size_t at = text.find("ExecStart=");
  ASSERT_NE(at, std::string::npos);
  text.replace(at, text.find(' ', at) + 1 - at, std::string("ExecStart=") + QUILLMAR_BINARY + " ");
  for (const char* name : {"quillmar@.service", "quillmar@attic.service"}) {
    Folder folder({{name, text}});
    Invocation call;
    call.program = analyze;
    call.argv0 = "systemd-analyze";
    call.args = {"verify", "--man=no", folder.path() + "/" + name};
    const Outcome verified = folder.run(call);
    EXPECT_EQ(verified.status, 0) << name << "\n" << verified.describe();
    EXPECT_EQ(verified.out + verified.err, "") << name << "\n" << verified.describe();
  }
}

// --- A service that follows its bus, on a broker ------------------------------------

namespace {

#define QUILLMAR_NEEDS_BROKER()                                                                     \
  QUILLMAR_NEEDS(QUILLMAR_HAVE_MQTT, "built without libmosquitto-dev");                           \
  QUILLMAR_NEEDS(!MosquittoBroker::program().empty() && !find_program("mosquitto_sub").empty(), \
                 "mosquitto not installed (apt-get install mosquitto mosquitto-clients)")

std::string mqtt_line(const MosquittoBroker& broker) {
  return "MQTT 127.0.0.1 " + std::to_string(broker.port()) + " quillmar\n";
}

// The retained messages a subscriber that comes afterwards finds, by topic.
std::map<std::string, std::string> retained(const MosquittoBroker& broker, const std::string& output) {
  Subscriber later(broker, output);
  EXPECT_TRUE(wait_until([&] { return later.received().find("/status ") != std::string::npos; }));
  // The rest of what the broker keeps comes right behind it.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::map<std::string, std::string> messages;
  for (const std::string& line : later.lines()) {
    const size_t blank = line.find(' ');
    messages[line.substr(0, blank)] = blank == std::string::npos ? "" : line.substr(blank + 1);
  }
  return messages;
}

int expire_after_of(const std::string& config) {
  const std::string key = "\"expire_after\":";
  const size_t at = config.find(key);
  return at == std::string::npos ? 0 : std::stoi(config.substr(at + key.size()));
}

}  // namespace

// A sensor whose line the user takes out, then SIGHUP: its config, state
// and availability leave the broker (a run before left them retained),
// its series the metrics; the other sensor's stay.
TEST(ServiceBroker, ASensorTakenOutOfTheFileIsRetired) {
  QUILLMAR_NEEDS_BROKER();
  Folder servers;
  MosquittoBroker broker(servers.path(), {});
  ASSERT_TRUE(broker.start());
  const std::string head = "TTY 1\nSERVICE 1\nMETRICS bus.prom\n" + mqtt_line(broker);
  const E2eRun before = quillmar::test::run(service_call({"-a", "-d60", "-o2"}),
                                            {{"test.bus", kBus + "signal TERM at 90\n"},
                                             {"quillmar.cfg", head + sensor_lines({kFirst, kSecond})}});
  ASSERT_EQ(before.status, 0) << before.describe();
  ASSERT_EQ(retained(broker, servers.path() + "/before").count("quillmar/" + hex(kSecond) + "/state"), 1u);

  Folder folder({{"test.bus", kBus + "signal STOP at 90\nsignal TERM at 210\n"},
                 {"quillmar.cfg", head + sensor_lines({kFirst, kSecond})}});
  const HeldRun held = start_held(folder, service_call({"-a", "-d60", "-o2"}));
  ASSERT_GT(held.pid, 0);
  ASSERT_TRUE(WIFSTOPPED(wait_for(held.pid, true)));
  folder.write("quillmar.cfg", head + sensor_lines({kFirst}));
  kill(held.pid, SIGHUP);
  kill(held.pid, SIGCONT);
  const int status = wait_for(held.pid, false);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << *folder.read("err.txt");
  const std::map<std::string, std::string> kept = retained(broker, servers.path() + "/later");
  const std::string first = hex(kFirst);
  const std::string second = hex(kSecond);
  EXPECT_EQ(kept.count("homeassistant/sensor/quillmar_" + first + "/config"), 1u);
  EXPECT_EQ(kept.count("quillmar/" + first + "/state"), 1u);
  for (const auto& [topic, payload] : kept) EXPECT_EQ(topic.find(second), std::string::npos) << topic;
  const std::string prom = folder.read("bus.prom").value_or("");
  EXPECT_NE(prom.find(first), std::string::npos) << prom;
  EXPECT_EQ(prom.find(second), std::string::npos) << prom;
}

// A sensor that leaves: its own availability says offline, the other's
// online; the configs name both topics, the bus's and the sensor's. One
// that comes mid-run is announced with its first reading.
TEST(ServiceBroker, ASensorGoneIsUnavailableOnItsOwn) {
  QUILLMAR_NEEDS_BROKER();
  Folder servers;
  MosquittoBroker broker(servers.path(), {});
  ASSERT_TRUE(broker.start());
  const E2eRun run = quillmar::test::run(
      service_call({"-a", "-d60", "-o2"}),
      {{"test.bus", kBusStart + device_line(kFirst) + "temperature 21.5\n" + device_line(kSecond) +
                        "temperature -4.75\nabsent time 100..\n" + device_line(kNew) +
                        "temperature 5\nabsent time 0..200\nsignal TERM at 700\n"},
       {"quillmar.cfg", "TTY 1\nSERVICE 1\n" + mqtt_line(broker) + sensor_lines({kFirst, kSecond})}});
  SCOPED_TRACE(run.describe());
  EXPECT_EQ(run.status, 0);
  std::map<std::string, std::string> kept = retained(broker, servers.path() + "/later");
  const std::string first = hex(kFirst);
  const std::string second = hex(kSecond);
  EXPECT_EQ(kept.at("quillmar/" + first + "/availability"), "online");
  EXPECT_EQ(kept.at("quillmar/" + second + "/availability"), "offline");
  EXPECT_EQ(kept.at("quillmar/bus/test.bus/status"), "offline");
  const std::string added = hex(kNew);
  EXPECT_EQ(kept.count("homeassistant/sensor/quillmar_" + added + "/config"), 1u);
  EXPECT_NE(kept["quillmar/" + added + "/state"].find("\"celsius\":5.00,"), std::string::npos);
  EXPECT_EQ(kept["quillmar/" + added + "/availability"], "online");
  const std::string config = kept.at("homeassistant/sensor/quillmar_" + second + "/config");
  EXPECT_NE(config.find("\"availability\":[{\"topic\":\"quillmar/bus/test.bus/status\"},{\"topic\":\"quillmar/" +
                        second + "/availability\"}],\"availability_mode\":\"all\""),
            std::string::npos)
      << config;
}

// Nine DS1820s at -d1 take about five seconds a sample: expire_after is
// three of those, not three of -d, so that no sensor is unavailable
// between its states.
TEST(ServiceBroker, ExpireAfterOutlastsTheLongestSample) {
  QUILLMAR_NEEDS_BROKER();
  Folder servers;
  MosquittoBroker broker(servers.path(), {});
  ASSERT_TRUE(broker.start());
  std::string bus = kBusStart;
  std::vector<Rom> roms;
  for (uint8_t serial = 0x70; serial < 0x79; ++serial) {
    roms.push_back(sensor_rom(0x10, serial));
    bus += device_line(roms.back()) + "temperature 20\n";
  }
  const E2eRun run = quillmar::test::run(
      service_call({"-a", "-d1", "-o2", "-l", "rows.tsv"}),
      {{"test.bus", bus + "signal TERM at 40\n"},
       {"quillmar.cfg", "TTY 1\nSERVICE 1\nMETRICS bus.prom\n" + mqtt_line(broker) + sensor_lines(roms)}});
  SCOPED_TRACE(run.describe());
  EXPECT_EQ(run.status, 0);
  std::map<std::string, std::string> kept = retained(broker, servers.path() + "/later");
  const std::string prom = run.file("bus.prom").value_or("");
  const std::string key = "quillmar_sample_duration_seconds{bus=\"test.bus\"} ";
  ASSERT_NE(prom.find(key), std::string::npos) << prom;
  const double sample = std::stod(prom.substr(prom.find(key) + key.size()));
  EXPECT_GT(sample, 4.0);
  for (const Rom& rom : roms) {
    const int expire = expire_after_of(kept["homeassistant/sensor/quillmar_" + hex(rom) + "/config"]);
    EXPECT_GE(expire, 3 * sample) << hex(rom);
    EXPECT_LE(expire, 3 * (sample + 1)) << hex(rom);
  }
}

// Two instances of quillmar@.service, started as its ExecStart says with
// two instance names, each in its own state folder on a bus of its own,
// into one broker: both say online, and one that stops says offline for
// its own bus alone.
TEST(ServiceBroker, TwoInstancesOfTheTemplateLeaveEachOtherOnline) {
  QUILLMAR_NEEDS_BROKER();
  const std::string unit = source_file_of_build("systemd/quillmar@.service");
  auto value_of = [&](const std::string& key) {
    const size_t at = unit.find("\n" + key + "=");
    return at == std::string::npos ? "" : unit.substr(at + key.size() + 2, unit.find('\n', at + 1) - at - key.size() - 2);
  };
  const std::string exec = value_of("ExecStart");
  const std::string environment = value_of("Environment");
  ASSERT_FALSE(exec.empty());
  ASSERT_EQ(environment.rfind("QUILLMAR_COM1=/dev/", 0), 0u) << environment;
  auto instance = [](std::string text, const std::string& name) {
    for (size_t at; (at = text.find("%i")) != std::string::npos;) text.replace(at, 2, name);
    return text;
  };
  std::vector<std::string> args;
  std::stringstream words(exec);
  for (std::string word; words >> word;) args.push_back(word);
  args.erase(args.begin());  // the installed program; the test runs the built one

  Folder servers;
  MosquittoBroker broker(servers.path(), {});
  ASSERT_TRUE(broker.start());
  Subscriber live(broker, servers.path() + "/live");
  ASSERT_TRUE(live.subscribed());
  std::map<std::string, std::unique_ptr<Folder>> folders;
  std::map<std::string, HeldRun> runs;
  for (const std::string name : {"attic", "cellar"}) {
    // The device the unit names, made a bus file of the same name.
    const std::string device = instance(environment.substr(environment.find('=') + 1), name);
    const std::string bus_name = device.substr(device.rfind('/') + 1);
    auto& folder = folders[name];
    folder = std::make_unique<Folder>(Files{{bus_name, kBusStart + device_line(sensor_rom(0x10, name[0])) +
                                                           "temperature 20\n"},
                                            {"quillmar.cfg", "TTY 1\nSERVICE 1\n" + mqtt_line(broker) +
                                                                 sensor_lines({sensor_rom(0x10, name[0])})}});
    Invocation call;
    for (const std::string& arg : args) call.args.push_back(instance(arg, name));
    call.env = {{"QUILLMAR_COM1", "sim:" + folder->path() + "/" + bus_name}, {"TZ", "UTC0"}};
    runs[name] = start_held(*folder, call);
    ASSERT_GT(runs[name].pid, 0);
  }
  ASSERT_TRUE(wait_until([&] {
    const std::string text = live.received();
    return text.find("quillmar/bus/quillmar-attic/status online") != std::string::npos &&
           text.find("quillmar/bus/quillmar-cellar/status online") != std::string::npos;
  })) << live.received();
  kill(runs["attic"].pid, SIGTERM);
  const int attic = wait_for(runs["attic"].pid, false);
  EXPECT_TRUE(WIFEXITED(attic) && WEXITSTATUS(attic) == 0) << attic;
  EXPECT_TRUE(wait_until([&] {
    return live.received().find("quillmar/bus/quillmar-attic/status offline") != std::string::npos;
  })) << live.received();
  // The cellar's service still runs, and its bus is still online.
  EXPECT_EQ(waitpid(runs["cellar"].pid, nullptr, WNOHANG), 0);
  EXPECT_EQ(live.received().find("quillmar/bus/quillmar-cellar/status offline"), std::string::npos)
      << live.received();
  kill(runs["cellar"].pid, SIGTERM);
  const int cellar = wait_for(runs["cellar"].pid, false);
  EXPECT_TRUE(WIFEXITED(cellar) && WEXITSTATUS(cellar) == 0) << cellar;
  const std::map<std::string, std::string> kept = retained(broker, servers.path() + "/later");
  EXPECT_EQ(kept.at("quillmar/bus/quillmar-attic/status"), "offline");
  EXPECT_EQ(kept.at("quillmar/bus/quillmar-cellar/status"), "offline");
}

// --- A service that follows its bus, on real ports ------------------------------------

namespace {

// The bus of the port tests: the garage's probe stays, the cellar's leaves
// from 3 s to 9 s of bus time, the attic's comes at 5 s; a search every
// 2 s, a sample every second.
const Rom kStays = sensor_rom(0x28, 0x51);
const Rom kLeaves = sensor_rom(0x28, 0x52);
const Rom kComes = sensor_rom(0x28, 0x53);
const std::string kComingAndGoing = device_line(kStays) + "temperature 21.5\n" + device_line(kLeaves) +
                                    "temperature -4.75\nabsent time 3..9\n" + device_line(kComes) +
                                    "temperature 30\nabsent time 0..5\n";
const std::string kComingAndGoingConfig = "TTY 1\nFAMILIES 40\nSERVICE 1\nRESCAN 2\n" + sensor_lines({kStays, kLeaves});

// Runs the service on `port` until standard error has said that the attic's
// probe is new and the cellar's gone and back, then stops it, and checks
// the rows, the file and the messages.
void expect_coming_and_going(const std::string& port) {
  Folder folder({{"quillmar.cfg", kComingAndGoingConfig}});
  Invocation call;
  call.args = {"-a", "-d1", "-o2", "-l", "rows.tsv"};
  call.env = {{"QUILLMAR_COM1", port}, {"TZ", "UTC0"}};
  const HeldRun held = start_held(folder, call);
  ASSERT_GT(held.pid, 0);
  const std::string stays = hex(kStays), leaves = hex(kLeaves), comes = hex(kComes);
  const std::string gone = "quillmar: sensor 1 (" + leaves + ") is gone: ";
  const std::string back = "quillmar: sensor 1 (" + leaves + ") is back, ";
  const std::string added = "quillmar: sensor 2 (" + comes + ") is new on the bus: quillmar.cfg lists it, and it is "
                            "read from the next sample on\n";
  auto err = [&] { return folder.read("err.txt").value_or(""); };
  const bool said = wait_until(
      [&] {
        const std::string text = err();
        return text.find(gone) != std::string::npos && text.find(back) != std::string::npos &&
               text.find(added) != std::string::npos;
      },
      std::chrono::seconds(60));
  // A row with the attic's value after the last message.
  const size_t rows_then = folder.read("rows.tsv").value_or("").size();
  wait_until([&] { return folder.read("rows.tsv").value_or("").size() > rows_then + 10; }, std::chrono::seconds(5));
  kill(held.pid, SIGTERM);
  const int status = wait_for(held.pid, false);
  EXPECT_TRUE(said) << err();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << err();
  EXPECT_LT(err().find(gone), err().find(back)) << err();
  EXPECT_EQ(folder.read("quillmar.cfg"), "TTY 1\nFAMILIES 40\nSERVICE 1\nRESCAN 2\n" +
                                              sensor_lines({kStays, kLeaves, kComes}));
  // Each value in its own sensor's column, or none there.
  const std::vector<std::string> values = {"21.50", "-4.75", "30.00"};
  std::stringstream rows(folder.read("rows.tsv").value_or(""));
  int with_attic = 0, without_cellar = 0;
  for (std::string line; std::getline(rows, line);) {
    std::vector<std::string> fields;
    std::stringstream cut(line);
    for (std::string field; std::getline(cut, field, '\t');) fields.push_back(field);
    if (!line.empty() && line.back() == '\t') fields.push_back("");
    ASSERT_LE(fields.size(), 4u) << line;
    for (size_t column = 1; column < fields.size(); ++column) {
      EXPECT_TRUE(fields[column].empty() || fields[column] == values[column - 1]) << line;
    }
    with_attic += fields.size() == 4 && fields[3] == "30.00";
    without_cellar += fields.size() >= 3 && fields[2].empty();
  }
  EXPECT_GT(with_attic, 0);
  EXPECT_GT(without_cellar, 0);
}

}  // namespace

TEST(ServiceOnAPort, SensorsComeAndGoOnAPassiveAdapter) {
  Folder bus({{"test.bus", kComingAndGoing}});
  ServerProcess server(binary_path("quillmar-bus"), bus.path() + "/test.bus", bus.path() + "/server.err");
  ASSERT_FALSE(server.terminal().empty()) << bus.read("server.err").value_or("");
  expect_coming_and_going(server.terminal());
}

TEST(ServiceOnAPort, SensorsComeAndGoOnADs2480b) {
  Folder bus({{"test.bus", "adapter ds2480b\n" + kComingAndGoing}});
  ServerProcess server(binary_path("quillmar-bus"), bus.path() + "/test.bus", bus.path() + "/server.err");
  ASSERT_FALSE(server.terminal().empty()) << bus.read("server.err").value_or("");
  expect_coming_and_going("ds2480b:" + server.terminal());
}

// The kernel's own search attaches the attic's probe and, after two
// searches that miss it, detaches the cellar's.
TEST(ServiceOnAPort, SensorsComeAndGoOnTheKernelTree) {
  QUILLMAR_START_W1_TREE(tree, "w1 search-interval 1\nw1 slave-ttl 2\n" + kComingAndGoing);
  expect_coming_and_going("w1:" + tree.master());
}
