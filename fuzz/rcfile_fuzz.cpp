// Any bytes as quillmar.cfg: the reader must stay inside its buffers and the
// list's block, and whatever it accepts must survive a write and a second
// read unchanged.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "quillmar.h"
#include "work_folder.h"

namespace {

struct Settings {
  uint8_t serial_port;
  std::string log_file;
  int16_t fail_time;
  int16_t read_time;
  int16_t convert_all;
  std::string roms;
};

void set_defaults(quillmar::_roms* list) {
  quillmar::serial_port = 0;
  quillmar::log_file[0] = '\0';
  quillmar::fail_time = 5;
  quillmar::read_time = 500;
  quillmar::convert_all = 0;
  list->roms = nullptr;
  list->max = 0;
}

Settings snapshot(const quillmar::_roms& list) {
  Settings s;
  s.serial_port = quillmar::serial_port;
  size_t log_length = strnlen(quillmar::log_file, quillmar::kLogFileSize);
  if (log_length == quillmar::kLogFileSize) abort();  // lost its terminating zero
  s.log_file.assign(quillmar::log_file, log_length);
  s.fail_time = quillmar::fail_time;
  s.read_time = quillmar::read_time;
  s.convert_all = quillmar::convert_all;
  if (list.max < 0) abort();
  if (list.max > 0 && list.roms == nullptr) abort();
  if (list.max > 0) s.roms.assign(reinterpret_cast<const char*>(list.roms), 8 * static_cast<size_t>(list.max));
  return s;
}

void release(quillmar::_roms* list) {
  free(list->roms);
  list->roms = nullptr;
  list->max = 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quillmar::fuzz::enter_work_folder("rcfile");
  FILE* f = fopen("quillmar.cfg", "wb");
  if (!f) abort();
  if (size > 0 && fwrite(data, 1, size, f) != size) abort();
  if (fclose(f) != 0) abort();

  quillmar::_roms list;
  set_defaults(&list);
  quillmar::read_rcfile("quillmar.cfg", &list);
  Settings first = snapshot(list);

  if (quillmar::write_rcfile("quillmar.cfg", &list) != 0) abort();
  release(&list);
  set_defaults(&list);
  quillmar::read_rcfile("quillmar.cfg", &list);
  Settings second = snapshot(list);
  release(&list);

  if (first.serial_port != second.serial_port || first.log_file != second.log_file ||
      first.fail_time != second.fail_time || first.read_time != second.read_time ||
      first.convert_all != second.convert_all ||
      first.roms != second.roms) {
    abort();
  }
  return 0;
}
