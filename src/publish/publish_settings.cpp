#include <strings.h>

#include <cstdlib>
#include <cstring>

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

// A port number and nothing else: a cut-off or out-of-range port would
// send the readings somewhere else.
bool read_port(const char* token, int* port) {
  if (token == nullptr) return false;
  char* end = nullptr;
  const long value = strtol(token, &end, 10);
  if (end == token || *end != '\0' || value < 1 || value > 65535) return false;
  *port = static_cast<int>(value);
  return true;
}

// Topics are made by appending to the prefix, so a wildcard in it would make
// every topic invalid for a publisher.
bool valid_prefix(const char* token) {
  return token != nullptr && strpbrk(token, "+#") == nullptr && token[strlen(token) - 1] != '/';
}

}  // namespace

bool read_setting(const char* keyword, char** save) {
  // The longer keywords first: "MQTT" begins both of the others.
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
  if (is_keyword(keyword, "MQTT")) {
    const char* host = next_token(save);
    int port = 0;
    if (host == nullptr || !read_port(next_token(save), &port)) return false;
    const char* prefix = next_token(save);
    if (!valid_prefix(prefix)) return false;
    settings.mqtt_host = host;
    settings.mqtt_port = port;
    settings.mqtt_prefix = prefix;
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
  if (!settings.metrics_path.empty()) ok = ok && fprintf(file, "METRICS %s\n", settings.metrics_path.c_str()) >= 0;
  return ok;
}

}  // namespace quillmar::publish
