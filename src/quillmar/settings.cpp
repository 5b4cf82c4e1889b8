// The settings of a run, and the one way that the command line and
// quillmar.cfg read a number. keywords.cpp puts them back at their defaults.
#include "settings.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "quillmar.h"

namespace quillmar {

uint8_t serial_port = kDefaultSerialPort;
char log_file[kLogFileSize] = "";
int16_t fail_time = kDefaultFailTime;
int16_t read_time = kDefaultReadTime;
// Set at the program's start alone, not by reset_settings: kept on purpose (docs/ARCHITECTURE.md).
int16_t log_format = kDefaultLogFormat;
int32_t elapsed_time = 0;
Settings settings;

int32_t to_number(const char* text) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = (*p++ == '-');
  uint32_t value = 0;
  for (; *p >= '0' && *p <= '9'; ++p) value = value * 10u + (*p - '0');
  if (negative) value = 0u - value;
  return static_cast<int32_t>(value);
}

int16_t low16(int32_t value) { return static_cast<int16_t>(static_cast<uint16_t>(value)); }
uint8_t low8(int32_t value) { return static_cast<uint8_t>(value); }

std::string shown_text(const std::string& bytes) {
  std::string text;
  for (const char ch : bytes) {
    const unsigned char byte = static_cast<unsigned char>(ch);
    if (ch == '\n') {
      text += "\\n";
    } else if (ch == '\r') {
      text += "\\r";
    } else if (ch == '\t') {
      text += "\\t";
    } else if (byte < 0x20 || byte == 0x7F) {
      char escape[8];
      snprintf(escape, sizeof escape, "\\x%02X", byte);
      text += escape;
    } else {
      text += ch;
    }
  }
  return text;
}

namespace {

// True when `text` is wholly a decimal number, an optional sign and then
// digits after white space, with `value` set to it (held up to far beyond any setting).
bool whole_number(const char* text, int64_t* value) {
  const char* p = text;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;  // as to_number skips them
  bool negative = false;
  if (*p == '+' || *p == '-') negative = (*p++ == '-');
  if (*p < '0' || *p > '9') return false;
  int64_t magnitude = 0;
  for (; *p >= '0' && *p <= '9'; ++p) magnitude = std::min<int64_t>(magnitude * 10 + (*p - '0'), INT64_C(1) << 40);
  if (*p != '\0') return false;
  *value = negative ? -magnitude : magnitude;
  return true;
}

// The user who gives a number learns when the program reads another one:
// 65536 samples would be none, a delay of 40000 s no wait.
void say_taken(const char* text, const std::string& what, int32_t taken, int bits) {
  int64_t number = 0;
  if (!whole_number(text, &number)) {
    fprintf(stderr, "quillmar: %s \"%s\" is taken as %d\n", what.c_str(), shown_text(text).c_str(), taken);
  } else if (number != taken) {
    fprintf(stderr, "quillmar: %s %s is taken as %d: only its low %d bits are kept\n", what.c_str(), text, taken,
            bits);
  }
}

}  // namespace

int16_t taken16(const char* text, const std::string& what) {
  const int16_t taken = low16(to_number(text));
  say_taken(text, what, taken, 16);
  return taken;
}

uint8_t taken8(const char* text, const std::string& what) {
  const uint8_t taken = low8(to_number(text));
  say_taken(text, what, taken, 8);
  return taken;
}

void keep_every_family_unless_named() {
  if (settings.families_named) return;
  for (int i = 0; i < kMaxFamilies; ++i) settings.families[i] = kFamilies[i].code;
  settings.family_count = kMaxFamilies;
}

}  // namespace quillmar
