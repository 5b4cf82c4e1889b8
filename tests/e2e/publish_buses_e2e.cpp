// Runs on two buses that publish under one prefix, and a broker named
// localhost where the resolver gives ::1 first: each bus keeps its own
// status and series, Home Assistant gets every field of each sensor, and the
// name is tried at each of its addresses.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "support/network_servers.h"
#include "support/rom_codes.h"

namespace {

using namespace quillmar::test;
using E2eRun = quillmar::test::Run;

const char kRetryText[] = "; the readings go on, publishing is tried again at the next sample\n";

const Rom kAtticDs18b20 = sensor_rom(0x28, 0xA2);
const Rom kAtticDs1825 = sensor_rom(0x3B, 0x7E);
const Rom kAtticMax31850 = sensor_rom(0x3B, 0x12);


// One sample of every sensor of `bus_file` (copied into the run's folder
// under `bus_name`), with `settings` before the sensor list.
E2eRun run_bus(const std::string& bus_name, const std::string& bus_text, const std::string& settings,
               const std::string& sensors, const Invocation& wrapper = {}) {
  Invocation call = wrapper;
  call.args.insert(call.args.end(), {"-s1", "-a"});
  call.env = {{"QUILLMAR_COM1", "sim:" + bus_name}};
  return run(call, {{bus_name, bus_text}, {"quillmar.cfg", "TTY 1\n" + settings + sensors}});
}

// The value of "key": in a discovery config, up to the next comma or brace.
std::string field(const std::string& json, const std::string& key) {
  const size_t at = json.find("\"" + key + "\":");
  if (at == std::string::npos) return "";
  const size_t begin = at + key.size() + 3;
  return json.substr(begin, json.find_first_of(",}", begin) - begin);
}

class PublishBusesEndToEnd : public testing::Test {
 protected:
  void SetUp() override {
    QUILLMAR_NEEDS(QUILLMAR_HAVE_MQTT, "built without libmosquitto-dev");
    QUILLMAR_NEEDS(!MosquittoBroker::program().empty() && !find_program("mosquitto_sub").empty(),
                   "mosquitto not installed (apt-get install mosquitto mosquitto-clients)");
  }
  std::string path(const std::string& name) const { return servers_.path() + "/" + name; }
  Folder servers_;
};

// Two one-shot runs, the demo bus and an attic bus, one prefix: each bus's
// status stays online on its own topic, each sensor's config names its own
// bus's status, expires as MQTT_EXPIRE says, lies under MQTT_DISCOVERY's
// prefix, and names its product, family and serial number. The two metrics
// files in one collector folder give each series once.
TEST_F(PublishBusesEndToEnd, TwoBusesOnOnePrefixKeepTheirOwnStatusAndSeries) {
  QUILLMAR_NEEDS(!NodeExporter::program().empty(),
                 "prometheus-node-exporter not installed (apt-get install prometheus-node-exporter)");
  MosquittoBroker broker(servers_.path(), {});
  ASSERT_TRUE(broker.start());
  Folder textfiles;
  const std::string mqtt = "MQTT 127.0.0.1 " + std::to_string(broker.port()) + " quillmar\nMQTT_EXPIRE 180\n" +
                           "MQTT_DISCOVERY ha-test\n";
  const E2eRun demo = run_bus("demo.bus", read_file(source_path("examples/demo.bus")),
                              mqtt + "METRICS " + textfiles.path() + "/demo.prom\n",
                              "SENSORS 1\nROM 0 16 90 60 33 7 0 0 58 \n");
  const std::string attic_bus = std::string("start 2024-03-05 14:07:00\n") + device_line(kAtticDs18b20) +
                                "temperature 18.5\n" + device_line(kAtticDs1825) + "temperature 19.25\n" +
                                device_line(kAtticMax31850, "MAX31850") + "temperature 230.5\n";
  const E2eRun attic = run_bus("attic.bus", attic_bus,
                               "FAMILIES 16 40 34 59 66\n" + mqtt + "METRICS " + textfiles.path() + "/attic.prom\n",
                               sensor_lines({kAtticDs18b20, kAtticDs1825, kAtticMax31850}));
  for (const E2eRun* one : {&demo, &attic}) {
    EXPECT_EQ(one->status, 0);
    EXPECT_EQ(one->err, "");
  }

  Subscriber later(broker, path("later"));
  // Four configs, four states, two statuses.
  ASSERT_TRUE(wait_until([&] { return later.lines().size() >= 10; })) << later.received();
  std::vector<std::string> retained = later.lines();
  std::sort(retained.begin(), retained.end());
  ASSERT_EQ(retained.size(), 10u) << later.received();
  EXPECT_EQ(retained[8], "quillmar/bus/attic.bus/status online");
  EXPECT_EQ(retained[9], "quillmar/bus/demo.bus/status online");

  struct Expected {
    std::string rom, bus, model, family;
  };
  const std::vector<Expected> sensors = {
      {"105A3C210700003A", "demo.bus", "DS1820", "10"},
      {hex(kAtticDs18b20), "attic.bus", "DS18B20", "28"},
      {hex(kAtticDs1825), "attic.bus", "DS1825", "3B"},
      {hex(kAtticMax31850), "attic.bus", "MAX31850", "3B"},
  };
  for (const Expected& sensor : sensors) {
    const std::string topic = "ha-test/sensor/quillmar_" + sensor.rom + "/config ";
    const auto config = std::find_if(retained.begin(), retained.end(),
                                     [&](const std::string& line) { return line.rfind(topic, 0) == 0; });
    ASSERT_NE(config, retained.end()) << sensor.rom << " has no config in:\n" << later.received();
    EXPECT_EQ(field(*config, "availability_topic"), "\"quillmar/bus/" + sensor.bus + "/status\"") << *config;
    EXPECT_EQ(field(*config, "expire_after"), "180") << *config;
    EXPECT_EQ(field(*config, "model"), "\"" + sensor.model + "\"") << *config;
    EXPECT_EQ(field(*config, "model_id"), "\"" + sensor.family + "\"") << *config;
    EXPECT_EQ(field(*config, "serial_number"), "\"" + sensor.rom + "\"") << *config;
    EXPECT_EQ(field(*config, "manufacturer"), "\"Maxim Integrated\"") << *config;
    EXPECT_NE(config->find("\"origin\":{\"name\":\"Quillmar\",\"sw_version\":\"1.1\""), std::string::npos) << *config;
  }

  NodeExporter exporter(textfiles.path(), path("exporter.log"));
  ASSERT_TRUE(exporter.ready());
  const std::string metrics = exporter.metrics();
  for (const std::string& line : std::vector<std::string>{
           "quillmar_last_sample_timestamp_seconds{bus=\"attic.bus\"} ",
           "quillmar_last_sample_timestamp_seconds{bus=\"demo.bus\"} ",
           "quillmar_temperature_celsius{bus=\"attic.bus\",rom=\"" + hex(kAtticMax31850) + "\"} 230.5\n",
           "quillmar_temperature_celsius{bus=\"demo.bus\",rom=\"105A3C210700003A\"} 21.19\n",
           "node_textfile_scrape_error 0\n",
       }) {
    EXPECT_NE(metrics.find(line), std::string::npos) << line << " not in:\n" << metrics;
  }
}

struct LocalhostCase {
  const char* name;
  bool broker_running;
  const char* err;  // PORT for the port
};

// Debian's own /etc/hosts names localhost ::1 first; the broker listens on
// 127.0.0.1 alone. The run gets through at the second address, and where
// none takes it says so in one line for the whole name.
const std::vector<LocalhostCase> kLocalhost = {
    {"BrokerOnTheSecondAddress", true, ""},
    {"NoBrokerAtAnyAddress", false, "quillmar: MQTT broker localhost:PORT: Connection refused (tried ::1, 127.0.0.1)"},
};

void PrintTo(const LocalhostCase& c, std::ostream* os) { *os << c.name; }

class PublishLocalhost : public PublishBusesEndToEnd, public testing::WithParamInterface<LocalhostCase> {};

TEST_P(PublishLocalhost, EveryAddressOfTheNameIsTried) {
  const LocalhostCase& c = GetParam();
  write_file(path("hosts"), "::1 localhost\n127.0.0.1 localhost\n", 0644);
  const std::vector<std::string> wrapped = with_hosts_file(path("hosts"), {QUILLMAR_BINARY});
  QUILLMAR_NEEDS(!wrapped.empty(), "no mount namespace of its own for a private /etc/hosts (unshare --mount)");
  MosquittoBroker broker(servers_.path(), {});
  std::unique_ptr<Subscriber> subscriber;
  if (c.broker_running) {
    ASSERT_TRUE(broker.start());
    subscriber = std::make_unique<Subscriber>(broker, path("received"));
    ASSERT_TRUE(subscriber->subscribed());
  }
  Invocation wrapper;
  wrapper.program = wrapped[0];
  wrapper.argv0 = wrapped[0];
  wrapper.args.assign(wrapped.begin() + 1, wrapped.end());
  const E2eRun published = run_bus("demo.bus", read_file(source_path("examples/demo.bus")),
                                   "MQTT localhost " + std::to_string(broker.port()) + " quillmar\n",
                                   "SENSORS 1\nROM 0 16 90 60 33 7 0 0 58 \n", wrapper);
  EXPECT_EQ(published.status, 0);
  std::string err = c.err;
  if (!err.empty()) err.replace(err.find("PORT"), 4, std::to_string(broker.port()) + "");
  EXPECT_EQ(published.err, err.empty() ? "" : err + kRetryText);
  if (subscriber) {
    EXPECT_TRUE(wait_until([&] {
      return subscriber->received().find("quillmar/105A3C210700003A/state {") != std::string::npos;
    })) << subscriber->received();
  }
}

INSTANTIATE_TEST_SUITE_P(Resolver, PublishLocalhost, testing::ValuesIn(kLocalhost),
                         [](const testing::TestParamInfo<LocalhostCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
