// quillmar.cfg: the reader and the writer of the settings and the sensor
// list.

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <strings.h>

#include "ds1820.h"
#include "files/replace_file.h"
#include "owserver_service.h"
#include "publish/publish.h"
#include "quillmar.h"
#include "sensor_setup.h"
#include "service.h"
#include "settings.h"

namespace quillmar {


namespace {

const char kSeparators[] = " \t\n";
const char kPathEnds[] = "\r\n\x1A";  // what no line of the file can carry
constexpr int kLineSize = 80;  // one line read, with its terminating zero
// The most characters that an added line may have, for values as long as a
// path may be (4095 on Linux) and room for two of them with the keyword.
constexpr int kLongestLine = 8300;

// One line of a file read in text mode: carriage returns are dropped and a
// Ctrl-Z ends the file. Like fgets, it stores at most size-1 characters up to
// and including the line end, and a longer line comes in pieces. Returns the
// number of characters stored: 0 at the end of the file, or on a read error
// (then ferror is set).
int read_text_line(FILE* file, char* buf, int size, bool* at_ctrl_z) {
  if (*at_ctrl_z) return 0;
  int n = 0;
  while (n < size - 1) {
    int ch = getc(file);
    if (ch == EOF) break;
    if (ch == 0x1A) {
      *at_ctrl_z = true;
      break;
    }
    if (ch == '\r') continue;
    buf[n++] = static_cast<char>(ch);
    if (ch == '\n') break;
  }
  buf[n] = '\0';
  return n;
}

// The rest of one line, character by character: first what is left of the
// piece already read, then the pieces that follow it up to the line end.
struct LineRest {
  FILE* file;
  bool* at_ctrl_z;
  char piece[kLineSize];
  int length;  // characters in piece
  int next;    // the next of them to hand out
  bool ended;  // the line end, or the end of the file, has been reached
};

// The next character of the line, or -1 once the line has ended.
int line_char(LineRest* rest) {
  for (;;) {
    if (rest->next < rest->length) {
      const char ch = rest->piece[rest->next++];
      if (ch == '\n') {
        rest->ended = true;
        return -1;
      }
      return static_cast<unsigned char>(ch);
    }
    // Only a full piece without its line end can go on in the next one.
    if (rest->ended || rest->length < kLineSize - 1) {
      rest->ended = true;
      return -1;
    }
    rest->length = read_text_line(rest->file, rest->piece, kLineSize, rest->at_ctrl_z);
    rest->next = 0;
    if (rest->length == 0) rest->ended = true;
  }
}

bool is_separator(int ch) { return ch == ' ' || ch == '\t'; }

enum class LogPath { kWhole, kCut, kTooLong };

// The path of a "LOG" line, from its keyword at `keyword_at` of the piece
// just read. A path of more than a few dozen characters runs on past that
// piece (the writer puts any path of log_file on one line), so the pieces
// that follow belong to this line and are read here, up to its end. kCut
// when the line went on after the path, which is then ignored; kTooLong,
// with log_file as it was, for a path longer than log_file can hold.
LogPath read_log_path(FILE* file, bool* at_ctrl_z, const char* piece, int length, int keyword_at) {
  LineRest rest = {file, at_ctrl_z, {}, length, keyword_at, false};
  memcpy(rest.piece, piece, static_cast<size_t>(length));
  char path[kLogFileSize];
  int n = 0;
  // A zero byte ends what the line says, as it ends every other line's.
  int ch = line_char(&rest);
  while (ch > 0 && !is_separator(ch)) ch = line_char(&rest);  // the keyword
  while (ch > 0 && is_separator(ch)) ch = line_char(&rest);
  while (ch > 0 && !is_separator(ch)) {
    if (n == kLogFileSize - 1) return LogPath::kTooLong;
    path[n++] = static_cast<char>(ch);
    ch = line_char(&rest);
  }
  path[n] = '\0';
  bool more = false;
  for (; ch != -1; ch = line_char(&rest)) more = more || !is_separator(ch);
  strcpy(log_file, path);
  return more ? LogPath::kCut : LogPath::kWhole;
}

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

// The value token of a keyword, or null when the line ends before it.
char* next_token(char** save) { return strtok_r(nullptr, kSeparators, save); }


// The keywords that the file has always had, known by their first
// letters: a token that begins with one, in any case, is that keyword, and
// the first of them in this order decides. A keyword added to the file
// must therefore not begin with one of them.
enum class Keyword { kTty, kLog, kFailTime, kReadTime, kSensors, kRom };

struct FirstLetterKeyword {
  const char* name;
  Keyword keyword;
};

constexpr FirstLetterKeyword kFirstLetterKeywords[] = {
    {"TTY", Keyword::kTty},           {"LOG", Keyword::kLog},         {"FAIL_TIME", Keyword::kFailTime},
    {"READ_TIME", Keyword::kReadTime}, {"SENSORS", Keyword::kSensors}, {"ROM", Keyword::kRom},
};

// The keyword a token is read as; null for every other token.
const FirstLetterKeyword* first_letter_keyword(const char* token) {
  for (const FirstLetterKeyword& keyword : kFirstLetterKeywords)
    if (strncasecmp(token, keyword.name, strlen(keyword.name)) == 0) return &keyword;
  return nullptr;
}

// The lines added since are known by the whole token, in any case: a
// token that only begins with one of them is a word the file does not know.
bool is_keyword(const char* token, const char* keyword) { return strcasecmp(token, keyword) == 0; }

// The codes of a "FAMILIES" line, each a decimal family code that the
// program can read; a code given twice counts once. False, with the setting
// as it was, for a line without codes or with anything else on it.
bool read_families(char** save) {
  uint8_t codes[kMaxFamilies];
  int16_t count = 0;
  for (const char* token = next_token(save); token != nullptr; token = next_token(save)) {
    if (strspn(token, "0123456789") != strlen(token) || strlen(token) > 3) return false;
    const int code = atoi(token);
    if (code > 255 || family_index(static_cast<uint8_t>(code)) < 0) return false;
    if (memchr(codes, code, static_cast<size_t>(count)) == nullptr) codes[count++] = static_cast<uint8_t>(code);
  }
  if (count == 0) return false;
  memcpy(families, codes, static_cast<size_t>(count));
  family_count = count;
  return true;
}

// The value of a "CONVERT_ALL" line: 0 or 1 and nothing after it. False,
// with the setting as it was, for anything else.
bool read_convert_all(char** save) {
  const char* value = next_token(save);
  if (value == nullptr || next_token(save) != nullptr) return false;
  if (strcmp(value, "0") != 0 && strcmp(value, "1") != 0) return false;
  convert_all = static_cast<int16_t>(value[0] - '0');
  return true;
}

// Where the reader stands in a configuration file, for its words on
// standard error: the fixed message on standard output names neither the
// file nor the line.
struct FilePlace {
  const char* fname;
  int line;    // from 1
  int column;  // the character of the line that the piece read begins at, from 1
};

std::string line_of(const FilePlace& place) {
  std::string text = std::string(place.fname) + " line " + std::to_string(place.line);
  // A line longer than one read goes on in pieces of its own.
  if (place.column > 1) text += " from character " + std::to_string(place.column);
  return text;
}

// The next value token as a number of 16 or 8 bits; 0 when the line ends
// before it. Standard error says what a number was taken as where that is
// not what the file says.
int16_t next16(char** save, const FilePlace& place, const char* what) {
  const char* token = next_token(save);
  return token != nullptr ? taken16(token, line_of(place) + ": " + what) : 0;
}

uint8_t next8(char** save, const FilePlace& place, const char* what) {
  const char* token = next_token(save);
  return token != nullptr ? taken8(token, line_of(place) + ": " + what) : 0;
}

// The user learns which line stopped the reading and what of it: every
// sensor behind it is lost to the run.
int16_t reject_file(FILE* file, const FilePlace& place, const std::string& why) {
  printf("Error reading .quillmarrc\n");  // for quillmar.cfg: kept on purpose (docs/ARCHITECTURE.md)
  fprintf(stderr, "quillmar: %s %s; the lines after it are not read\n", line_of(place).c_str(), why.c_str());
  fclose(file);
  return -1;
}

// The piece as the file holds it, for a message; a long line shows its
// start.
std::string not_understood(const std::string& piece) {
  constexpr size_t kShown = 200;
  const std::string line = piece.substr(0, piece.find('\n'));
  if (line.size() <= kShown) return "is not understood: \"" + shown(line) + "\"";
  return "is not understood: \"" + shown(line.substr(0, kShown)) + "...\" (" + std::to_string(line.size()) +
         " characters)";
}

// One formatted piece of the written form; false when the write failed.
bool put(FILE* file, const char* format, int value) { return fprintf(file, format, value) >= 0; }

// A list the user believes stored and is not would be lost at the next run:
// the failure is said, with its cause.
int16_t config_not_stored(const char* fname, files::Replacement* write) {
  files::abandon_replacement(write);
  fprintf(stderr, "quillmar: the sensor list was not stored in %s: %s\n", fname, write->why.c_str());
  return -1;
}

// The rest of a line whose first piece is `piece`, read up to its end:
// `whole` is the line without its line end. False when it runs on past
// kLongestLine characters; the rest of it is then not read.
bool read_whole_line(FILE* file, bool* at_ctrl_z, const char* piece, int length, std::string* whole) {
  whole->assign(piece, static_cast<size_t>(length));
  char more[kLineSize];
  // Only a full piece without its line end goes on in the next one.
  for (int got = length; got == kLineSize - 1 && whole->back() != '\n';) {
    if (whole->size() > static_cast<size_t>(kLongestLine)) return false;
    got = read_text_line(file, more, kLineSize, at_ctrl_z);
    whole->append(more, static_cast<size_t>(got));
  }
  if (!whole->empty() && whole->back() == '\n') whole->pop_back();
  return whole->size() <= static_cast<size_t>(kLongestLine);
}

// A line added to the file since it had its six keywords; false when it is
// not understood, or (`why` then says so) its value cannot be used. Each
// added keyword reads its own values.
bool read_added_line(const char* keyword, char** save, std::string* why) {
  if (is_keyword(keyword, "FAMILIES")) return read_families(save);
  if (is_keyword(keyword, "CONVERT_ALL")) return read_convert_all(save);
  if (is_keyword(keyword, "SERVICE")) return read_service(save);
  if (is_keyword(keyword, "OWSERVER")) return read_owserver(save, why);
  return publish::read_setting(keyword, save, why);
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
  char piece[kLineSize];  // the line as read, before the tokens cut it up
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

    memcpy(piece, line, static_cast<size_t>(length) + 1);
    char* save = nullptr;
    const char* token = strtok_r(line, kSeparators, &save);
    if (token == nullptr) return reject_file(file, place, "holds only blanks and tabs");

    const FirstLetterKeyword* const keyword = first_letter_keyword(token);
    if (keyword == nullptr) {
      // A line added to the file since: read whole, however long, so that
      // a long value is neither cut nor its rest read as a line of its own.
      std::string whole;
      if (!read_whole_line(file, &at_ctrl_z, piece, length, &whole)) {
        return reject_file(file, place,
                           "is longer than the " + std::to_string(kLongestLine) + " characters a line may have");
      }
      at_line_start = !at_ctrl_z;
      std::string tokens = whole;  // cut up by the tokens; `whole` stays for a message
      char* added_save = nullptr;
      const char* added = strtok_r(&tokens[0], kSeparators, &added_save);
      // The lines that set sensors up say themselves what is wrong.
      if (is_setup_keyword(added)) {
        std::string why;
        if (!read_setup_line(added, whole, &why)) return reject_file(file, place, why);
        continue;
      }
      std::string why;
      if (!read_added_line(added, &added_save, &why)) {
        return reject_file(file, place, why.empty() ? not_understood(whole) : why);
      }
      continue;
    }

    say_keyword_taken(place, token, keyword->name);
    // The rest of a long line read as a line of its own sets a setting the
    // user may never have meant to: said.
    if (place.column > 1) {
      fprintf(stderr, "quillmar: %s line %d is longer than %d characters; from character %d it is read as a line of "
              "its own\n", place.fname, place.line, kLineSize - 1, place.column);
    }

    if (keyword->keyword == Keyword::kTty) {
      serial_port = next8(&save, place, "TTY");
    } else if (keyword->keyword == Keyword::kLog) {
      const LogPath path = read_log_path(file, &at_ctrl_z, piece, length, static_cast<int>(token - line));
      if (path == LogPath::kTooLong) {
        return reject_file(file, place,
                           "has a log path longer than " + std::to_string(kLogFileSize - 1) + " characters");
      }
      // A path with a blank is cut there, and the readings go to a file
      // the user never named.
      if (path == LogPath::kCut) {
        fprintf(stderr,
                "quillmar: %s: a log path ends at its first blank or tab, so LOG sends the readings to \"%s\"; "
                "the rest of the line is ignored\n",
                line_of(place).c_str(), shown(log_file).c_str());
      }
      at_line_start = !at_ctrl_z;  // the path was read up to the end of its line
    } else if (keyword->keyword == Keyword::kFailTime) {
      fail_time = next16(&save, place, "FAIL_TIME");
    } else if (keyword->keyword == Keyword::kReadTime) {
      read_time = next16(&save, place, "READ_TIME");
    } else if (keyword->keyword == Keyword::kSensors) {
      const int16_t count = next16(&save, place, "SENSORS");
      release_list(rom_list);
      // A count below 1 describes no list: it ends the reading like a block
      // that cannot be had. The block is cleared, so that a sensor without
      // a ROM line is eight zero bytes.
      uint8_t* block = count > 0 ? static_cast<uint8_t*>(calloc(count, kRomSize)) : nullptr;
      if (block == nullptr) {
        fclose(file);
        return -1;
      }
      rom_list->roms = block;
      rom_list->max = count;
    } else {  // Keyword::kRom
      const int16_t sensor = next16(&save, place, "ROM");
      // A ROM line must name a sensor of the list announced before it;
      // anything else is a broken file, not a place to write to.
      if (rom_list->roms == nullptr || sensor < 0 || sensor >= rom_list->max) {
        return reject_file(file, place, not_understood(piece));
      }
      uint8_t* rom = rom_of(rom_list, sensor);
      for (int byte = 0; byte < kRomSize; ++byte) rom[byte] = next8(&save, place, "a ROM byte");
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
  FILE* const file = write.file;

  bool ok = true;
  ok = ok && put(file, "TTY %d\n", serial_port);
  // A line end, a carriage return or a Ctrl-Z in the path would end the
  // line or the whole file for the reader, and the lines behind it (the
  // sensors among them) would be lost: the path is stored up to the first
  // of them, as a blank cuts it on reading.
  const int log_length = static_cast<int>(strcspn(log_file, kPathEnds));
  if (log_length > 0) ok = ok && fprintf(file, "LOG %.*s\n", log_length, log_file) >= 0;
  ok = ok && put(file, "FAIL_TIME %d\n", fail_time);
  ok = ok && put(file, "READ_TIME %d\n", read_time);
  // Files of the DS1820 alone stay as they always were.
  if (!default_families()) {
    ok = ok && fputs("FAMILIES", file) != EOF;
    for (int16_t i = 0; ok && i < family_count; ++i) ok = put(file, " %d", families[i]);
    ok = ok && fputc('\n', file) != EOF;
  }
  if (convert_all == 1) ok = ok && fputs("CONVERT_ALL 1\n", file) != EOF;
  ok = ok && write_setup_lines(file);
  ok = ok && write_service(file);
  ok = ok && write_owserver(file);
  ok = ok && publish::write_settings(file);
  ok = ok && put(file, "SENSORS %d\n", rom_list->max);
  for (int i = 0; ok && i < rom_list->max; ++i) {
    ok = put(file, "ROM %d ", i);
    for (int byte = 0; ok && byte < kRomSize; ++byte) ok = put(file, "%d ", rom_of(rom_list, i)[byte]);
    ok = ok && fputc('\n', file) != EOF;
  }
  if (!files::finish_replacement(&write, ok)) return config_not_stored(fname, &write);
  warn_if_log_path_cut(fname);
  return 0;
}

}  // namespace quillmar
