// Runs of the built program that publish to a real Mosquitto broker and
// write metrics for a real node exporter, all started here on 127.0.0.1.
// Whatever the broker does, the console, the log and the exit status must be
// those of the same run without publishing, every fault cause is said once
// on standard error, and no sample is late.
//
// The emulated PC runs on virtual time, faster than the network; the runs
// whose timing matters go through quillmar-bus on a pseudo-terminal, on the
// host's clock.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e_support.h"
#include "support/network_servers.h"
#include "support/expected_texts.h"
#include "support/server_process.h"

namespace {

using namespace quillmar::test;
using E2eRun = quillmar::test::Run;

// The demo bus's three thermometers, as -i lists them.
const char kDemoSensors[] =
    "SENSORS 3\n"
    "ROM 0 16 7 161 178 3 8 0 132 \n"
    "ROM 1 16 90 60 33 7 0 0 58 \n"
    "ROM 2 16 200 47 150 2 8 0 131 \n";
const char kDemoRoms[][17] = {"1007A1B203080084", "105A3C210700003A", "10C82F9602080083"};

// Said once per run where a password goes without TLS to another machine;
// none of these tests' brokers is one.
#define CLEARTEXT ""

const char kRetryText[] = "; the readings go on, publishing is tried again at the next sample\n";

E2eRun run_demo(const std::string& settings, const std::vector<std::string>& args) {
  Invocation call;
  call.args = {"-s1"};
  call.args.insert(call.args.end(), args.begin(), args.end());
  call.env = {{"QUILLMAR_COM1", "sim:" + source_path("examples/demo.bus")}};
  return run(call, {{"quillmar.cfg", "TTY 1\n" + settings + kDemoSensors}});
}

void expect_same_run(const Outcome& published, const Outcome& plain) {
  EXPECT_EQ(published.status, plain.status);
  EXPECT_EQ(escaped(published.out), escaped(plain.out));
  EXPECT_FALSE(published.timed_out);
}

std::vector<std::string> states_in(const std::vector<std::string>& lines) {
  std::vector<std::string> states;
  for (const std::string& line : lines) {
    if (line.find("/state ") != std::string::npos) states.push_back(line);
  }
  return states;
}

// The value of "key": in a flat JSON object of the state.
std::string json_field(const std::string& json, const std::string& key) {
  const size_t at = json.find("\"" + key + "\":");
  if (at == std::string::npos) return "";
  size_t begin = at + key.size() + 3;
  if (json[begin] == '"') ++begin;
  return json.substr(begin, json.find_first_of(",\"}", begin) - begin);
}

class PublishEndToEnd : public testing::Test {
 protected:
  void SetUp() override {
    QUILLMAR_NEEDS(QUILLMAR_HAVE_MQTT, "built without libmosquitto-dev");
    QUILLMAR_NEEDS(!MosquittoBroker::program().empty() && !find_program("mosquitto_sub").empty() &&
                       !find_program("mosquitto_passwd").empty(),
                   "mosquitto not installed (apt-get install mosquitto mosquitto-clients)");
  }
  std::string path(const std::string& name) const { return servers_.path() + "/" + name; }

  Folder servers_;
};

TEST_F(PublishEndToEnd, DemoRunPublishesDiscoveryConfigsAndTheStatesItPrints) {
  MosquittoBroker broker(servers_.path(), {});
  ASSERT_TRUE(broker.start());
  Subscriber live(broker, path("live"));
  ASSERT_TRUE(live.subscribed());

  const E2eRun plain = run_demo("", {"-a", "-n", "2", "-d", "60"});
  const E2eRun published =
      run_demo("MQTT 127.0.0.1 " + std::to_string(broker.port()) + " quillmar\n", {"-a", "-n", "2", "-d", "60"});
  expect_same_run(published, plain);
  EXPECT_EQ(published.err, "");

  // The run is over: what it published is at the broker, on its way here.
  // On virtual time the samples come faster than the network, and only the
  // newest state of each sensor goes out.
  ASSERT_TRUE(wait_until([&] {
    return live.received().find("\"rom\":\"10C82F9602080083\",\"time\":\"2024-03-05T14:08:01Z\"") != std::string::npos;
  })) << live.received();
  const std::vector<std::string> lines = live.lines();
  // The status of the demo bus alone; a one-shot run that ends as it should
  // leaves it online, for the next run of the timer.
  EXPECT_EQ(lines.front(), "quillmar/bus/demo.bus/status online");
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "quillmar/bus/demo.bus/status offline"), 0) << live.received();
  // Every state holds the digits the console printed for that sensor.
  ASSERT_FALSE(states_in(lines).empty());
  for (const std::string& state : states_in(lines)) {
    const std::string console = "Sensor " + json_field(state, "sensor") + " C: " + json_field(state, "celsius") +
                                " F: " + json_field(state, "fahrenheit") + "\n";
    EXPECT_NE(plain.out.find(console), std::string::npos) << state;
  }

  // What Home Assistant finds when it subscribes later: the retained
  // discovery config and latest state of each sensor, and the bus online.
  Subscriber later(broker, path("later"));
  ASSERT_TRUE(wait_until([&] { return later.lines().size() >= 7; })) << later.received();
  std::vector<std::string> retained = later.lines();
  std::sort(retained.begin(), retained.end());
  ASSERT_EQ(retained.size(), 7u) << later.received();
  for (int sensor = 0; sensor < 3; ++sensor) {
    const std::string config = retained[sensor];
    const std::string rom = kDemoRoms[sensor];
    EXPECT_EQ(config.rfind("homeassistant/sensor/quillmar_" + rom + "/config {", 0), 0u) << config;
    EXPECT_NE(config.find("\"unique_id\":\"quillmar_" + rom + "\""), std::string::npos) << config;
    EXPECT_NE(config.find("\"state_topic\":\"quillmar/" + rom + "/state\""), std::string::npos) << config;
    EXPECT_NE(config.find("\"model\":\"DS1820\""), std::string::npos) << config;
    EXPECT_NE(config.find("\"availability_topic\":\"quillmar/bus/demo.bus/status\""), std::string::npos) << config;
  }
  EXPECT_EQ(retained[3],
            "quillmar/1007A1B203080084/state {\"celsius\":61.25,\"fahrenheit\":142.25,\"sensor\":0,"
            "\"rom\":\"1007A1B203080084\",\"time\":\"2024-03-05T14:08:00Z\"}");
  EXPECT_EQ(retained[4],
            "quillmar/105A3C210700003A/state {\"celsius\":21.50,\"fahrenheit\":70.70,\"sensor\":1,"
            "\"rom\":\"105A3C210700003A\",\"time\":\"2024-03-05T14:08:01Z\"}");
  EXPECT_EQ(retained[5],
            "quillmar/10C82F9602080083/state {\"celsius\":-4.75,\"fahrenheit\":23.45,\"sensor\":2,"
            "\"rom\":\"10C82F9602080083\",\"time\":\"2024-03-05T14:08:01Z\"}");
  EXPECT_EQ(retained[6], "quillmar/bus/demo.bus/status online");
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The lines of standard error, one entry each.
// A sensor whose scratchpad goes bad from the second sample on publishes
// nothing more: its retained state stays that of its last good reading,
// while the console and the log say what they say without a broker.
TEST_F(PublishEndToEnd, FailedReadingPublishesNothingForThatSensor) {
  MosquittoBroker broker(servers_.path(), {});
  ASSERT_TRUE(broker.start());
  Subscriber live(broker, path("live"));
  ASSERT_TRUE(live.subscribed());

  const std::string bus = "start 2024-03-05 14:07:00\n"
                          "device 10 5A 3C 21 07 00 00\ntemperature 21.1875\n"
                          "device 10 C8 2F 96 02 08 00\ntemperature -4.75\nbad-crc time 60..\n";
  const std::string sensors = "SENSORS 2\nROM 0 16 90 60 33 7 0 0 58 \nROM 1 16 200 47 150 2 8 0 131 \n";
  auto run_with = [&](const std::string& settings) {
    Invocation call;
    call.args = {"-s1", "-a", "-n", "3", "-d", "60", "-l", "day.log"};
    Folder bus_folder({{"test.bus", bus}});
    call.env = {{"QUILLMAR_COM1", "sim:" + bus_folder.path() + "/test.bus"}};
    return run(call, {{"quillmar.cfg", "TTY 1\n" + settings + sensors}});
  };
  const E2eRun plain = run_with("");
  const E2eRun published = run_with("MQTT 127.0.0.1 " + std::to_string(broker.port()) + " quillmar\n");
  expect_same_run(published, plain);
  EXPECT_EQ(published.file("day.log"), plain.file("day.log"));
  EXPECT_NE(plain.out.find("Error reading Scratchpad\n"), std::string::npos) << plain.out;
  EXPECT_EQ(published.err, "");

  ASSERT_TRUE(wait_until([&] {
    return live.received().find("2024-03-05T14:09:00Z") != std::string::npos &&
           live.received().find("quillmar/10C82F9602080083/state") != std::string::npos;
  })) << live.received();
  for (const std::string& state : states_in(live.lines())) {
    if (json_field(state, "sensor") == "1") {
      EXPECT_EQ(json_field(state, "time"), "2024-03-05T14:07:01Z") << state;
    }
  }
  Subscriber later(broker, path("later"));
  ASSERT_TRUE(wait_until([&] { return states_in(later.lines()).size() >= 2; })) << later.received();
  std::vector<std::string> retained = states_in(later.lines());
  std::sort(retained.begin(), retained.end());
  ASSERT_EQ(retained.size(), 2u) << later.received();
  EXPECT_EQ(json_field(retained[0], "time"), "2024-03-05T14:09:00Z") << retained[0];
  EXPECT_EQ(retained[1],
            "quillmar/10C82F9602080083/state {\"celsius\":-4.75,\"fahrenheit\":23.45,\"sensor\":1,"
            "\"rom\":\"10C82F9602080083\",\"time\":\"2024-03-05T14:07:01Z\"}");
}

// -i stores the list with the publishing lines as they were read: the
// password stays in its own file, even after a run that logged in with it.
TEST_F(PublishEndToEnd, StoringTheListKeepsThePublishingLinesAndNeverThePassword) {
  MosquittoBroker::Options options;
  options.password_file = path("broker.passwords");
  ASSERT_TRUE(make_broker_passwords(options.password_file, "quillmar", "correct horse"));
  write_file(path("mqtt.pw"), "correct horse\n", 0600);
  MosquittoBroker broker(servers_.path(), options);
  ASSERT_TRUE(broker.start());
  Subscriber subscriber(broker, path("received"), {"quillmar", "correct horse", ""});
  ASSERT_TRUE(subscriber.subscribed());

  const std::string publishing = "MQTT 127.0.0.1 " + std::to_string(broker.port()) +
                                 " quillmar\nMQTT_AUTH quillmar " + path("mqtt.pw") + "\nMETRICS quillmar.prom\n";
  const E2eRun published = run_demo(publishing, {"-i", "-a"});
  EXPECT_EQ(published.status, 0);
  EXPECT_EQ(published.err, CLEARTEXT);
  // The sensor list first, then the lines as the file had them.
  EXPECT_EQ(published.file("quillmar.cfg"),
            "TTY 1\nFAIL_TIME 5\nREAD_TIME 500\n" + std::string(kDemoSensors) + publishing);
  ASSERT_TRUE(wait_until([&] { return states_in(subscriber.lines()).size() >= 3; })) << subscriber.received();
  EXPECT_EQ(states_in(subscriber.lines()).size(), 3u) << subscriber.received();
  for (const std::string& name : published.folder->names()) {
    EXPECT_EQ(published.file(name).value_or("").find("correct horse"), std::string::npos) << name;
  }
  EXPECT_EQ(published.out.find("correct horse"), std::string::npos);
}

// A password without TLS is warned of where it leaves the machine, once a
// run, and not where it stays on it (a loopback address, a name of one, a
// Unix socket) or where MQTT_PLAINTEXT 1 says the user chose so.
struct PlaintextCase {
  const char* name;
  const char* host;  // SOCKET: the broker's Unix socket; PORT: its port
  const char* more;  // further lines of quillmar.cfg
  bool warned;
  bool reaches_broker;  // the broker of the test listens there
};

const std::vector<PlaintextCase> kPlaintextCases = {
    {"LoopbackAddress", "127.0.0.1 PORT", "", false, true},
    {"AnotherLoopbackAddress", "127.0.0.2 PORT", "", false, false},
    {"LoopbackName", "localhost PORT", "", false, true},
    {"UnixSocket", "SOCKET 0", "", false, true},
    {"AnotherMachine", "198.51.100.7 1883", "", true, false},
    {"AnotherMachineChosenOnPurpose", "198.51.100.7 1883", "MQTT_PLAINTEXT 1\n", false, false},
    {"AnotherMachineNotChosen", "198.51.100.7 1883", "MQTT_PLAINTEXT 0\n", true, false},
};

void PrintTo(const PlaintextCase& c, std::ostream* os) { *os << c.name; }

class PublishPlaintext : public PublishEndToEnd, public testing::WithParamInterface<PlaintextCase> {};

TEST_P(PublishPlaintext, WarnedOnlyWhereThePasswordLeavesTheMachine) {
  const PlaintextCase& c = GetParam();
  MosquittoBroker::Options options;
  options.password_file = path("broker.passwords");
  options.unix_socket = path("broker.sock");
  ASSERT_TRUE(make_broker_passwords(options.password_file, "quillmar", "correct horse"));
  write_file(path("mqtt.pw"), "correct horse\n", 0600);
  MosquittoBroker broker(servers_.path(), options);
  ASSERT_TRUE(broker.start());
  Subscriber subscriber(broker, path("received"), {"quillmar", "correct horse", ""});
  ASSERT_TRUE(subscriber.subscribed());

  const std::string host =
      replaced(replaced(c.host, "PORT", std::to_string(broker.port())), "SOCKET", options.unix_socket);
  const E2eRun published =
      run_demo("MQTT " + host + " quillmar\nMQTT_AUTH quillmar " + path("mqtt.pw") + "\n" + c.more, {"-a"});
  EXPECT_EQ(published.status, 0);
  const std::string warning = "quillmar: MQTT_AUTH without MQTT_TLS: the password goes to " +
                              host.substr(0, host.find(' ')) + " unencrypted; MQTT_TLS CA_FILE encrypts it\n";
  EXPECT_EQ(published.err.find(warning) != std::string::npos, c.warned) << published.err;
  if (c.warned) {
    EXPECT_EQ(published.err.find(warning), 0u) << published.err;
  }
  // The broker on this machine got the readings, whichever way it was reached.
  if (c.reaches_broker) {
    EXPECT_EQ(published.err, "");
    EXPECT_TRUE(wait_until([&] { return states_in(subscriber.lines()).size() >= 3; })) << subscriber.received();
  }
}

INSTANTIATE_TEST_SUITE_P(Hosts, PublishPlaintext, testing::ValuesIn(kPlaintextCases),
                         [](const testing::TestParamInfo<PlaintextCase>& info) { return std::string(info.param.name); });

// -i writes MQTT_PLAINTEXT back, and the socket's port as 0.
TEST_F(PublishEndToEnd, StoringTheListKeepsASocketAndPlaintext) {
  const std::string publishing = "MQTT /run/mosquitto/mqtt.sock 0 quillmar\nMQTT_PLAINTEXT 1\n";
  const E2eRun stored = run_demo(publishing, {"-i"});
  EXPECT_EQ(stored.err, "");
  EXPECT_EQ(stored.file("quillmar.cfg"), "TTY 1\nFAIL_TIME 5\nREAD_TIME 500\n" + std::string(kDemoSensors) + publishing);
}

// A run that only searches has nothing to publish: it neither connects nor
// says a word of the broker or of the password that would go unencrypted.
TEST_F(PublishEndToEnd, SearchAloneConnectsToNoBroker) {
  write_file(path("mqtt.pw"), "correct horse\n", 0600);
  const E2eRun searched = run_demo("MQTT 127.0.0.1 " + std::to_string(free_port()) + " quillmar\nMQTT_AUTH quillmar " +
                                       path("mqtt.pw") + "\n",
                                   {"-i"});
  EXPECT_EQ(searched.status, 0);
  EXPECT_EQ(searched.err, "");
}

// MQTT_AUTH that names no regular file: nothing is sent, the cause is said
// at once, the run goes on; a folder gets no advice to chmod it, and a pipe
// with no writer holds nothing up.
struct PasswordPathCase {
  const char* name;
  const char* what;  // made in the servers' folder
  const char* cause;
};

const PasswordPathCase kPasswordPaths[] = {
    {"Folder", "folder", "is a folder, not a file"},
    {"Fifo", "fifo", "is not a regular file"},
    {"Device", "/dev/null", "is not a regular file"},
};

void PrintTo(const PasswordPathCase& c, std::ostream* os) { *os << c.name; }

class PublishPasswordPath : public PublishEndToEnd, public testing::WithParamInterface<PasswordPathCase> {};

TEST_P(PublishPasswordPath, IsRefusedWithItsCauseAndTheRunGoesOn) {
  const PasswordPathCase& c = GetParam();
  std::string password_path = c.what;
  if (password_path == "folder") {
    password_path = path("pw.d");
    ASSERT_EQ(mkdir(password_path.c_str(), 0755), 0);
  } else if (password_path == "fifo") {
    password_path = path("pw.fifo");
    ASSERT_EQ(mkfifo(password_path.c_str(), 0644), 0);
  }
  const int port = free_port();
  const E2eRun plain = run_demo("", {"-a", "-n", "2", "-d", "60"});
  const E2eRun published = run_demo(
      "MQTT 127.0.0.1 " + std::to_string(port) + " quillmar\nMQTT_AUTH quillmar " + password_path + "\n",
      {"-a", "-n", "2", "-d", "60"});
  expect_same_run(published, plain);
  EXPECT_EQ(published.err, "quillmar: MQTT broker 127.0.0.1:" + std::to_string(port) + ": password file " +
                               password_path + " " + c.cause + kRetryText);
}

INSTANTIATE_TEST_SUITE_P(Paths, PublishPasswordPath, testing::ValuesIn(kPasswordPaths),
                         [](const testing::TestParamInfo<PasswordPathCase>& info) {
                           return std::string(info.param.name);
                         });

// One thermometer at 25 degrees served on a pseudo-terminal, sampled every
// 2 s on the host's clock in format 2, so that each line's elapsed seconds
// show whether its sample came on time.
class RealTimeRun {
 public:
  RealTimeRun(const Folder& folder)
      : bus_file_(folder.path() + "/one.bus"),
        server_((write_file(bus_file_, "device 10 5A 3C 21 07 00 00\ntemperature 25.0\n", 0644),
                 binary_path("quillmar-bus")),
                bus_file_, folder.path() + "/bus.err") {}

  const std::string& terminal() const { return server_.terminal(); }

  static std::vector<std::string> args(int samples) {
    return {"-s1", "-t", "0", "-o", "2", "-d", "2", "-n", std::to_string(samples)};
  }
  static std::string config(const std::string& settings) {
    return "TTY 1\n" + settings + "SENSORS 1\nROM 0 16 90 60 33 7 0 0 58 \n";
  }

  // `wrapper` is the program and the words that run quillmar (see
  // with_hosts_file()); empty: quillmar itself.
  E2eRun run(const std::string& settings, int samples, const std::vector<std::string>& more_args = {},
             const std::vector<std::string>& wrapper = {}) const {
    Invocation call;
    if (!wrapper.empty()) {
      call.program = wrapper[0];
      call.argv0 = wrapper[0];
      call.args.assign(wrapper.begin() + 1, wrapper.end());
    }
    const std::vector<std::string> own = args(samples);
    call.args.insert(call.args.end(), own.begin(), own.end());
    call.args.insert(call.args.end(), more_args.begin(), more_args.end());
    call.env = {{"QUILLMAR_COM1", server_.terminal()}};
    call.timeout = std::chrono::seconds(60);
    return quillmar::test::run(call, {{"quillmar.cfg", config(settings)}});
  }

  // The format 2 lines of samples every 2 s, none of them late.
  static std::string lines_on_time(int samples) {
    std::string lines;
    for (int sample = 0; sample < samples; ++sample) lines += std::to_string(2 * sample) + "\t25.00\n";
    return lines;
  }
  static std::string on_time(int samples) { return kBanner + lines_on_time(samples); }

 private:
  std::string bus_file_;
  ServerProcess server_;
};

// --- Brokers that take the readings and brokers that do not ---------------

enum class BrokerKind { kNotRunning, kPassword, kTls, kTlsOtherCa };

struct BrokerCase {
  const char* name;
  BrokerKind broker;
  const char* host;
  const char* password;  // in the password file quillmar reads
  mode_t password_mode;
  bool published;
  const char* err;  // with PORT for the port and PWFILE for the password file
};

const std::vector<BrokerCase> kBrokers = {
    {"NotRunningAtTheStart", BrokerKind::kNotRunning, "127.0.0.1", "", 0600, false,
     "quillmar: MQTT broker 127.0.0.1:PORT: Connection refused"},
    {"PasswordFileLogsIn", BrokerKind::kPassword, "127.0.0.1", "correct horse", 0600, true, CLEARTEXT},
    {"PasswordReadableByOthersIsWarnedOf", BrokerKind::kPassword, "127.0.0.1", "correct horse", 0644, true,
     "quillmar: MQTT password file PWFILE can be read by other users; chmod 600 PWFILE\n" CLEARTEXT},
    {"WrongPasswordIsRefused", BrokerKind::kPassword, "127.0.0.1", "battery staple", 0600, false,
     CLEARTEXT "quillmar: MQTT broker 127.0.0.1:PORT: refused the connection: Connection Refused: not authorised"},
    {"CertificateSignedByTheCa", BrokerKind::kTls, "localhost", "", 0600, true, ""},
    {"CertificateOfAnotherCaIsRefused", BrokerKind::kTlsOtherCa, "localhost", "", 0600, false,
     "quillmar: MQTT broker localhost:PORT: TLS: certificate verify failed"},
    {"CertificateForAnotherHostNameIsRefused", BrokerKind::kTls, "127.0.0.1", "", 0600, false,
     "quillmar: MQTT broker 127.0.0.1:PORT: TLS: certificate verify failed"},
};

void PrintTo(const BrokerCase& c, std::ostream* os) { *os << c.name; }

class PublishBroker : public PublishEndToEnd, public testing::WithParamInterface<BrokerCase> {};

// Three samples 2 s apart on the host's clock, logged in format 2: the log
// shows each sample on its second, as without a broker, whatever the broker
// does; a refusal is said once, not at each sample.
TEST_P(PublishBroker, SamplesOnTimeLogUnchangedAndTheCauseSaidOnce) {
  const BrokerCase& c = GetParam();
  const bool tls = c.broker == BrokerKind::kTls || c.broker == BrokerKind::kTlsOtherCa;
  TlsFiles certificates;
  if (tls) {
    ASSERT_TRUE(make_tls_files(servers_.path(), &certificates)) << "openssl could not make certificates";
  }
  MosquittoBroker::Options options;
  Subscriber::Login login;
  std::string settings;
  if (tls) {
    const bool other = c.broker == BrokerKind::kTlsOtherCa;
    options.cert = other ? certificates.other_cert : certificates.server_cert;
    options.key = other ? certificates.other_key : certificates.server_key;
    login.ca = other ? certificates.other_ca : certificates.ca;
    settings = "MQTT_TLS " + certificates.ca + "\n";
  } else if (c.broker == BrokerKind::kPassword) {
    options.password_file = path("broker.passwords");
    ASSERT_TRUE(make_broker_passwords(options.password_file, "quillmar", "correct horse"));
    write_file(path("mqtt.pw"), std::string(c.password) + "\n", c.password_mode);
    login.user = "quillmar";
    login.password = "correct horse";
    settings = "MQTT_AUTH quillmar " + path("mqtt.pw") + "\n";
  }
  MosquittoBroker broker(servers_.path(), options);
  std::unique_ptr<Subscriber> subscriber;
  if (c.broker != BrokerKind::kNotRunning) {
    ASSERT_TRUE(broker.start());
    subscriber = std::make_unique<Subscriber>(broker, path("received"), login);
    ASSERT_TRUE(subscriber->subscribed());
  }
  RealTimeRun bus(servers_);
  ASSERT_FALSE(bus.terminal().empty());
  // Where localhost is named, the resolver gives ::1 first, as Debian's own
  // /etc/hosts does, while the broker listens on 127.0.0.1 alone.
  std::vector<std::string> wrapper;
  if (std::string(c.host) == "localhost") {
    write_file(path("hosts"), "::1 localhost\n127.0.0.1 localhost\n", 0644);
    wrapper = with_hosts_file(path("hosts"), {QUILLMAR_BINARY});
  }

  const int samples = 3;
  const auto start = std::chrono::steady_clock::now();
  const E2eRun published = bus.run(
      "MQTT " + std::string(c.host) + " " + std::to_string(broker.port()) + " quillmar\n" + settings, samples,
      {"-l", "day.log"}, wrapper);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(published.status, 0);
  EXPECT_EQ(escaped(published.out), escaped(kBanner));
  EXPECT_EQ(escaped(published.file("day.log").value_or("")), escaped(RealTimeRun::lines_on_time(samples)));
  std::string err = replaced(replaced(c.err, "PORT", std::to_string(broker.port())), "PWFILE", path("mqtt.pw"));
  if (!c.published) err += kRetryText;
  EXPECT_EQ(published.err, err);
  // The samples' 2 s each, and at most the 2 s bound of the run's end.
  EXPECT_LT(took, std::chrono::seconds(2 * samples + 2 + 1));
  // The password is the user's secret wherever it goes wrong.
  for (const std::string secret : {"correct horse", "battery staple"}) {
    EXPECT_EQ(published.out.find(secret), std::string::npos);
    EXPECT_EQ(published.err.find(secret), std::string::npos);
    for (const std::string& name : published.folder->names()) {
      EXPECT_EQ(published.file(name).value_or("").find(secret), std::string::npos) << name;
    }
  }

  if (subscriber == nullptr) return;
  if (c.published) {
    EXPECT_TRUE(wait_until([&] { return states_in(subscriber->lines()).size() >= static_cast<size_t>(samples); }))
        << subscriber->received();
    EXPECT_EQ(states_in(subscriber->lines()).size(), static_cast<size_t>(samples)) << subscriber->received();
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(subscriber->received(), "");
  }
}

INSTANTIATE_TEST_SUITE_P(Brokers, PublishBroker, testing::ValuesIn(kBrokers),
                         [](const testing::TestParamInfo<BrokerCase>& info) { return std::string(info.param.name); });

// --- The broker away in the middle of a run ---------------------------------

TEST_F(PublishEndToEnd, BrokerThatNeverAnswersDelaysNoSample) {
  SilentPort silent;
  RealTimeRun bus(servers_);
  ASSERT_FALSE(bus.terminal().empty());
  const auto start = std::chrono::steady_clock::now();
  const E2eRun published = bus.run("MQTT 127.0.0.1 " + std::to_string(silent.port()) + " quillmar\n", 4);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(published.status, 0);
  EXPECT_EQ(escaped(published.out), escaped(RealTimeRun::on_time(4)));
  EXPECT_EQ(published.err, "quillmar: MQTT broker 127.0.0.1:" + std::to_string(silent.port()) +
                               ": no answer to the connection request" + kRetryText);
  // Four samples of 2 s, and at most the 2 s bound at the end.
  EXPECT_LT(took, std::chrono::seconds(8 + 2 + 1));
}

// A one-shot run ends sooner than the connection request's wait: it still
// says that the broker gave no answer, within the bound of its end.
TEST_F(PublishEndToEnd, OneShotRunAgainstABrokerThatNeverAnswersSaysSo) {
  SilentPort silent;
  RealTimeRun bus(servers_);
  ASSERT_FALSE(bus.terminal().empty());
  const auto start = std::chrono::steady_clock::now();
  const E2eRun published = bus.run("MQTT 127.0.0.1 " + std::to_string(silent.port()) + " quillmar\n", 1);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(published.status, 0);
  EXPECT_EQ(escaped(published.out), escaped(RealTimeRun::on_time(1)));
  EXPECT_EQ(published.err, "quillmar: MQTT broker 127.0.0.1:" + std::to_string(silent.port()) +
                               ": no answer to the connection request" + kRetryText);
  EXPECT_LT(took, std::chrono::seconds(2 + 2 + 1));
}

TEST_F(PublishEndToEnd, BrokerStoppedAndStartedAgainGetsTheLaterSamples) {
  MosquittoBroker broker(servers_.path(), {});
  ASSERT_TRUE(broker.start());
  Subscriber subscriber(broker, path("received"));
  ASSERT_TRUE(subscriber.subscribed());
  RealTimeRun bus(servers_);
  ASSERT_FALSE(bus.terminal().empty());

  E2eRun published;
  std::thread program([&] { published = bus.run("MQTT 127.0.0.1 " + std::to_string(broker.port()) + " quillmar\n", 7); });
  ASSERT_TRUE(wait_until([&] { return !states_in(subscriber.lines()).empty(); }, std::chrono::seconds(5)));
  broker.stop();
  // Two samples or so without a broker.
  std::this_thread::sleep_for(std::chrono::milliseconds(4500));
  const size_t before_restart = states_in(subscriber.lines()).size();
  ASSERT_TRUE(broker.start());
  program.join();

  EXPECT_EQ(published.status, 0);
  EXPECT_EQ(escaped(published.out), escaped(RealTimeRun::on_time(7)));
  // The causes of the outage, each once, and its end.
  const std::vector<std::string> said = lines_of(published.err);
  ASSERT_GE(said.size(), 2u) << published.err;
  EXPECT_EQ(std::set<std::string>(said.begin(), said.end()).size(), said.size()) << published.err;
  const std::string broker_name = "quillmar: MQTT broker 127.0.0.1:" + std::to_string(broker.port()) + ": ";
  EXPECT_EQ(said.front() + "\n", broker_name + "connection lost: The connection was lost" + kRetryText)
      << published.err;
  EXPECT_EQ(said.back(), broker_name + "connected, publishing again") << published.err;
  // The samples after the restart arrive.
  EXPECT_TRUE(wait_until([&] { return states_in(subscriber.lines()).size() >= before_restart + 2; }))
      << subscriber.received();
  // The restarted broker kept nothing of before; Home Assistant, coming
  // later, still finds the sensor announced.
  Subscriber later(broker, path("later"));
  ASSERT_TRUE(wait_until([&] { return later.lines().size() >= 3; })) << later.received();
  EXPECT_NE(later.received().find("homeassistant/sensor/quillmar_105A3C210700003A/config {"), std::string::npos)
      << later.received();
}

// A run killed in the middle cannot say goodbye: the broker says it for it,
// with the last will, retained for whoever looks later.
TEST_F(PublishEndToEnd, RunThatDiesIsMarkedOfflineByItsLastWill) {
  MosquittoBroker broker(servers_.path(), {});
  ASSERT_TRUE(broker.start());
  Subscriber live(broker, path("live"));
  ASSERT_TRUE(live.subscribed());
  RealTimeRun bus(servers_);
  ASSERT_FALSE(bus.terminal().empty());

  Folder folder({{"quillmar.cfg", RealTimeRun::config("MQTT 127.0.0.1 " + std::to_string(broker.port()) +
                                                      " quillmar\n")}});
  std::vector<std::string> argv = {QUILLMAR_BINARY};
  for (const std::string& arg : RealTimeRun::args(100)) argv.push_back(arg);
  ChildProcess program;
  program.start(argv, folder.path() + "/output", folder.path(), {{"QUILLMAR_COM1", bus.terminal()}});
  ASSERT_TRUE(wait_until([&] { return !states_in(live.lines()).empty(); })) << live.received();
  // The bus is named by its device, here the pseudo-terminal.
  const std::string status = "quillmar/bus/" + bus.terminal().substr(bus.terminal().rfind('/') + 1) + "/status";
  EXPECT_EQ(live.lines().front(), status + " online");
  program.stop(SIGKILL);

  ASSERT_TRUE(wait_until([&] { return !live.lines().empty() && live.lines().back() == status + " offline"; }))
      << live.received();
  Subscriber later(broker, path("later"));
  ASSERT_TRUE(wait_until([&] { return later.lines().size() >= 3; })) << later.received();
  EXPECT_NE(later.received().find(status + " offline\n"), std::string::npos) << later.received();
}

// The password is in the memory of a run that logged in with it, the
// client library's copy included: a crash with core files allowed leaves
// none that holds it, and the process's own limit says none is written.
TEST_F(PublishEndToEnd, CrashOfAConnectedServiceLeavesNoCoreWithThePassword) {
  MosquittoBroker::Options options;
  options.password_file = path("broker.passwords");
  ASSERT_TRUE(make_broker_passwords(options.password_file, "quillmar", "correct horse"));
  write_file(path("mqtt.pw"), "correct horse\n", 0600);
  MosquittoBroker broker(servers_.path(), options);
  ASSERT_TRUE(broker.start());
  Subscriber live(broker, path("live"), {"quillmar", "correct horse", ""});
  ASSERT_TRUE(live.subscribed());
  RealTimeRun bus(servers_);
  ASSERT_FALSE(bus.terminal().empty());

  Folder folder({{"quillmar.cfg", RealTimeRun::config("SERVICE 1\nMQTT 127.0.0.1 " + std::to_string(broker.port()) +
                                                      " quillmar\nMQTT_AUTH quillmar " + path("mqtt.pw") + "\n")}});
  std::string command = "ulimit -c unlimited && exec " + std::string(QUILLMAR_BINARY);
  for (const std::string& arg : RealTimeRun::args(100)) command += " " + arg;
  ChildProcess program;
  program.start({"/bin/sh", "-c", command}, folder.path() + "/output", folder.path(),
                {{"QUILLMAR_COM1", bus.terminal()}});
  ASSERT_TRUE(wait_until([&] { return !states_in(live.lines()).empty(); })) << live.received();
  program.stop(SIGSEGV);

  // Where the system writes core files into the current folder (its own
  // default, core), none is there.
  const std::string pattern = read_file("/proc/sys/kernel/core_pattern");
  if (pattern.substr(0, 4) == "core") {
    for (const std::string& name : folder.names()) EXPECT_EQ(name.substr(0, 4) == "core", false) << name;
  }
  for (const std::string& name : folder.names()) {
    EXPECT_EQ(folder.read(name).value_or("").find("correct horse"), std::string::npos) << name;
  }
}

// Nor can a debugger (gcore) of the run's own user read it: once the run
// holds the password it is not dumpable, which the kernel shows by giving
// its /proc files to root. A run as the user nobody, on the emulated bus.
TEST_F(PublishEndToEnd, RunThatHoldsThePasswordIsNotDumpableByItsUser) {
  if (geteuid() != 0) GTEST_SKIP() << "only root starts a run as another user";
  constexpr uid_t kNobody = 65534;
  MosquittoBroker::Options options;
  options.password_file = path("broker.passwords");
  ASSERT_TRUE(make_broker_passwords(options.password_file, "quillmar", "correct horse"));
  MosquittoBroker broker(servers_.path(), options);
  ASSERT_TRUE(broker.start());
  Subscriber live(broker, path("live"), {"quillmar", "correct horse", ""});
  ASSERT_TRUE(live.subscribed());

  Folder folder({{"demo.bus", quillmar::test::source_file("examples/demo.bus")},
                 {"quillmar.cfg", "TTY 1\nSERVICE 1\nMQTT 127.0.0.1 " + std::to_string(broker.port()) +
                                      " quillmar\nMQTT_AUTH quillmar mqtt.pw\n" + kDemoSensors}});
  folder.write("mqtt.pw", "correct horse\n");
  const std::string password_file = folder.path() + "/mqtt.pw";
  ASSERT_EQ(chmod(password_file.c_str(), 0600), 0);
  for (const std::string& name : {folder.path(), password_file}) ASSERT_EQ(chown(name.c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(chmod(folder.path().c_str(), 0755), 0);
  const pid_t run = fork();
  ASSERT_GE(run, 0);
  if (run == 0) {
    const int none = open("/dev/null", O_RDWR);
    if (none < 0 || dup2(none, 0) < 0 || dup2(none, 1) < 0 || dup2(none, 2) < 0) _exit(126);
    if (chdir(folder.path().c_str()) != 0 || setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 ||
        setuid(kNobody) != 0) {
      _exit(126);
    }
    setenv("QUILLMAR_COM1", "sim:demo.bus", 1);
    execl(QUILLMAR_BINARY, "quillmar", "-a", "-d60", "-o2", static_cast<char*>(nullptr));
    _exit(127);
  }
  const bool published = wait_until([&] { return !states_in(live.lines()).empty(); });
  struct stat environ_file = {};
  const bool seen = stat(("/proc/" + std::to_string(run) + "/environ").c_str(), &environ_file) == 0;
  kill(run, SIGTERM);
  int status = 0;
  waitpid(run, &status, 0);
  ASSERT_TRUE(published) << live.received();
  ASSERT_TRUE(seen);
  EXPECT_EQ(environ_file.st_uid, 0u) << "the run's /proc files are its user's: a debugger of that user may read it";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// --- The node exporter ------------------------------------------------------

TEST(MetricsEndToEnd, NodeExporterServesTheLastSampleAndAFailedReadingAsSuccessZero) {
  QUILLMAR_NEEDS(!NodeExporter::program().empty(),
                 "prometheus-node-exporter not installed (apt-get install prometheus-node-exporter)");
  Folder textfiles;
  // The second sensor's scratchpad goes bad from the second sample on.
  const std::string bus = std::string("start 2024-03-05 14:07:00\n") +
                          "device 10 5A 3C 21 07 00 00\ntemperature 21.1875\n"
                          "device 10 C8 2F 96 02 08 00\ntemperature -4.75\nbad-crc time 60..\n";
  Invocation call;
  call.args = {"-s1", "-a", "-n", "2", "-d", "60"};
  const Files files = {{"test.bus", bus},
                       {"quillmar.cfg", "TTY 1\nMETRICS " + textfiles.path() +
                                            "/quillmar.prom\nSENSORS 2\nROM 0 16 90 60 33 7 0 0 58 \n"
                                            "ROM 1 16 200 47 150 2 8 0 131 \n"}};
  Folder folder(files);
  call.env = {{"QUILLMAR_COM1", "sim:" + folder.path() + "/test.bus"}};
  const Outcome published = folder.run(call);
  EXPECT_EQ(published.status, 0);
  EXPECT_EQ(published.err, "");
  EXPECT_NE(published.out.find("Error reading Scratchpad\n"), std::string::npos) << published.out;
  // Only the finished file is left for the collector.
  EXPECT_EQ(textfiles.names(), std::vector<std::string>{"quillmar.prom"});

  NodeExporter exporter(textfiles.path(), folder.path() + "/exporter.log");
  ASSERT_TRUE(exporter.ready());
  const std::string metrics = exporter.metrics();
  for (const char* line : {
           "# TYPE quillmar_temperature_celsius gauge\n",
           "quillmar_temperature_celsius{bus=\"test.bus\",rom=\"105A3C210700003A\"} 21.19\n",
           // The failed sensor keeps its last value, marked as not current,
           // and says since when.
           "quillmar_temperature_celsius{bus=\"test.bus\",rom=\"10C82F9602080083\"} -4.75\n",
           "quillmar_reading_success{bus=\"test.bus\",rom=\"105A3C210700003A\"} 1\n",
           "quillmar_reading_success{bus=\"test.bus\",rom=\"10C82F9602080083\"} 0\n",
           "quillmar_last_success_timestamp_seconds{bus=\"test.bus\",rom=\"105A3C210700003A\"} 1.70964768e+09\n",
           "quillmar_last_success_timestamp_seconds{bus=\"test.bus\",rom=\"10C82F9602080083\"} 1.709647621e+09\n",
           "quillmar_last_sample_timestamp_seconds{bus=\"test.bus\"} 1.70964768e+09\n",
       }) {
    EXPECT_NE(metrics.find(line), std::string::npos) << line << " not in:\n" << metrics;
  }
  // The collector read the file without complaint.
  EXPECT_NE(metrics.find("node_textfile_scrape_error 0\n"), std::string::npos) << metrics;
}

}  // namespace
