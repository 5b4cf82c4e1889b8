// What publishing's settings are and which topic prefixes a broker takes;
// the lines of quillmar.cfg that give them are read by the main module.
#include <tuple>

#include "publish/publish.h"

namespace quillmar::publish {

namespace {

auto fields(const Settings& s) {
  return std::tie(s.mqtt_host, s.mqtt_port, s.mqtt_prefix, s.mqtt_user, s.mqtt_password_file, s.mqtt_ca_file,
                  s.mqtt_plaintext, s.mqtt_expire_seconds, s.discovery_prefix, s.metrics_path, s.metrics_listen);
}

}  // namespace

bool operator==(const Settings& a, const Settings& b) { return fields(a) == fields(b); }

// Topics are made by appending levels to the prefix, so a wildcard, an
// empty level or a topic of the broker's own ($SYS/...) would have the
// broker drop every state, while Home Assistant lists sensors that never
// get a value.
std::string prefix_refusal(const std::string& prefix) {
  if (prefix.find_first_of("+#") != std::string::npos) return "holds a wildcard (+ or #)";
  if (prefix[0] == '$') return "begins with $, which marks the broker's own topics";
  if (prefix.front() == '/' || prefix.back() == '/' || prefix.find("//") != std::string::npos) {
    return "has an empty level";
  }
  return "";
}

}  // namespace quillmar::publish
