// The settings of a run, and the one way that the command line and
// quillmar.cfg read a number.
#include "settings.h"

#include "publish/publish.h"
#include "quillmar.h"
#include "service.h"

namespace quillmar {

uint8_t serial_port = kDefaultSerialPort;
char log_file[kLogFileSize] = "";
int16_t fail_time = kDefaultFailTime;
int16_t read_time = kDefaultReadTime;
// Set at the program's start alone, not by reset_settings: kept on purpose (docs/ARCHITECTURE.md).
int16_t log_format = kDefaultLogFormat;
int32_t elapsed_time = 0;
uint8_t families[kMaxFamilies] = {kDefaultFamily};
int16_t family_count = 1;
int16_t convert_all = kDefaultConvertAll;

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

bool default_families() { return family_count == 1 && families[0] == kDefaultFamily; }

void reset_settings() {
  serial_port = kDefaultSerialPort;
  log_file[0] = '\0';
  fail_time = kDefaultFailTime;
  read_time = kDefaultReadTime;
  families[0] = kDefaultFamily;
  family_count = 1;
  convert_all = kDefaultConvertAll;
  service = kDefaultService;
  // quillmar.cfg holds them too, and the reader sets only what it finds.
  publish::reset_settings();
}

}  // namespace quillmar
