/*
 * Carries a configuration file's bytes through reading, comparing, editing and replacing.
 * with_sensors_added works on text in memory only, so its result has to be handed to
 * replace_config to reach the disk. The functions share one remembered state, read_before:
 * note_config_bytes sets it, and config_unchanged_since_read compares a fresh read of the file
 * with it. A note therefore has to come before that check, and again after a write that changes
 * the bytes, or the check fails.
 */
#include "config_edit.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include "files/replace_file.h"
#include "keywords.h"

namespace quillmar {

namespace {

// What the run last read of quillmar.cfg; empty before it has read it.
struct ReadBefore {
  std::string fname;
  bool exists = false;
  std::string bytes;
};
// Holds one file at a time: noting another name replaces it. It is also empty after a read that
// was not whole.
std::optional<ReadBefore> read_before;

// The line without its line end and the carriage returns the reader drops.
std::string text_of(const std::string& line) {
  std::string text;
  for (char ch : line)
    if (ch != '\r' && ch != '\n') text += ch;
  return text;
}

// Lets added lines follow the style of the line given: CRLF gives CRLF, while a bare \n or no line
// end at all gives \n.
std::string line_end_of(const std::string& line) {
  if (line.size() >= 2 && line.compare(line.size() - 2, 2, "\r\n") == 0) return "\r\n";
  return "\n";
}

bool ends_its_line(const std::string& line) { return !line.empty() && line.back() == '\n'; }


// The SENSORS line with its count replaced, everything around the count
// kept: its keyword as written, blanks, what follows the count.
std::string with_count(const std::string& line, int16_t count) {
  const size_t keyword_at = line.find_first_not_of(" \t");
  const size_t keyword_end = line.find_first_of(" \t\r\n", keyword_at);
  // The text stops right behind the keyword: "SENSORS" with 3 becomes "SENSORS 3".
  if (keyword_end == std::string::npos) return line + " " + std::to_string(count);
  const size_t value_at = line.find_first_not_of(" \t", keyword_end);
  // No count before the line end, so it goes directly behind the keyword: "SENSORS\r\n" with 3
  // becomes "SENSORS 3\r\n".
  if (value_at == std::string::npos || line[value_at] == '\r' || line[value_at] == '\n') {
    return line.substr(0, keyword_end) + " " + std::to_string(count) + line.substr(keyword_end);
  }
  size_t value_end = line.find_first_of(" \t\r\n", value_at);
  if (value_end == std::string::npos) value_end = line.size();
  // For "SENSORS  2 old\n" the count spans 9 to 10, so 3 gives "SENSORS  3 old\n".
  return line.substr(0, value_at) + std::to_string(count) + line.substr(value_end);
}

}  // namespace

bool read_config_bytes(const char* fname, std::string* bytes, bool* exists, std::string* why) {
  bytes->clear();
  *exists = false;
  // A pipe would hold the run until someone writes to it.
  struct stat status;
  // A failed stat and a folder both go on to the calls below, whose errno then words the message.
  if (stat(fname, &status) == 0 && !S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode)) {
    *exists = true;
    *why = std::string(fname) + " is not a regular file";
    return false;
  }
  FILE* file = fopen(fname, "rb");
  if (file == nullptr) {
    if (errno == ENOENT) return true;
    *why = std::string(fname) + " cannot be read: " + strerror(errno);
    return false;
  }
  *exists = true;
  char buffer[4096];
  size_t got;
  while ((got = fread(buffer, 1, sizeof buffer, file)) > 0) bytes->append(buffer, got);
  const bool whole = ferror(file) == 0;
  // Saved before fclose, which may set errno itself.
  const int error = errno;
  fclose(file);
  if (!whole) *why = std::string(fname) + " cannot be read whole: " + strerror(error);
  return whole;
}

// "a\nb" gives "a\n" and "b"; empty bytes give no lines. Joined again, the lines equal the input,
// which with_sensors_added relies on.
std::vector<std::string> config_lines(const std::string& bytes) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < bytes.size()) {
    const size_t end = bytes.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(bytes.substr(start));
      break;
    }
    lines.push_back(bytes.substr(start, end + 1 - start));
    start = end + 1;
  }
  return lines;
}

// What the reader takes the line for, of the sensor list (keywords.h).
ListLine list_line(const std::string& line) {
  const std::string text = text_of(line);
  if (text.empty() || line[0] == '#') return ListLine::kNone;
  const size_t at = text.find_first_not_of(" \t");
  if (at == std::string::npos) return ListLine::kNone;
  // Only the first word decides. With no blank behind it, the length computed from npos is larger
  // than the text, and substr stops at its end.
  return list_line_of(text.substr(at, text.find_first_of(" \t", at) - at));
}

std::string with_sensors_added(const std::string& bytes, const _roms* rom_list, int16_t first_new) {
  std::vector<std::string> lines = config_lines(bytes);
  // lines.size() stands for "none found"; a later match overwrites an earlier one.
  size_t count_line = lines.size();
  for (size_t i = 0; i < lines.size(); ++i)
    if (list_line(lines[i]) == ListLine::kCount) count_line = i;
  if (count_line == lines.size()) {
    // No list in the file yet: the whole list goes at its end.
    std::string text = bytes;
    // Without this the SENSORS line would be glued to an unfinished last line.
    if (!text.empty() && text.back() != '\n') text += '\n';
    text += list_count_line(rom_list->max) + "\n";
    for (int16_t sensor = 0; sensor < rom_list->max; ++sensor) text += rom_line(rom_list, sensor) + "\n";
    return text;
  }
  const std::string line_end = line_end_of(lines[count_line]);
  lines[count_line] = with_count(lines[count_line], rom_list->max);
  // With no ROM line behind the count, the new ones directly follow the count line.
  size_t after = count_line;
  for (size_t i = count_line + 1; i < lines.size(); ++i)
    if (list_line(lines[i]) == ListLine::kRom) after = i;
  // The line before the insertion may be the file's last, without a line end; the first added ROM
  // line would then run on from it.
  if (!ends_its_line(lines[after])) lines[after] += line_end;
  std::string added;
  // Sensors count from 0: with first_new 2 and max 4, sensors 2 and 3 get a line each.
  for (int16_t sensor = first_new; sensor < rom_list->max; ++sensor) added += rom_line(rom_list, sensor) + line_end;
  lines.insert(lines.begin() + static_cast<long>(after) + 1, added);
  std::string text;
  for (const std::string& line : lines) text += line;
  return text;
}

bool replace_config(const char* fname, const std::string& bytes, std::string* why) {
  files::Replacement write;
  if (!files::start_replacement(fname, &write)) {
    files::abandon_replacement(&write);
    *why = write.why;
    return false;
  }
  const bool written = fwrite(bytes.data(), 1, bytes.size(), write.file) == bytes.size();
  // A short write is passed on as false instead of returning early, so the replacement is ended in
  // either case.
  if (!files::finish_replacement(&write, written)) {
    *why = write.why;
    return false;
  }
  return true;
}

void note_config_bytes(const char* fname, const std::string& bytes, bool exists, bool whole) {
  // An older note is dropped too, so stale bytes cannot pass for the last read.
  if (!whole) {
    read_before.reset();
    return;
  }
  read_before = ReadBefore{fname, exists, bytes};
}

bool config_unchanged_since_read(const char* fname, std::string* bytes, std::string* why) {
  bool exists = false;
  if (!read_config_bytes(fname, bytes, &exists, why)) return false;
  // Names are compared as text: "./quillmar.cfg" does not match a note for "quillmar.cfg".
  if (!read_before || read_before->fname != fname) {
    *why = std::string(fname) + " could not be read whole when the run read it";
    return false;
  }
  // Existence is compared on its own because a missing file and an empty one both give no bytes.
  if (exists != read_before->exists || *bytes != read_before->bytes) {
    *why = std::string(fname) + " has changed since the run read it (SIGHUP reads it again)";
    return false;
  }
  return true;
}

void forget_config_read() { read_before.reset(); }

}  // namespace quillmar
