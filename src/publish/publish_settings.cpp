// What publishing's settings are and which topic prefixes a broker takes;
// the lines of quillmar.cfg that give them are read by the main module.
#include <cstdint>
#include <cstdio>
#include <tuple>

#include "publish/publish.h"
#include "utf8.h"

namespace quillmar::publish {

namespace {

auto fields(const Settings& s) {
  return std::tie(s.mqtt_host, s.mqtt_port, s.mqtt_prefix, s.mqtt_user, s.mqtt_password_file, s.mqtt_ca_file,
                  s.mqtt_plaintext, s.mqtt_expire_seconds, s.discovery_prefix, s.metrics_path, s.metrics_listen);
}

}  // namespace

bool operator==(const Settings& a, const Settings& b) { return fields(a) == fields(b); }

namespace {

std::string hex_byte(unsigned char byte) {
  char text[8];
  snprintf(text, sizeof text, "0x%02X", byte);
  return text;
}

std::string code_point_name(uint32_t code) {
  char text[16];
  snprintf(text, sizeof text, "U+%04X", static_cast<unsigned>(code));
  return text;
}

// Why `text` is no topic text, as MQTT has it (UTF-8, without control
// characters or noncharacters, which a broker and the client library refuse);
// empty when it is one.
std::string topic_text_refusal(const std::string& text) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char* end = p + text.size();
  while (p < end) {
    const utf8::Character character = utf8::character_at(p, end);
    if (character.length == 0) {
      return "is not UTF-8 (the byte " + hex_byte(character.bad) + (character.cut_short ? " ends it too soon)" : ")");
    }
    const uint32_t code = character.code;
    if (utf8::is_control(code)) return "holds a control character (" + code_point_name(code) + ")";
    if ((code >= 0xFDD0 && code <= 0xFDEF) || (code & 0xFFFE) == 0xFFFE) {
      return "holds a noncharacter (" + code_point_name(code) + ")";
    }
    p += character.length;
  }
  return "";
}

}  // namespace

// Topics are made by appending levels to the prefix, so a wildcard, an
// empty level or a topic of the broker's own ($SYS/...) would have the
// broker drop every state, while Home Assistant lists sensors that never
// get a value; bytes that are no topic text are refused by the broker and
// the client library alike, and nothing would go out at all.
std::string prefix_refusal(const std::string& prefix) {
  const std::string text = topic_text_refusal(prefix);
  if (!text.empty()) return text;
  if (prefix.find_first_of("+#") != std::string::npos) return "holds a wildcard (+ or #)";
  if (prefix[0] == '$') return "begins with $, which marks the broker's own topics";
  if (prefix.front() == '/' || prefix.back() == '/' || prefix.find("//") != std::string::npos) {
    return "has an empty level";
  }
  return "";
}

}  // namespace quillmar::publish
