// The link to a real Mosquitto broker, started here: what it keeps while the
// broker is away, and that the end of a run never waits long for it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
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
  link.finish(std::chrono::seconds(2));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::milliseconds(2500));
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

}  // namespace
