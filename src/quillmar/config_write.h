// Writing quillmar.cfg so that a failure half-way leaves the old file.
#ifndef QUILLMAR_QUILLMAR_CONFIG_WRITE_H
#define QUILLMAR_QUILLMAR_CONFIG_WRITE_H

#include <cstdio>
#include <string>

namespace quillmar {

// Where a new quillmar.cfg goes and how. A regular file (or none yet) is
// replaced whole: the contents go to a temporary file beside it, renamed over
// it once every byte is on the disk, so a full disk or a crash half-way
// leaves the old file as it was. Anything else that the name leads to (a
// device, a pipe) is written in place, as opening it for writing would; a
// rename would put a regular file where the device was.
struct ConfigWrite {
  std::string target;     // the file that ends up with the contents
  std::string temp_name;  // empty when written in place, and once renamed or removed
  int folder = -1;        // the target's folder
  int lock = -1;          // holds the temporary file's lock until it is renamed or removed
  FILE* file = nullptr;
  std::string why;        // what went wrong, for the message
};

// Opens what the new contents are written to; false with `why` set.
bool start_config_write(const char* fname, ConfigWrite* write);

// Puts the written contents in place; false with `why` set. Everything of
// the write is released either way, and a temporary file never stays.
bool finish_config_write(ConfigWrite* write, bool written);

// Lets go of everything a write that is given up holds; a temporary file
// never stays.
void abandon_config_write(ConfigWrite* write);

}  // namespace quillmar

#endif
