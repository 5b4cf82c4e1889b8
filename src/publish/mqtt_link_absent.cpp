// The MQTT link of a build without the client library or the JSON library:
// it says so once and publishes nothing, so that a quillmar.cfg made for
// another machine still runs here.
#include <cstdio>

#include "keyword_names.h"
#include "publish/messages.h"
#include "publish/mqtt_link.h"

namespace quillmar::publish {

// Nothing is published, so no config is made.
std::string discovery_payload(const Discovery&) { return ""; }

struct MqttLink::Shared {};

MqttLink::MqttLink(const MqttTarget& target) {
  fprintf(stderr,
          "quillmar: %s %s:%d: this quillmar was built without libmosquitto-dev or nlohmann-json3-dev; nothing is "
          "published\n",
          keyword::kMqtt, target.host.c_str(), target.port);
}
MqttLink::~MqttLink() = default;
void MqttLink::put(const std::string&, const std::string&) {}
void MqttLink::announce(const std::string&, const std::string&) {}
void MqttLink::withdraw(const std::string&) {}
void MqttLink::wake() {}
void MqttLink::finish(std::chrono::milliseconds) {}
size_t MqttLink::waiting() const { return 0; }

}  // namespace quillmar::publish
