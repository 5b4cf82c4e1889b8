#include <strings.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "net/listen_address.h"
#include "publish/metrics_server.h"
#include "publish/publish.h"

namespace quillmar::publish {

Settings settings;

void reset_settings() { settings = Settings(); }

namespace {

// As between the tokens of every other line of the file.
const char kSeparators[] = " \t\n";

const char* next_token(char** save) { return strtok_r(nullptr, kSeparators, save); }

// As every line added to the file: the whole token is the keyword, in any
// case; only the file's first six keywords are known by their first letters.
bool is_keyword(const char* token, const char* keyword) { return strcasecmp(token, keyword) == 0; }

// A whole number from `low` to `high` and nothing else: a cut-off or
// out-of-range value would send the readings somewhere else, or expire them
// at another time than the one written.
bool read_whole_number(const char* token, long low, long high, long* number) {
  if (token == nullptr) return false;
  char* end = nullptr;
  errno = 0;
  const long value = strtol(token, &end, 10);
  if (end == token || *end != '\0' || errno != 0 || value < low || value > high) return false;
  *number = value;
  return true;
}

// Why the broker would refuse every topic under `prefix`, in the words of a
// message; empty when it takes them. Topics are made by appending levels to
// the prefix, so a wildcard, an empty level or a topic of the broker's own
// ($SYS/...) would have the broker drop every state, while Home Assistant
// lists sensors that never get a value.
std::string prefix_refusal(const std::string& prefix) {
  if (prefix.find_first_of("+#") != std::string::npos) return "holds a wildcard (+ or #)";
  if (prefix[0] == '$') return "begins with $, which marks the broker's own topics";
  if (prefix.front() == '/' || prefix.back() == '/' || prefix.find("//") != std::string::npos) {
    return "has an empty level";
  }
  return "";
}

constexpr size_t kShownPrefix = 200;

// A prefix token that the broker takes, or false with `why` saying
// otherwise (a missing token is a line that is not understood).
bool read_prefix(const char* keyword, const char* token, std::string* prefix, std::string* why) {
  if (token == nullptr) return false;
  const std::string refusal = prefix_refusal(token);
  if (!refusal.empty()) {
    if (why != nullptr) {
      // A prefix as long as a line may be is shown by its start.
      const std::string shown = strlen(token) > kShownPrefix ? std::string(token, kShownPrefix) + "..." : token;
      *why = std::string("has a topic prefix for ") + keyword + " that the broker will not take: \"" + shown +
             "\" " + refusal + "; nothing is published";
    }
    return false;
  }
  *prefix = token;
  return true;
}

}  // namespace

bool read_setting(const char* keyword, char** save, std::string* why) {
  if (is_keyword(keyword, "MQTT_AUTH")) {
    const char* user = next_token(save);
    const char* password_file = next_token(save);
    if (user == nullptr || password_file == nullptr) return false;
    settings.mqtt_user = user;
    settings.mqtt_password_file = password_file;
    return true;
  }
  if (is_keyword(keyword, "MQTT_TLS")) {
    const char* ca_file = next_token(save);
    if (ca_file == nullptr) return false;
    settings.mqtt_ca_file = ca_file;
    return true;
  }
  if (is_keyword(keyword, "MQTT_EXPIRE")) {
    long seconds = 0;
    if (!read_whole_number(next_token(save), 1, INT_MAX, &seconds)) return false;
    settings.mqtt_expire_seconds = static_cast<int>(seconds);
    return true;
  }
  if (is_keyword(keyword, "MQTT_DISCOVERY")) {
    std::string prefix;
    if (!read_prefix("MQTT_DISCOVERY", next_token(save), &prefix, why)) return false;
    settings.discovery_prefix = prefix;
    return true;
  }
  if (is_keyword(keyword, "MQTT")) {
    const char* host = next_token(save);
    long port = 0;
    if (host == nullptr || !read_whole_number(next_token(save), 1, 65535, &port)) return false;
    std::string prefix;
    if (!read_prefix("MQTT", next_token(save), &prefix, why)) return false;
    settings.mqtt_host = host;
    settings.mqtt_port = static_cast<int>(port);
    settings.mqtt_prefix = prefix;
    return true;
  }
  if (is_keyword(keyword, "METRICS_LISTEN")) {
    const char* value = next_token(save);
    if (value == nullptr || next_token(save) != nullptr) return false;
    net::ListenAddress address;
    std::string wrong;
    if (!net::parse_listen_address(value, kDefaultMetricsPort, &address, &wrong)) {
      if (why != nullptr) *why = "METRICS_LISTEN " + std::string(value) + ": " + wrong;
      return false;
    }
    settings.metrics_listen = net::listen_text(address);
    return true;
  }
  if (is_keyword(keyword, "METRICS")) {
    const char* path = next_token(save);
    if (path == nullptr) return false;
    settings.metrics_path = path;
    return true;
  }
  return false;
}

bool write_settings(FILE* file) {
  bool ok = true;
  if (!settings.mqtt_host.empty()) {
    ok = ok && fprintf(file, "MQTT %s %d %s\n", settings.mqtt_host.c_str(), settings.mqtt_port,
                       settings.mqtt_prefix.c_str()) >= 0;
  }
  if (!settings.mqtt_user.empty()) {
    ok = ok && fprintf(file, "MQTT_AUTH %s %s\n", settings.mqtt_user.c_str(), settings.mqtt_password_file.c_str()) >= 0;
  }
  if (!settings.mqtt_ca_file.empty()) ok = ok && fprintf(file, "MQTT_TLS %s\n", settings.mqtt_ca_file.c_str()) >= 0;
  if (settings.mqtt_expire_seconds > 0) {
    ok = ok && fprintf(file, "MQTT_EXPIRE %d\n", settings.mqtt_expire_seconds) >= 0;
  }
  if (!settings.discovery_prefix.empty()) {
    ok = ok && fprintf(file, "MQTT_DISCOVERY %s\n", settings.discovery_prefix.c_str()) >= 0;
  }
  if (!settings.metrics_path.empty()) ok = ok && fprintf(file, "METRICS %s\n", settings.metrics_path.c_str()) >= 0;
  if (!settings.metrics_listen.empty()) {
    ok = ok && fprintf(file, "METRICS_LISTEN %s\n", settings.metrics_listen.c_str()) >= 0;
  }
  return ok;
}

}  // namespace quillmar::publish
