// OWSERVER: a service on a simulated bus served through quillmar-bus's
// pseudo-terminal, in real time, read by OWFS's own clients (owdir, owread,
// owget, owpresent, owwrite of Debian's ow-shell), by a client of the
// protocol that asks what Home Assistant's 1-Wire integration asks, by
// clients that misbehave, and compared with OWFS's owserver on the same bus.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e_support.h"
#include "support/network_servers.h"
#include "support/owserver_client.h"
#include "support/rom_codes.h"
#include "support/server_process.h"

namespace {

using namespace quillmar::test;
using Clock = std::chrono::steady_clock;

// The first sensor's temperature changes this long after the bus starts:
// the first sample reads the old one, a fresh reading after it the new.
constexpr int kChangeSeconds = 12;

const std::string kBus =
    "start 2024-03-05 14:07:00\n"
    "device 28 A2 D9 84 00 00 02\n"
    "temperature 23.5625\n"
    "temperature 30.125 from " + std::to_string(kChangeSeconds) + "\n"
    "device 10 5A 3C 21 07 00 00\n"
    "temperature 21.1875\n"
    "device 22 11 22 33 44 55 66\n"
    "temperature -10.125\n"
    "power parasite\n"
    "device 3B 01 02 03 04 05 06\n"
    "temperature 30.25\n"
    "device 42 0A 0B 0C 0D 0E 0F\n"
    "temperature 18.0625\n"
    "device 3B 99 88 77 66 55 44 MAX31850\n"
    "temperature 250.25\n"
    "device 28 55 55 55 55 55 55\n"
    "absent time 0..\n";

const std::vector<Rom> kRoms = {
    rom_of({0x28, 0xA2, 0xD9, 0x84, 0x00, 0x00, 0x02}), rom_of({0x10, 0x5A, 0x3C, 0x21, 0x07, 0x00, 0x00}),
    rom_of({0x22, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66}), rom_of({0x3B, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06}),
    rom_of({0x42, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F}), rom_of({0x3B, 0x99, 0x88, 0x77, 0x66, 0x55, 0x44}),
    rom_of({0x28, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55})};

// What a client's listing holds, in the list's order: every sensor but the
// absent one.
const std::vector<std::string> kListed = {"/28.A2D984000002", "/10.5A3C21070000", "/22.112233445566",
                                          "/3B.010203040506", "/42.0A0B0C0D0E0F", "/3B.998877665544"};

// A DS1820 reading waits READ_TIME: longer than owread waits without a word.
// A search right after the first sample finds the absent sensor gone.
const std::string kConfig = "TTY 1\nFAIL_TIME 5\nREAD_TIME 2500\nFAMILIES 16 40 34 59 66\nSERVICE 1\nRESCAN 1\n";

// A service of `config` on a pseudo-terminal of quillmar-bus serving `bus`.
class Service {
 public:
  Service(const std::string& bus, const std::string& config, const std::vector<std::string>& args,
          const std::vector<Rom>& roms = kRoms)
      : port_(free_port()) {
    folder_.write("test.bus", bus);
    folder_.write("quillmar.cfg", config + "OWSERVER " + std::to_string(port_) + "\n" + sensor_lines(roms));
    started_ = Clock::now();
    bus_ = std::make_unique<ServerProcess>(binary_path("quillmar-bus"), folder_.path() + "/test.bus",
                                           folder_.path() + "/bus.err");
    if (bus_->terminal().empty()) return;
    std::vector<std::string> words = {QUILLMAR_BINARY};
    words.insert(words.end(), args.begin(), args.end());
    service_.start(words, folder_.path() + "/service.txt", folder_.path(), {{"QUILLMAR_COM1", bus_->terminal()}});
    ready_ = wait_until([&] { return port_answers(port_); }, std::chrono::seconds(40));
  }

  bool ready() const { return ready_; }
  int port() const { return port_; }
  std::string server() const { return "127.0.0.1:" + std::to_string(port_); }
  const Folder& folder() const { return folder_; }
  std::string said() const { return folder_.read("service.txt").value_or(""); }
  // Seconds since the bus started.
  double bus_seconds() const { return std::chrono::duration<double>(Clock::now() - started_).count(); }
  void stop() { service_.stop(); }
  void signal(int signal) const { service_.signal(signal); }

 private:
  Folder folder_;
  int port_;
  Clock::time_point started_;
  std::unique_ptr<ServerProcess> bus_;
  ChildProcess service_;
  bool ready_ = false;
};

struct Shell {
  int status = -1;
  std::string out;
};

// An OWFS client's command line, its output and exit status; a bound on
// its time, so that a hang fails instead of blocking.
Shell client(const std::string& command) {
  Shell shell;
  FILE* pipe = popen(("timeout 20 " + command + " 2>/dev/null").c_str(), "r");
  if (pipe == nullptr) return shell;
  char buffer[4096];
  size_t got;
  while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) shell.out.append(buffer, got);
  const int status = pclose(pipe);
  shell.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return shell;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

std::string trimmed(const std::string& text) {
  const size_t first = text.find_first_not_of(' ');
  return first == std::string::npos ? "" : text.substr(first);
}

bool ow_shell_installed() { return !find_program("owread").empty() && !find_program("owdir").empty(); }

class OwserverClients : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { service = new Service(kBus, kConfig, {"-a", "-d120"}); }
  static void TearDownTestSuite() {
    delete service;
    service = nullptr;
  }
  void SetUp() override {
    QUILLMAR_NEEDS(ow_shell_installed(), "ow-shell not installed (apt-get install ow-shell)");
    ASSERT_TRUE(service->ready()) << service->said();
  }
  static std::string owread(const std::string& options, const std::string& path) {
    return client("owread " + options + " -s " + service->server() + " " + path).out;
  }
  static Service* service;
};
Service* OwserverClients::service = nullptr;

TEST_F(OwserverClients, TheListingIsTheSensorListLessTheAbsentOne) {
  const Shell listing = client("owdir -s " + service->server() + " /");
  EXPECT_EQ(listing.status, 0);
  std::vector<std::string> devices;
  for (const std::string& line : lines_of(listing.out))
    if (line != "/uncached" && line != "/simultaneous") devices.push_back(line);
  EXPECT_EQ(devices, kListed) << listing.out;
  std::vector<std::string> uncached;
  for (const std::string& name : kListed) uncached.push_back("/uncached" + name);
  uncached.push_back("/uncached/simultaneous");
  EXPECT_EQ(lines_of(client("owdir -s " + service->server() + " /uncached").out), uncached);
}

TEST_F(OwserverClients, EveryFamilyAsTheBusFileSays) {
  struct Case {
    std::string device, family, type, id, address, power;
    double celsius;
  } cases[] = {
      {"28.A2D984000002", "28", "DS18B20", "A2D984000002", "28A2D984000002EA", "1", 23.5625},
      {"10.5A3C21070000", "10", "DS18S20", "5A3C21070000", "105A3C210700003A", "1", 21.1875},
      {"22.112233445566", "22", "DS1822", "112233445566", "22112233445566DD", "0", -10.125},
      {"3B.010203040506", "3B", "DS1825", "010203040506", "3B01020304050622", "1", 30.25},
      {"42.0A0B0C0D0E0F", "42", "DS28EA00", "0A0B0C0D0E0F", "420A0B0C0D0E0F9D", "1", 18.0625},
      {"3B.998877665544", "3B", "MAX31850", "998877665544", "3B99887766554485", "1", 250.25},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.device);
    const std::string at = "/" + c.device + "/";
    EXPECT_EQ(owread("", at + "family"), c.family);
    EXPECT_EQ(owread("", at + "type"), c.type);
    EXPECT_EQ(owread("", at + "id"), c.id);
    EXPECT_EQ(owread("", at + "address"), c.address);
    EXPECT_EQ(owread("", at + "power"), c.power);
    // The first sample read the first sensor before its change.
    EXPECT_DOUBLE_EQ(std::stod(owread("", at + "temperature")), c.celsius);
    EXPECT_NEAR(std::stod(owread("-F", at + "temperature")), c.celsius * 1.8 + 32, 1e-4);
    EXPECT_NEAR(std::stod(owread("-K", at + "temperature")), c.celsius + 273.15, 1e-3);
    EXPECT_EQ(trimmed(client("owget -s " + service->server() + " " + at + "family").out), c.family);
    EXPECT_EQ(client("owpresent -s " + service->server() + " " + at).out, "1");
  }
  // owread prints owserver's text as it comes: right-aligned in 12.
  EXPECT_EQ(owread("", "/28.A2D984000002/temperature12"), "     23.5625");
  EXPECT_EQ(owread("", "/28.A2D984000002/temperature9"), "        23.5");
}

TEST_F(OwserverClients, UncachedTakesANewReadingAndTheCacheThenHasIt) {
  // The next sample is two minutes off: only a fresh reading sees the change.
  while (service->bus_seconds() < kChangeSeconds + 1) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(owread("", "/28.A2D984000002/temperature"), "     23.5625");
  EXPECT_EQ(owread("", "/uncached/28.A2D984000002/temperature"), "      30.125");
  EXPECT_EQ(owread("", "/28.A2D984000002/temperature"), "      30.125");
  // What the service prints stays the samples' alone.
  EXPECT_EQ(service->said().find("30.12"), std::string::npos) << service->said();
}

TEST_F(OwserverClients, AReadingLongerThanOwreadWaitsGetsKeepAlives) {
  // A DS1820 converts for READ_TIME, 2.5 s: owread gives up after about 2 s
  // of silence, unless keep-alives come.
  const OwExchange fresh = ow_exchange(service->port(), kOwRead, "/uncached/10.5A3C21070000/temperature");
  ASSERT_TRUE(fresh.answered);
  EXPECT_GE(fresh.keep_alives, 2);
  EXPECT_EQ(fresh.reply().value(), "     21.1875");
  // Within the ration, the next asks get that reading at once.
  const OwExchange again = ow_exchange(service->port(), kOwRead, "/uncached/10.5A3C21070000/temperature");
  EXPECT_EQ(again.keep_alives, 0);
  EXPECT_EQ(again.reply().value(), "     21.1875");
  EXPECT_LT(again.seconds, 1.0);
  // And owread itself, after the ration.
  std::this_thread::sleep_for(std::chrono::seconds(5));
  const Shell read = client("owread -s " + service->server() + " /uncached/10.5A3C21070000/temperature");
  EXPECT_EQ(read.status, 0);
  EXPECT_EQ(read.out, "     21.1875");
}

TEST_F(OwserverClients, MissingPathsFailAtOnceAndWritesAreRefused) {
  for (const std::string path : {"/28.000000000000/temperature", "/28.A2D984000002/nothing",
                                 "/28.555555555555/temperature", "/uncached/28.555555555555/temperature"}) {
    const auto start = Clock::now();
    const Shell read = client("owread -s " + service->server() + " " + path);
    EXPECT_NE(read.status, 0) << path;
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 2.0) << path;
    EXPECT_EQ(ow_exchange(service->port(), kOwRead, path).reply().ret, -1) << path;
  }
  EXPECT_EQ(client("owpresent -s " + service->server() + " /28.555555555555").out, "0");
  EXPECT_NE(client("owwrite -s " + service->server() + " /28.A2D984000002/temphigh 50").status, 0);
  EXPECT_EQ(ow_exchange(service->port(), kOwWrite, "/28.A2D984000002/temphigh", kOwFlags, "50").reply().ret, -13);
  EXPECT_EQ(owread("", "/28.A2D984000002/temphigh"), "          75");
}

TEST_F(OwserverClients, AConversionOfTheWholeBusOnAWriteOfOne) {
  const OwExchange write = ow_exchange(service->port(), kOwWrite, "/simultaneous/temperature", kOwFlags, "1");
  ASSERT_TRUE(write.answered);
  EXPECT_EQ(write.reply().ret, 0);
  EXPECT_EQ(owread("", "/42.0A0B0C0D0E0F/temperature"), "     18.0625");
  EXPECT_EQ(ow_exchange(service->port(), kOwWrite, "/simultaneous/temperature", kOwFlags, "0").reply().ret, -13);
}

// As Home Assistant's 1-Wire integration reads a server through pyownet:
// NOP, the error texts (owserver's own; a server without them is
// tolerated), the devices, then family, type and temperature of each.
TEST_F(OwserverClients, AsHomeAssistantsIntegrationReadsIt) {
  const OwExchange nop = ow_exchange(service->port(), kOwNop, "");
  ASSERT_TRUE(nop.answered);
  EXPECT_EQ(nop.reply().ret, 0);
  EXPECT_EQ(nop.reply().version, 0);
  const OwExchange texts = ow_exchange(service->port(), kOwRead, "/settings/return_codes/text.ALL");
  ASSERT_TRUE(texts.answered);
  EXPECT_LT(texts.reply().ret, 0);
  // pyownet asks for persistence; not granted, the connection closes.
  const OwExchange listing = ow_exchange(service->port(), kOwDirAllSlash, "/", kOwFlags | kOwPersistence);
  ASSERT_TRUE(listing.answered);
  EXPECT_EQ(listing.reply().flags & kOwPersistence, 0u);
  EXPECT_TRUE(listing.closed_after);
  std::vector<std::string> entries;
  std::stringstream joined(listing.reply().value());
  for (std::string entry; std::getline(joined, entry, ',');) entries.push_back(entry);
  ASSERT_EQ(entries.size(), kListed.size()) << listing.reply().value();
  const char* types[] = {"DS18B20", "DS18S20", "DS1822", "DS1825", "DS28EA00", "MAX31850"};
  const double temperatures[] = {23.5625, 21.1875, -10.125, 30.25, 18.0625, 250.25};
  for (size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i], kListed[i] + "/");
    EXPECT_EQ(ow_exchange(service->port(), kOwRead, entries[i] + "family").reply().value(),
              kListed[i].substr(1, 2));
    EXPECT_EQ(ow_exchange(service->port(), kOwRead, entries[i] + "type").reply().value(), types[i]);
    const OwExchange temperature = ow_exchange(service->port(), kOwRead, entries[i] + "temperature");
    ASSERT_TRUE(temperature.answered);
    if (i == 0) continue;  // read afresh by the tests before
    EXPECT_DOUBLE_EQ(std::stod(temperature.reply().value()), temperatures[i]) << entries[i];
  }
}

// A reload that moves OWSERVER to another port: the server listens there
// from the next sample on, and no longer on the old one.
TEST(OwserverReload, AChangedAddressIsServedFromTheNextSample) {
  const std::string bus = "device 28 A2 D9 84 00 00 02\ntemperature 23.5625\n";
  Service service(bus, "TTY 1\nFAMILIES 40\nSERVICE 1\n", {"-a", "-d2"}, {kRoms[0]});
  ASSERT_TRUE(service.ready()) << service.said();
  const int moved = free_port();
  std::string config = service.folder().read("quillmar.cfg").value_or("");
  const std::string old_line = "OWSERVER " + std::to_string(service.port()) + "\n";
  ASSERT_NE(config.find(old_line), std::string::npos) << config;
  config.replace(config.find(old_line), old_line.size(), "OWSERVER 127.0.0.1:" + std::to_string(moved) + "\n");
  service.folder().write("quillmar.cfg", config);
  service.signal(SIGHUP);
  ASSERT_TRUE(wait_until([&] { return port_answers(moved); }, std::chrono::seconds(15))) << service.said();
  EXPECT_EQ(ow_exchange(moved, kOwRead, "/28.A2D984000002/temperature").reply().value(), "     23.5625");
  EXPECT_FALSE(port_answers(service.port()));
}

// --- Clients that misbehave ---------------------------------------------------

// Each kind of abuse at a service that samples every 3 s: its rows, their
// times and its values stay as they were, each kind is said once, and the
// server answers well-behaved clients afterwards.
TEST(OwserverAbuse, NothingAClientDoesDelaysASampleOrARow) {
  const std::string bus = "device 28 A2 D9 84 00 00 02\ntemperature 23.5625\ndevice 42 0A 0B 0C 0D 0E 0F\n"
                          "temperature 18.0625\n";
  Service service(bus, "TTY 1\nSERVICE 1\n", {"-a", "-d3", "-o2", "-l", "rows.tsv"}, {kRoms[0], kRoms[4]});
  ASSERT_TRUE(service.ready()) << service.said();
  const int port = service.port();

  // 200 connections at once, held open without a word.
  std::vector<int> held;
  for (int i = 0; i < 200; ++i) held.push_back(ow_connect(port));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  for (int fd : held)
    if (fd >= 0) close(fd);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // A header that announces a huge payload: closed without a reply.
  std::string huge = ow_request_bytes(kOwRead, "/");
  huge[4] = 0x7F;
  EXPECT_FALSE(ow_exchange_bytes(port, huge, false).answered);
  // A truncated header, then silence: closed after the request's time.
  const OwExchange truncated =
      ow_exchange_bytes(port, ow_request_bytes(kOwRead, "/").substr(0, 10), false, std::chrono::seconds(8));
  EXPECT_FALSE(truncated.answered);
  EXPECT_LT(truncated.seconds, 7.0);
  // Random bytes.
  std::mt19937 random(29);
  for (int i = 0; i < 20; ++i) {
    std::string noise(1 + random() % 4096, '\0');
    for (char& byte : noise) byte = static_cast<char>(random());
    ow_exchange_bytes(port, noise, false, std::chrono::milliseconds(300));
  }
  // Clients that ask and never read their replies, many at once.
  std::vector<int> deaf;
  for (int i = 0; i < 50; ++i) {
    const int fd = ow_connect(port);
    const std::string request = ow_request_bytes(kOwDir, "/28.A2D984000002");
    if (fd >= 0 && write(fd, request.data(), request.size()) > 0) deaf.push_back(fd);
  }
  // A flood of requests, one after the other.
  for (int i = 0; i < 300; ++i) ow_exchange(port, kOwRead, "/28.A2D984000002/temperature");
  for (int fd : deaf) close(fd);

  // Afterwards, a client is answered as ever.
  const OwExchange read = ow_exchange(port, kOwRead, "/42.0A0B0C0D0E0F/temperature");
  ASSERT_TRUE(read.answered);
  EXPECT_EQ(read.reply().value(), "     18.0625");
  // Until the samples have gone past the abuse.
  std::this_thread::sleep_for(std::chrono::seconds(4));
  service.stop();

  const std::string said = service.said();
  EXPECT_EQ(said.find("Warning: delay"), std::string::npos) << said;
  for (const char* once : {"more than 64 connections at once", "a payload of", "no whole request within"}) {
    const size_t first = said.find(once);
    EXPECT_NE(first, std::string::npos) << once << "\n" << said;
    EXPECT_EQ(said.find(once, first + 1), std::string::npos) << once << "\n" << said;
  }
  const std::vector<std::string> rows = lines_of(service.folder().read("rows.tsv").value_or(""));
  ASSERT_GE(rows.size(), 4u);
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i], std::to_string(3 * i) + "\t23.56\t18.06") << i;
  }
}

// --- OWFS's owserver on the same bus --------------------------------------------

// The same requests to owserver 3.2 (--passive on a pseudo-terminal of its
// own with the same bus) and to the service: the same ret, size and value,
// and listings with the same entries. Where they differ on purpose, the
// case says why.
TEST(OwserverReference, RepliesAsOwfsOwserverGivesThemForTheSameBus) {
  const std::string owserver = find_program("owserver");
  QUILLMAR_NEEDS(!owserver.empty() && ow_shell_installed(), "owserver not installed (apt-get install owserver)");
  Service service(kBus, kConfig, {"-a", "-d120"});
  ASSERT_TRUE(service.ready()) << service.said();
  Folder place({{"test.bus", kBus}});
  ServerProcess bus(binary_path("quillmar-bus"), place.path() + "/test.bus", place.path() + "/bus.err");
  ASSERT_FALSE(bus.terminal().empty());
  const int reference = free_port();
  ChildProcess owfs({owserver, "--passive=" + bus.terminal(), "-p", "127.0.0.1:" + std::to_string(reference),
                     "--foreground", "--error_level=0"},
                    place.path() + "/owserver.txt");
  ASSERT_TRUE(wait_until([&] { return port_answers(reference); }, std::chrono::seconds(20)));
  // owserver searches its bus at the first listing.
  ASSERT_TRUE(wait_until([&] {
    return ow_exchange(reference, kOwDirAll, "/").reply().value().find("42.") != std::string::npos;
  }, std::chrono::seconds(20)));

  struct Case {
    int32_t type;
    std::string path;
    uint32_t flags = kOwFlags;
    std::string data = "";
  };
  std::vector<Case> cases;
  // The MAX31850 is left out: owserver takes it for a DS1825 and reads 25.
  for (const std::string device : {"/28.A2D984000002/", "/22.112233445566/", "/42.0A0B0C0D0E0F/", "/3B.010203040506/"}) {
    for (const std::string property : {"family", "type", "id", "address", "crc8", "r_address", "r_id", "locator",
                                       "present", "power", "temperature", "temperature9", "temperature10",
                                       "temperature11", "temperature12", "temphigh", "templow", "nothing"}) {
      cases.push_back({kOwRead, device + property});
    }
    cases.push_back({kOwRead, device + "temperature", kOwFlags | 0x10000});
    cases.push_back({kOwRead, device + "temperature", kOwFlags | 0x20000});
    cases.push_back({kOwGet, device + "family"});
    cases.push_back({kOwPresence, device});
    cases.push_back({kOwRead, device});
    cases.push_back({kOwDirAll, device + "family"});
  }
  for (const std::string property : {"family", "type", "id", "address", "power", "temperature", "temphigh"}) {
    cases.push_back({kOwRead, "/10.5A3C21070000/" + property});
  }
  cases.push_back({kOwRead, "/28.555555555555/temperature"});  // absent
  cases.push_back({kOwPresence, "/28.555555555555"});
  cases.push_back({kOwRead, "/nothing"});
  cases.push_back({kOwNop, ""});
  cases.push_back({0, "/"});
  cases.push_back({5, "/"});
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + " " + c.path + " flags " + std::to_string(c.flags));
    const OwExchange theirs = ow_exchange(reference, c.type, c.path, c.flags, c.data);
    const OwExchange ours = ow_exchange(service.port(), c.type, c.path, c.flags, c.data);
    ASSERT_TRUE(theirs.answered && ours.answered);
    EXPECT_EQ(ours.reply().version, theirs.reply().version);
    EXPECT_EQ(ours.reply().ret, theirs.reply().ret);
    EXPECT_EQ(ours.reply().flags, theirs.reply().flags);
    // owserver's PRESENCE carries the ROM code in a payload of size 0,
    // which clients do not read.
    if (c.type == kOwPresence) continue;
    EXPECT_EQ(ours.reply().size, theirs.reply().size);
    EXPECT_EQ(ours.reply().value(), theirs.reply().value());
  }
  // Listings: the same entries; owserver lists in the order of its own
  // search, the service in the order of its list.
  for (const uint32_t flags : {0x00000100u, 0x01000100u, 0x02000100u, 0x03000100u, 0x04000100u, 0x05000100u}) {
    for (const int32_t type : {kOwDirAll, kOwDirAllSlash}) {
      SCOPED_TRACE(std::to_string(type) + " flags " + std::to_string(flags));
      auto entries = [&](int port) {
        std::set<std::string> set;
        std::stringstream joined(ow_exchange(port, type, "/", flags).reply().value());
        for (std::string entry; std::getline(joined, entry, ',');) set.insert(entry);
        return set;
      };
      EXPECT_EQ(entries(service.port()), entries(reference));
    }
  }
}

// --- A run that is no service ---------------------------------------------------

TEST(OwserverOneShot, ARunThatIsNoServiceSaysOnceThatTheLineIsIgnored) {
  Invocation call;
  call.args = {"-a"};
  call.env = {{"QUILLMAR_COM1", "sim:test.bus"}};
  const quillmar::test::Run run = quillmar::test::run(call, {{"test.bus", "start 2024-03-05 14:07:00\ndevice 10 5A 3C 21 07 00 00\n"},
                                              {"quillmar.cfg", "TTY 1\nOWSERVER 4304\n" + sensor_lines({kRoms[1]})}});
  EXPECT_EQ(run.status, 0) << run.describe();
  EXPECT_EQ(run.out, "Quillmar v1.1\n\nSensor 0 C: 25.00 F: 77.00\n");
  EXPECT_EQ(run.err, "quillmar: OWSERVER in quillmar.cfg is ignored: only a service (SERVICE 1) serves its readings\n");
}

}  // namespace
