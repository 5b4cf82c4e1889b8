// quillmar.cfg as lines of text: read whole from the disk, changed line by
// line and written back with every line that is not changed kept byte for
// byte (comments, blank lines, lines of other settings, lines that cannot
// be read). A service that finds a new sensor adds it this way, so that no
// line the user wrote is ever lost or rewritten from the program's memory.
#ifndef QUILLMAR_QUILLMAR_CONFIG_EDIT_H
#define QUILLMAR_QUILLMAR_CONFIG_EDIT_H

#include <cstdint>
#include <string>
#include <vector>

#include "sensor_list.h"

namespace quillmar {

// The whole file as the disk holds it. False, with `why` saying so, where
// it cannot be read whole; a missing file reads as empty, with `exists`
// false.
bool read_config_bytes(const char* fname, std::string* bytes, bool* exists, std::string* why);

// The lines of `bytes`, each with its line end; a last line without one
// stays without.
std::vector<std::string> config_lines(const std::string& bytes);

// `bytes` with the sensors from `first_new` on of `rom_list` added: the
// last SENSORS line counts the whole list, and a ROM line per new sensor
// follows the last ROM line behind it (a file without a SENSORS line gets
// both at its end). Every other line stays as it was.
std::string with_sensors_added(const std::string& bytes, const _roms* rom_list, int16_t first_new);

// `bytes` replace the file whole (files/replace_file.h). False with `why`.
bool replace_config(const char* fname, const std::string& bytes, std::string* why);

// What the run last read of the file, or wrote to it: a later change of
// the file behind the run's back is then seen. The reader (rcfile.cpp)
// hands over the bytes it read, and the writers what they wrote, so that
// the file is read once; `whole` false where it could not be read whole
// (then nothing is added to it), `exists` false where there was none.
void note_config_bytes(const char* fname, const std::string& bytes, bool exists, bool whole);
// Whether the file still holds what the run last read; `why` says what
// differs or why it cannot be told.
bool config_unchanged_since_read(const char* fname, std::string* bytes, std::string* why);
void forget_config_read();

}  // namespace quillmar

#endif
