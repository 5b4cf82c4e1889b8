// A service through the publishing layer's own calls, with a real broker
// and a metrics file: what a run that samples until it is stopped says of
// itself, and what it counts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "publish/publish.h"
#include "quillmar.h"
#include "support/network_servers.h"
#include "test_folder.h"

namespace {

using namespace quillmar::test;
namespace publish = quillmar::publish;

const uint8_t kSensors[2][8] = {{0x28, 0xA2, 0x3C, 0x21, 0x07, 0x00, 0x00, 0x0C},
                                {0x10, 0xC8, 0x2F, 0x96, 0x02, 0x08, 0x00, 0x83}};

// 21.5 degrees at 12 bits.
const uint8_t kScratchpad[9] = {0x58, 0x01, 0x4B, 0x46, 0x7F, 0xFF, 0x08, 0x10, 0x00};

class PublishServiceTest : public testing::Test {
 protected:
  void SetUp() override {
    QUILLMAR_NEEDS(QUILLMAR_HAVE_MQTT, "built without libmosquitto-dev");
    QUILLMAR_NEEDS(!MosquittoBroker::program().empty() && !find_program("mosquitto_sub").empty() &&
                       !find_program("mosquitto_pub").empty(),
                   "mosquitto not installed (apt-get install mosquitto mosquitto-clients)");
    publish::use_settings({});
  }
  void TearDown() override {
    publish::end_run();
    publish::use_settings({});
  }
  // Publishing to `broker` under `prefix`, with a metrics file, as a
  // service on COM4 (no QUILLMAR_COM4: /dev/ttyS3) every 60 s.
  void start(const MosquittoBroker& broker, const std::string& prefix) {
    publish::Settings settings;
    settings.mqtt_host = "127.0.0.1";
    settings.mqtt_port = broker.port();
    settings.mqtt_prefix = prefix;
    settings.metrics_path = folder_.path() + "/quillmar.prom";
    publish::use_settings(settings);
    publish::use_port(4);
    publish::start_service(60);
  }
  // A sample in which the first sensor reads and the second fails its CRC.
  void sample(int64_t start) {
    publish::begin_sample(start);
    publish::reading(0, kSensors[0], 21.5f, quillmar::c2f(21.5f), kScratchpad);
    publish::reading_failed(1, publish::Failure::kCrc);
    publish::sample_duration(0.75);
    publish::end_sample(&kSensors[0][0], 2, true, -1);
  }
  // States under `prefix` that `subscriber` received.
  static size_t states_of(const Subscriber& subscriber, const std::string& prefix) {
    size_t count = 0;
    for (const std::string& line : subscriber.lines()) {
      if (line.rfind(prefix, 0) == 0 && line.find("/state ") != std::string::npos) ++count;
    }
    return count;
  }
  TestFolder folder_;
};

TEST_F(PublishServiceTest, ExpiresAfterThreeIntervalsAnswersTheBirthAndSaysOfflineAtTheEnd) {
  MosquittoBroker broker(folder_.path(), {});
  ASSERT_TRUE(broker.start());
  Subscriber live(broker, folder_.path() + "/live");
  ASSERT_TRUE(live.subscribed());
  start(broker, "quillmar");

  sample(1709647620);
  const std::string config_topic = "homeassistant/sensor/quillmar_28A23C210700000C/config ";
  auto configs = [&] {
    std::vector<std::string> found;
    for (const std::string& line : live.lines()) {
      if (line.rfind(config_topic, 0) == 0) found.push_back(line);
    }
    return found;
  };
  ASSERT_TRUE(wait_until([&] { return !configs().empty() && broker.subscriptions() >= 2; })) << live.received();
  // Available while the bus's status and the sensor's own availability
  // both say online.
  EXPECT_NE(configs()[0].find(",\"expire_after\":180,\"availability\":[{\"topic\":\"quillmar/bus/ttyS3/status\"},"
                              "{\"topic\":\"quillmar/28A23C210700000C/availability\"}],\"availability_mode\":\"all\""),
            std::string::npos)
      << configs()[0];

  ASSERT_EQ(std::system((find_program("mosquitto_pub") + " -h 127.0.0.1 -p " + std::to_string(broker.port()) +
                         " -t homeassistant/status -m online")
                            .c_str()),
            0);
  EXPECT_TRUE(wait_until([&] { return configs().size() == 2; })) << live.received();

  sample(1709647680);
  const std::string metrics = read_file(folder_.path() + "/quillmar.prom");
  EXPECT_NE(metrics.find("quillmar_reading_failures_total{bus=\"ttyS3\",rom=\"10C82F9602080083\",cause=\"crc\"} 2\n"),
            std::string::npos)
      << metrics;
  EXPECT_NE(metrics.find("quillmar_sample_duration_seconds{bus=\"ttyS3\"} 0.750\n"), std::string::npos) << metrics;
  EXPECT_EQ(metrics.find("rom=\"28A23C210700000C\",cause="), std::string::npos) << metrics;

  publish::end_run();
  EXPECT_TRUE(wait_until([&] {
    return !live.lines().empty() && live.lines().back() == "quillmar/bus/ttyS3/status offline";
  })) << live.received();
}

// A reload with another prefix: the old bus status says offline, the
// sensors are announced again under the new one, and the run is still a
// service (its configs still expire after three intervals).
TEST_F(PublishServiceTest, SettingsReadAgainPublishAnewAndKeepTheService) {
  MosquittoBroker broker(folder_.path(), {});
  ASSERT_TRUE(broker.start());
  Subscriber live(broker, folder_.path() + "/live");
  ASSERT_TRUE(live.subscribed());
  start(broker, "quillmar");
  sample(1709647620);
  ASSERT_TRUE(wait_until([&] { return states_of(live, "quillmar/") == 1; })) << live.received();

  publish::Settings house;
  house.mqtt_host = "127.0.0.1";
  house.mqtt_port = broker.port();
  house.mqtt_prefix = "house";
  publish::use_settings(house);
  publish::read_again();
  sample(1709647680);
  ASSERT_TRUE(wait_until([&] { return states_of(live, "house/") == 1; })) << live.received();
  publish::end_run();

  Subscriber later(broker, folder_.path() + "/later");
  ASSERT_TRUE(wait_until([&] { return later.lines().size() >= 5; })) << later.received();
  const std::string retained = later.received();
  EXPECT_NE(retained.find("quillmar/bus/ttyS3/status offline\n"), std::string::npos) << retained;
  EXPECT_NE(retained.find("house/bus/ttyS3/status offline\n"), std::string::npos) << retained;
  EXPECT_NE(retained.find("\"state_topic\":\"house/28A23C210700000C/state\","
                          "\"value_template\":\"{{ value_json.celsius }}\",\"expire_after\":180,"),
            std::string::npos)
      << retained;
}

}  // namespace
