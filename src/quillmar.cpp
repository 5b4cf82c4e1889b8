#include "quillmar.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ds1820.h"
#include "getopt.h"
#include "onewire.h"
#include "pc/pc.h"

namespace quillmar {

// ---------------------------------------------------------------------------
// Settings

uint8_t serial_port = 0;
char log_file[kLogFileSize] = "";
int16_t fail_time = 5;
int16_t read_time = 500;
int16_t log_format = 1;
int32_t elapsed_time = 0;

// ---------------------------------------------------------------------------
// Start-up and usage

void usage() {}

int16_t quillmar_main(int argc, char** argv) {
  (void)argc;
  (void)argv;
  return -1;
}

// ---------------------------------------------------------------------------
// Configuration file

int16_t read_rcfile(const char* fname, _roms* rom_list) {
  (void)fname;
  (void)rom_list;
  return -1;
}

int16_t write_rcfile(const char* fname, const _roms* rom_list) {
  (void)fname;
  (void)rom_list;
  return -1;
}

// ---------------------------------------------------------------------------
// Readings and reports

int16_t read_temp(int16_t fd, _roms* rom_list, int16_t sensor, int16_t opts) {
  (void)fd;
  (void)rom_list;
  (void)sensor;
  (void)opts;
  return -1;
}

int16_t read_all(int16_t fd, _roms* rom_list, int16_t opts) {
  (void)fd;
  (void)rom_list;
  (void)opts;
  return 0;
}

float do_temp(const uint8_t* scratch) {
  (void)scratch;
  return 0.0f;
}

long double c2f(float temp) { return temp; }

int16_t log_line(const char* buf) {
  (void)buf;
  return -1;
}

// ---------------------------------------------------------------------------
// Run sequence

}  // namespace quillmar
