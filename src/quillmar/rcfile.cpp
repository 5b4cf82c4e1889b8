// quillmar.cfg: the reader and the writer of the settings and the sensor
// list. They walk the file's lines; each line's keyword, found in the table
// of keywords.cpp, reads and writes its own values.

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "files/replace_file.h"
#include "keywords.h"
#include "quillmar.h"
#include "settings.h"

namespace quillmar {

namespace {

// Text of a file in a message, its control characters made visible.
std::string shown(const std::string& bytes) { return shown_text(bytes); }

// What a run that reads quillmar.cfg finds as its log path, once `path` is
// stored: the writer stops at what would end the line or the file, and the
// reader takes the first word of what is left.
std::string log_path_read_back(const char* path) {
  const std::string stored(path, strcspn(path, kPathEnds));
  const size_t start = stored.find_first_not_of(" \t");
  if (start == std::string::npos) return "";
  const size_t end = stored.find_first_of(" \t", start);
  return stored.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// The readings of later runs would go to another file than the user named,
// or to none: said where the path is stored, so that it is not found out
// from a log that stops.
void warn_if_log_path_cut(const char* fname) {
  const std::string read_back = log_path_read_back(log_file);
  if (read_back == log_file) return;
  const std::string next_run =
      read_back.empty() ? "print its readings instead" : "log to \"" + shown(read_back) + "\"";
  fprintf(stderr, "quillmar: %s cannot hold the log path \"%s\" whole: the next run without -l would %s\n", fname,
          shown(log_file).c_str(), next_run.c_str());
}

// The user learns which line stopped the reading and what of it: every
// sensor behind it is lost to the run.
int16_t reject_file(FILE* file, const FilePlace& place, const std::string& why) {
  printf("Error reading .quillmarrc\n");  // for quillmar.cfg: kept on purpose (docs/ARCHITECTURE.md)
  fprintf(stderr, "quillmar: %s %s; the lines after it are not read\n", line_of(place).c_str(), why.c_str());
  fclose(file);
  return -1;
}

// A list the user believes stored and is not would be lost at the next run:
// the failure is said, with its cause.
int16_t config_not_stored(const char* fname, files::Replacement* write) {
  files::abandon_replacement(write);
  fprintf(stderr, "quillmar: the sensor list was not stored in %s: %s\n", fname, write->why.c_str());
  return -1;
}

// A token longer than the keyword it is read as may well have meant
// another word: the user learns which keyword the line was taken as.
void say_keyword_taken(const FilePlace& place, const char* token, const char* keyword) {
  if (strlen(token) == strlen(keyword)) return;
  fprintf(stderr, "quillmar: %s: \"%s\" is read as %s, as only its first %zu letters count\n",
          line_of(place).c_str(), shown(token).c_str(), keyword, strlen(keyword));
}

// A Ctrl-Z ends the file for the reader: text behind it would be lost
// without a word. `line` is the line that holds it.
void say_if_text_after_ctrl_z(FILE* file, const char* fname, int line) {
  int ch;
  while ((ch = getc(file)) != EOF && isspace(ch)) {
  }
  if (ch == EOF) return;
  fprintf(stderr, "quillmar: %s line %d holds a Ctrl-Z, which ends the file: the rest of the file is not read\n",
          fname, line);
}

}  // namespace

int16_t read_rcfile(const char* fname, _roms* rom_list) {
  FILE* file = fopen(fname, "r");
  if (file == nullptr) return -1;

  char line[kLineSize];
  bool at_ctrl_z = false;
  FilePlace place = {fname, 0, 1};
  bool at_line_start = true;
  int length;
  while ((length = read_text_line(file, line, kLineSize, &at_ctrl_z)) > 0) {
    if (at_line_start) {
      ++place.line;
      place.column = 1;
    } else {
      place.column += kLineSize - 1;  // only a full piece goes on in the next
    }
    at_line_start = line[length - 1] == '\n';
    if (line[0] == '\n' || line[0] == '#') continue;

    // As a C string: a zero byte ends what the piece says.
    Words words{std::string_view(line)};
    const std::string_view token = words.next();
    if (token.empty()) return reject_file(file, place, "holds only blanks and tabs");

    std::string why;
    LineRead read;
    const Keyword* const keyword = keyword_of(token, Match::kLeadingLetters);
    if (keyword == nullptr) {
      // A line added to the file since: read whole, however long, so that
      // a long value is neither cut nor its rest read as a line of its own.
      std::string whole;
      if (!read_whole_line(file, &at_ctrl_z, line, length, &whole)) {
        return reject_file(file, place,
                           "is longer than the " + std::to_string(kLongestLine) + " characters a line may have");
      }
      at_line_start = !at_ctrl_z;
      Words added_words{std::string_view(whole.c_str())};
      const Keyword* const added = keyword_of(added_words.next(), Match::kWholeWord);
      if (added == nullptr) return reject_file(file, place, not_understood(whole));
      KeywordLine added_line = {added->name, added_words, whole, place, rom_list, file, &at_ctrl_z, length, 0, false};
      read = added->read(&added_line, &why);
      if (read == LineRead::kRefused) return reject_file(file, place, why.empty() ? not_understood(whole) : why);
    } else {
      say_keyword_taken(place, std::string(token).c_str(), keyword->name);
      // The rest of a long line read as a line of its own sets a setting the
      // user may never have meant to: said.
      if (place.column > 1) {
        fprintf(stderr, "quillmar: %s line %d is longer than %d characters; from character %d it is read as a line "
                "of its own\n", place.fname, place.line, kLineSize - 1, place.column);
      }
      KeywordLine piece = {keyword->name, words,      std::string_view(line), place, rom_list, file, &at_ctrl_z,
                           length,        words.last_at(), false};
      read = keyword->read(&piece, &why);
      if (piece.read_to_line_end) at_line_start = !at_ctrl_z;
      if (read == LineRead::kRefused) {
        return reject_file(file, place, why.empty() ? not_understood(std::string(line)) : why);
      }
    }
    if (read == LineRead::kEnds) {
      fclose(file);
      return -1;
    }
  }

  const bool read_to_end = !ferror(file);
  if (read_to_end && at_ctrl_z) say_if_text_after_ctrl_z(file, fname, at_line_start ? place.line + 1 : place.line);
  fclose(file);
  return read_to_end ? 0 : -1;
}

// The settings and the list replace what `fname` held; on any failure the
// old contents stay, and standard error says why the list was not stored.
int16_t write_rcfile(const char* fname, const _roms* rom_list) {
  files::Replacement write;
  if (!files::start_replacement(fname, &write)) return config_not_stored(fname, &write);
  const bool ok = write_keywords(write.file, rom_list);
  if (!files::finish_replacement(&write, ok)) return config_not_stored(fname, &write);
  warn_if_log_path_cut(fname);
  return 0;
}

}  // namespace quillmar
