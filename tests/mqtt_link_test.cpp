// The link to a real Mosquitto broker, started here: what it keeps while the
// broker is away, and that the end of a run never waits long for it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "publish/mqtt_link.h"
#include "support/network_servers.h"
#include "test_folder.h"

namespace {

using quillmar::publish::MqttLink;
using quillmar::publish::MqttTarget;
using namespace quillmar::test;

// A link to 127.0.0.1:`port` whose status topic is q/status; a service's
// says offline at its end.
MqttTarget target(int port, bool offline_at_end = false) {
  MqttTarget target;
  target.host = "127.0.0.1";
  target.port = port;
  target.status_topic = "q/status";
  target.offline_at_end = offline_at_end;
  return target;
}

class MqttLinkTest : public testing::Test {
 protected:
  void SetUp() override {
    QUILLMAR_NEEDS(QUILLMAR_HAVE_MQTT, "built without libmosquitto-dev");
    QUILLMAR_NEEDS(!MosquittoBroker::program().empty() && !find_program("mosquitto_sub").empty(),
                   "mosquitto not installed (apt-get install mosquitto mosquitto-clients)");
  }
  TestFolder folder_;
};

// Five samples while the broker is away leave one message per topic, the
// newest; they go out, retained, when the broker is back.
TEST_F(MqttLinkTest, BrokerAwayKeepsOnlyTheNewestMessageOfEachTopic) {
  MosquittoBroker broker(folder_.path(), {});
  MqttLink link(target(broker.port(), true));
  for (int sample = 1; sample <= 5; ++sample) {
    link.wake();
    link.put("q/A/state", "a" + std::to_string(sample));
    link.put("q/B/state", "b" + std::to_string(sample));
  }
  EXPECT_EQ(link.waiting(), 2u);

  ASSERT_TRUE(broker.start());
  Subscriber subscriber(broker, folder_.path() + "/received");
  ASSERT_TRUE(subscriber.subscribed());
  link.wake();
  ASSERT_TRUE(wait_until([&] { return subscriber.lines().size() >= 3; })) << subscriber.received();
  EXPECT_TRUE(wait_until([&] { return link.waiting() == 0; }));
  link.finish();
  ASSERT_TRUE(wait_until([&] { return subscriber.lines().size() >= 4; })) << subscriber.received();
  EXPECT_EQ(subscriber.lines(), (std::vector<std::string>{"q/status online", "q/A/state a5", "q/B/state b5",
                                                          "q/status offline"}));
}

// A broker that restarts without keeping its retained messages has
// forgotten the announcement; the next connection makes it again, before the
// state that waited, so that a subscriber coming later finds both.
TEST_F(MqttLinkTest, AnnouncementMadeAgainAtEveryConnection) {
  MosquittoBroker broker(folder_.path(), {});
  ASSERT_TRUE(broker.start());
  MqttLink link(target(broker.port()));
  link.announce("q/A/config", "c");
  link.put("q/A/state", "a1");
  ASSERT_TRUE(wait_until([&] { return link.waiting() == 0; }));

  broker.stop();
  ASSERT_TRUE(broker.start());
  link.put("q/A/state", "a2");
  link.wake();
  ASSERT_TRUE(wait_until([&] { return link.waiting() == 0; }));
  Subscriber later(broker, folder_.path() + "/later");
  ASSERT_TRUE(wait_until([&] { return later.lines().size() >= 3; })) << later.received();
  std::vector<std::string> retained = later.lines();
  std::sort(retained.begin(), retained.end());
  EXPECT_EQ(retained, (std::vector<std::string>{"q/A/config c", "q/A/state a2", "q/status online"}));
  link.finish();
}

// A broker that takes the connection and never answers: the run's end still
// comes within the bound.
TEST_F(MqttLinkTest, SilentBrokerHoldsTheEndOfARunNoLongerThanTheBound) {
  SilentPort silent;
  MqttLink link(target(silent.port()));
  link.put("q/A/state", "a1");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the connection is under way
  const auto start = std::chrono::steady_clock::now();
  testing::internal::CaptureStderr();
  link.finish(std::chrono::seconds(2));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::milliseconds(2500));
  // The connection request's own wait is longer than the run's end: the
  // end says why nothing went out.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "quillmar: MQTT broker 127.0.0.1:" + std::to_string(silent.port()) +
                ": no answer to the connection request; the readings go on, publishing is tried again at the next "
                "sample\n");
}

// Something else on the broker's port closes the connection, in the middle
// of what the library takes for a packet or before any: the cause is the
// lost connection, and the state waits for the next sample.
struct ForeignCase {
  const char* name;
  const char* answer;
};

const ForeignCase kForeignServers[] = {
    {"ClosesWithoutAWord", ""},
    {"AnswersInHttp", "HTTP/1.1 400 Bad Request\r\nconnection: close\r\ncontent-length: 0\r\n\r\n"},
};

void PrintTo(const ForeignCase& c, std::ostream* os) { *os << c.name; }

class MqttLinkForeignServer : public MqttLinkTest, public testing::WithParamInterface<ForeignCase> {};

TEST_P(MqttLinkForeignServer, ClosedConnectionIsSaidAsLost) {
  ForeignServer server(GetParam().answer);
  testing::internal::CaptureStderr();
  MqttLink link(target(server.port()));
  link.put("q/A/state", "a1");
  link.finish();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "quillmar: MQTT broker 127.0.0.1:" + std::to_string(server.port()) +
                ": The connection was lost; the readings go on, publishing is tried again at the next sample\n");
  EXPECT_EQ(link.waiting(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Servers, MqttLinkForeignServer, testing::ValuesIn(kForeignServers),
                         [](const testing::TestParamInfo<ForeignCase>& info) { return std::string(info.param.name); });

// A host whose connection never completes (a firewall that drops it, here
// a port whose queue of connections is full): the run's end comes within
// the bound all the same, and says that what waited was not published.
TEST_F(MqttLinkTest, ConnectionThatNeverCompletesIsSaidAtTheEnd) {
  int port = 0;
  const int full = bind_loopback(&port);
  ASSERT_EQ(listen(full, 0), 0);
  const int first = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(first, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  MqttLink link(target(port));
  link.put("q/A/state", "a1");
  testing::internal::CaptureStderr();
  const auto start = std::chrono::steady_clock::now();
  link.finish(std::chrono::seconds(1));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::milliseconds(1500));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "quillmar: MQTT broker 127.0.0.1:" + std::to_string(port) +
                ": no connection by the end of the run; what waited was not published\n");
  close(first);
  close(full);
}

// An IPv6 address in brackets, as a URL writes it, is that address: the
// connection reaches a server on ::1 (which never answers here) instead of
// failing as a name that is not found.
TEST_F(MqttLinkTest, AddressInBracketsIsConnectedTo) {
  const int listener = socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 address = {};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    GTEST_SKIP() << "no IPv6 loopback here";
  }
  socklen_t length = sizeof address;
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  ASSERT_EQ(listen(listener, 4), 0);
  const int port = ntohs(address.sin6_port);
  MqttTarget bracketed = target(port);
  bracketed.host = "[::1]";
  testing::internal::CaptureStderr();
  MqttLink link(bracketed);
  link.put("q/A/state", "a1");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  link.finish(std::chrono::milliseconds(300));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "quillmar: MQTT broker [::1]:" + std::to_string(port) +
                ": no answer to the connection request; the readings go on, publishing is tried again at the next "
                "sample\n");
  close(listener);
}

// Whoever owns the password file chooses the password the run sends and
// can read it: a file of another user is not used. Root's is, as a file
// put in place by the administrator.
TEST_F(MqttLinkTest, PasswordFileOfAnotherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
  const std::string password_file = folder_.path() + "/mqtt.pw";
  write_file(password_file, "correct horse\n", 0600);
  ASSERT_EQ(chown(password_file.c_str(), 65534, 65534), 0);
  const int port = free_port();
  MqttTarget login = target(port);
  login.user = "quillmar";
  login.password_file = password_file;
  testing::internal::CaptureStderr();
  MqttLink link(login);
  link.put("q/A/state", "a1");
  link.finish();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "quillmar: MQTT broker 127.0.0.1:" + std::to_string(port) + ": password file " + password_file +
                " belongs to another user; it is not used; the readings go on, publishing is tried again at the next "
                "sample\n");
}

// A one-shot run's status stays online, retained, after its normal end, so
// that Home Assistant shows its sensors between the runs of a timer; a
// service says offline when it stops.
struct EndCase {
  const char* name;
  bool offline_at_end;
  const char* status_left;
};

const EndCase kEnds[] = {
    {"OneShotRunLeavesItOnline", false, "q/status online"},
    {"ServiceSaysOffline", true, "q/status offline"},
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class MqttLinkEnd : public MqttLinkTest, public testing::WithParamInterface<EndCase> {};

TEST_P(MqttLinkEnd, StatusLeftRetained) {
  MosquittoBroker broker(folder_.path(), {});
  ASSERT_TRUE(broker.start());
  MqttLink link(target(broker.port(), GetParam().offline_at_end));
  link.put("q/A/state", "a1");
  link.finish();
  Subscriber later(broker, folder_.path() + "/later");
  ASSERT_TRUE(wait_until([&] { return later.lines().size() >= 2; })) << later.received();
  std::vector<std::string> retained = later.lines();
  std::sort(retained.begin(), retained.end());
  EXPECT_EQ(retained, (std::vector<std::string>{"q/A/state a1", GetParam().status_left}));
}

INSTANTIATE_TEST_SUITE_P(Ends, MqttLinkEnd, testing::ValuesIn(kEnds),
                         [](const testing::TestParamInfo<EndCase>& info) { return std::string(info.param.name); });

// Home Assistant, back from a restart, says online on its status topic:
// every announcement goes out again, so that it knows the sensors even
// where the broker kept nothing.
TEST_F(MqttLinkTest, HomeAssistantBackOnlineGetsTheAnnouncementsAgain) {
  QUILLMAR_NEEDS(!find_program("mosquitto_pub").empty(),
                 "mosquitto_pub not installed (apt-get install mosquitto-clients)");
  MosquittoBroker broker(folder_.path(), {});
  ASSERT_TRUE(broker.start());
  Subscriber live(broker, folder_.path() + "/live");
  ASSERT_TRUE(live.subscribed());
  MqttTarget service = target(broker.port(), true);
  service.birth_topic = "homeassistant/status";
  MqttLink link(service);
  link.announce("homeassistant/sensor/quillmar_A/config", "c");
  link.put("q/A/state", "a1");
  ASSERT_TRUE(wait_until([&] { return link.waiting() == 0 && broker.subscriptions() >= 2; }));
  auto configs = [&] {
    const std::vector<std::string> lines = live.lines();
    return std::count(lines.begin(), lines.end(), "homeassistant/sensor/quillmar_A/config c");
  };
  // The broker has it; the subscriber may not have yet.
  ASSERT_TRUE(wait_until([&] { return configs() == 1; })) << live.received();
  ASSERT_EQ(std::system((find_program("mosquitto_pub") + " -h 127.0.0.1 -p " + std::to_string(broker.port()) +
                         " -t homeassistant/status -m online")
                            .c_str()),
            0);
  EXPECT_TRUE(wait_until([&] { return configs() == 2; })) << live.received();
  link.finish();
}

// A broker that takes the connection and then never acknowledges, or
// breaks the protocol: the cause is said once, and a new connection that is
// taken again is no reason to claim that publishing works.
struct AfterConnackCase {
  const char* name;
  std::string after;
  bool reconnects;
  const char* cause;
};

const AfterConnackCase kAfterConnack[] = {
    {"NoAcknowledgement", "", false, "no acknowledgement of published messages"},
    // A PUBACK without its message id.
    {"MalformedPacket", std::string("\x40\x00", 2), true, "malformed packet from the broker"},
};

void PrintTo(const AfterConnackCase& c, std::ostream* os) { *os << c.name; }

class MqttLinkAfterConnack : public MqttLinkTest, public testing::WithParamInterface<AfterConnackCase> {};

TEST_P(MqttLinkAfterConnack, FailureIsSaidOnceAndNeverTakenForPublishing) {
  const AfterConnackCase& c = GetParam();
  ConnackThenFailBroker server(c.after);
  testing::internal::CaptureStderr();
  MqttLink link(target(server.port()));
  link.put("q/A/state", "a1");
  ASSERT_TRUE(wait_until([&] { return server.published() >= 1; }));
  if (c.reconnects) {
    ASSERT_TRUE(wait_until([&] { return server.closed() >= 1; }));
    link.wake();
    ASSERT_TRUE(wait_until([&] { return server.published() >= 2 && server.closed() >= 2; }));
  }
  link.finish();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "quillmar: MQTT broker 127.0.0.1:" + std::to_string(server.port()) + ": " + c.cause +
                "; the readings go on, publishing is tried again at the next sample\n");
  // The state and the status, both still unconfirmed.
  EXPECT_EQ(link.waiting(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Brokers, MqttLinkAfterConnack, testing::ValuesIn(kAfterConnack),
                         [](const testing::TestParamInfo<AfterConnackCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
