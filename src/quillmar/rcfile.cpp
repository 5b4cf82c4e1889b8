// quillmar.cfg: the reader and the writer of the settings and the sensor
// list. They walk the file's lines; each line's keyword, found in the table
// of keywords.cpp, reads and writes its own values.

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "config_edit.h"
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

// What a line of the file is to the writer, which writes the first six
// keywords' lines anew, first and in their own form, and every other line
// back as the file had it, in its order, so that no line is lost and none
// stands before the sensor list to hide it from a later run.
enum class LineKind : uint8_t {
  kKept,      // a comment, an empty line, a broken line, a line not read
  kFirstSix,  // a line of TTY, LOG, FAIL_TIME, READ_TIME, SENSORS or ROM
  kAdded,     // a line of a keyword added since, read: kept while its setting is
};

struct RecordedLine {
  std::string text;  // without its line end
  LineKind kind;
  const Keyword* keyword;  // of a kAdded line
};

// The file as the last reading or writing of it left it, line by line. It
// counts only while the file still holds these lines: a file changed since
// is written as the settings alone say.
struct FileRecord {
  std::string fname;
  std::vector<RecordedLine> lines;
  // What each added keyword wrote then, to tell a setting the run changed.
  std::map<const Keyword*, std::string> written;
};

FileRecord record;
ConfigFault fault;

// The most of a file that is read: far beyond any list of sensors (32767
// ROM lines take 1.3 MB), so that a device named as the file cannot fill
// the memory.
constexpr size_t kLongestFile = 64u << 20;

std::string bytes_of(FILE* file) {
  std::string bytes;
  char chunk[4096];
  for (size_t got; bytes.size() < kLongestFile && (got = fread(chunk, 1, sizeof chunk, file)) > 0;) {
    bytes.append(chunk, got);
  }
  return bytes;
}

// The lines of a file's bytes as a text-mode reader sees them: carriage
// returns dropped, a Ctrl-Z ends the file.
std::vector<std::string> lines_in(const std::string& bytes) {
  std::vector<std::string> lines;
  std::string line;
  bool open_line = false;
  for (const char ch : bytes) {
    if (ch == 0x1A) break;
    if (ch == '\r') continue;
    if (ch == '\n') {
      lines.push_back(line);
      line.clear();
      open_line = false;
    } else {
      line += ch;
      open_line = true;
    }
  }
  if (open_line) lines.push_back(line);
  return lines;
}

// The lines that a regular file holds now; none for anything else (a pipe
// would wait for a writer, and is replaced by the write anyway).
std::vector<std::string> lines_of_file(const char* fname) {
  struct stat status;
  if (stat(fname, &status) != 0 || !S_ISREG(status.st_mode)) return {};
  FILE* file = fopen(fname, "r");
  if (file == nullptr) return {};
  const std::string bytes = bytes_of(file);
  fclose(file);
  return lines_in(bytes);
}

std::map<const Keyword*, std::string> added_lines_now(const _roms* rom_list) {
  std::map<const Keyword*, std::string> lines;
  for (const Keyword* keyword : keywords_of(Match::kWholeWord)) lines[keyword] = keyword_lines(*keyword, rom_list);
  return lines;
}

// The record of a file just read: each line's kind as the reading found it
// (by line number); the lines it did not reach are kept as they are.
void record_reading(const char* fname, const std::string& bytes, const std::map<int, RecordedLine>& found,
                    const _roms* rom_list) {
  record.fname = fname;
  record.lines.clear();
  const std::vector<std::string> texts = lines_in(bytes);
  for (size_t at = 0; at < texts.size(); ++at) {
    const auto line = found.find(static_cast<int>(at) + 1);
    if (line == found.end()) {
      record.lines.push_back({texts[at], LineKind::kKept, nullptr});
    } else {
      record.lines.push_back({texts[at], line->second.kind, line->second.keyword});
    }
  }
  record.written = added_lines_now(rom_list);
}

// The recorded lines, while `fname` still holds them; null otherwise.
const std::vector<RecordedLine>* lines_still_in(const char* fname) {
  if (record.fname != fname) return nullptr;
  const std::vector<std::string> texts = lines_of_file(fname);
  if (texts.size() != record.lines.size()) return nullptr;
  for (size_t at = 0; at < texts.size(); ++at)
    if (texts[at] != record.lines[at].text) return nullptr;
  return &record.lines;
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

namespace {

// The reading of both: `whole` reads on past a broken line, which then sets
// nothing and is kept as it is.
int16_t read_config(const char* fname, _roms* rom_list, bool whole) {
  fault = ConfigFault();
  std::map<int, RecordedLine> found;  // by line number, the lines read
  FILE* const source = fopen(fname, "r");
  if (source == nullptr) {
    note_config_bytes(fname, "", false, errno == ENOENT);
    record_reading(fname, "", found, rom_list);
    return -1;
  }
  // Read once, whatever the file is (a pipe gives its bytes once): the
  // lines are walked from memory, and their record is made of the same
  // bytes. A service adds the sensors it finds to what was read here
  // (config_edit.h).
  std::string bytes = bytes_of(source);
  note_config_bytes(fname, bytes, true, ferror(source) == 0 && bytes.size() < kLongestFile);
  fclose(source);
  if (bytes.empty()) {
    record_reading(fname, bytes, found, rom_list);
    return 0;
  }
  FILE* file = fmemopen(&bytes[0], bytes.size(), "r");
  if (file == nullptr) return -1;

  char line[kLineSize];
  bool at_ctrl_z = false;
  FilePlace place = {fname, 0, 1};
  bool at_line_start = true;
  int length;
  bool all_read = true;
  // A line that cannot be read: the first one is the run's fault. Reading
  // whole, it is kept, the rest of its line is passed over, and the reading
  // goes on; otherwise the reading ends there, as it always did.
  auto broken = [&](const std::string& why) -> bool {
    if (!fault.broken()) fault = {line_of(FilePlace{fname, place.line, 1}), why};
    found[place.line] = {"", LineKind::kKept, nullptr};
    if (!whole) {
      fault.ended_early = true;
      record_reading(fname, bytes, found, rom_list);
      reject_file(file, place, why);
      return false;
    }
    fprintf(stderr, "quillmar: %s %s; it is kept as it is, unread, and -i writes it back after the sensor list\n",
            line_of(place).c_str(), why.c_str());
    all_read = false;
    // A piece that did not end its line: the rest of the line goes with it.
    while (!at_line_start && (length = read_text_line(file, line, kLineSize, &at_ctrl_z)) > 0) {
      at_line_start = line[length - 1] == '\n';
    }
    at_line_start = true;
    return true;
  };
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
    if (token.empty()) {
      if (!broken("holds only blanks and tabs")) return -1;
      continue;
    }

    std::string why;
    LineRead read;
    const Keyword* const keyword = keyword_of(token, Match::kLeadingLetters);
    if (keyword == nullptr) {
      // A line added to the file since: read whole, however long, so that
      // a long value is neither cut nor its rest read as a line of its own.
      std::string whole_line;
      if (!read_whole_line(file, &at_ctrl_z, line, length, &whole_line)) {
        at_line_start = whole_line.empty() || whole_line.back() == '\n' || at_ctrl_z;
        if (!broken("is longer than the " + std::to_string(kLongestLine) + " characters a line may have")) return -1;
        continue;
      }
      at_line_start = !at_ctrl_z;
      Words added_words{std::string_view(whole_line.c_str())};
      const Keyword* const added = keyword_of(added_words.next(), Match::kWholeWord);
      if (added == nullptr) {
        if (!broken(not_understood(whole_line))) return -1;
        continue;
      }
      KeywordLine added_line = {added->name, added_words, whole_line, place, rom_list, file, &at_ctrl_z, length, 0,
                                false};
      read = added->read(&added_line, &why);
      if (read == LineRead::kRefused) {
        if (!broken(why.empty() ? not_understood(whole_line) : why)) return -1;
        continue;
      }
      found[place.line] = {"", LineKind::kAdded, added};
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
        if (!broken(why.empty() ? not_understood(std::string(line)) : why)) return -1;
        continue;
      }
      // A piece of a line already found broken keeps the line as it is.
      if (found.count(place.line) == 0) found[place.line] = {"", LineKind::kFirstSix, nullptr};
    }
    if (read == LineRead::kEnds) {
      if (whole) {
        all_read = false;
        continue;
      }
      fault.ended_early = true;
      fclose(file);
      record_reading(fname, bytes, found, rom_list);
      return -1;
    }
  }

  const bool read_to_end = !ferror(file);
  if (read_to_end && at_ctrl_z) say_if_text_after_ctrl_z(file, fname, at_line_start ? place.line + 1 : place.line);
  fclose(file);
  record_reading(fname, bytes, found, rom_list);
  return read_to_end && all_read ? 0 : -1;
}

bool kept_keyword(const Keyword& keyword, const void* kept) {
  return static_cast<const std::set<const Keyword*>*>(kept)->count(&keyword) != 0;
}

bool not_kept_keyword(const Keyword& keyword, const void* kept) { return !kept_keyword(keyword, kept); }

bool any_keyword(const Keyword&, const void*) { return true; }

// What `write` produced, as recorded lines of `kind`; an added line's
// keyword is its first word's.
void record_written(const std::string& text, LineKind kind, std::vector<RecordedLine>* lines) {
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    const Keyword* keyword = nullptr;
    if (kind == LineKind::kAdded) {
      Words words{std::string_view(line)};
      keyword = keyword_of(words.next(), Match::kWholeWord);
    }
    lines->push_back({line, kind, keyword});
    at = end + 1;
  }
}

std::string written_by(const std::function<bool(FILE*)>& write) {
  char* text = nullptr;
  size_t size = 0;
  FILE* memory = open_memstream(&text, &size);
  if (memory == nullptr) return "";
  const bool ok = write(memory);
  fclose(memory);
  std::string lines = ok ? std::string(text, size) : "";
  free(text);
  return lines;
}

}  // namespace

int16_t read_rcfile(const char* fname, _roms* rom_list) { return read_config(fname, rom_list, false); }

int16_t read_rcfile_whole(const char* fname, _roms* rom_list) { return read_config(fname, rom_list, true); }

const ConfigFault& config_fault() { return fault; }

namespace {

// Whether a reading would take some piece of `text` as a line of one of the
// first six keywords. Such a line, read as a comment or a line of its own
// piece by piece, means one thing where it stood and another after the list.
bool read_as_first_six(const std::string& text) {
  const size_t piece = kLineSize - 1;
  for (size_t at = 0; at < text.size(); at += piece) {
    const std::string part = text.substr(at, piece);
    if (part[0] == '#') continue;  // a comment: the next piece is read on its own
    Words words{std::string_view(part.c_str())};
    const std::string_view token = words.next();
    // An added keyword's line, or anything else, is read whole from here.
    if (token.empty() || keyword_of(token, Match::kLeadingLetters) == nullptr) return false;
    return true;
  }
  return false;
}

// A line that could not be read, as it goes back after the sensor list. A
// piece of it that is read as one of the first six keywords' lines (a ROM
// line before its SENSORS line, say, or the part of a long comment from
// character 80) would be read anew after the list, where a ROM line replaces
// a sensor that -i just found. Such a line goes back as comments, its text
// kept in lines short enough to be read as comments alone.
void keep_after_the_list(const char* fname, const RecordedLine& line, std::vector<RecordedLine>* after) {
  if (!read_as_first_six(line.text)) {
    after->push_back(line);
    return;
  }
  fprintf(stderr, "quillmar: %s: the line \"%s\", which could not be read, goes back as a comment, since after the "
          "sensor list it would be read anew\n", fname, shown(line.text).c_str());
  const size_t room = kLineSize - 1 - 2;  // beside "# "
  for (size_t at = 0; at < line.text.size();) {
    size_t length = std::min(room, line.text.size() - at);
    // A UTF-8 character stays whole on one line.
    while (length > 1 && at + length < line.text.size() && (line.text[at + length] & 0xC0) == 0x80) --length;
    after->push_back({"# " + line.text.substr(at, length), LineKind::kKept, nullptr});
    at += length;
  }
}

}  // namespace

// The settings and the list replace what `fname` held; on any failure the
// old contents stay, and standard error says why the list was not stored.
// The first six keywords' lines come first, as they always were; then every
// other line the file held, in its order (an added keyword's lines as the
// file had them while the run has not changed its setting); then the lines
// of the added settings the file did not hold.
int16_t write_rcfile(const char* fname, const _roms* rom_list) {
  std::set<const Keyword*> kept;
  const std::vector<RecordedLine>* lines = lines_still_in(fname);
  const std::vector<RecordedLine> before = lines != nullptr ? *lines : std::vector<RecordedLine>();
  const std::map<const Keyword*, std::string> now = added_lines_now(rom_list);
  for (const RecordedLine& line : before) {
    if (line.kind == LineKind::kAdded && now.at(line.keyword) == record.written[line.keyword]) kept.insert(line.keyword);
  }

  const std::string first_six = written_by(
      [&](FILE* out) { return write_keywords(out, rom_list, Match::kLeadingLetters, any_keyword, nullptr); });
  const std::string added = written_by(
      [&](FILE* out) { return write_keywords(out, rom_list, Match::kWholeWord, not_kept_keyword, &kept); });
  std::vector<RecordedLine> after;
  record_written(first_six, LineKind::kFirstSix, &after);
  for (const RecordedLine& line : before) {
    if (line.kind == LineKind::kKept) {
      keep_after_the_list(fname, line, &after);
    } else if (line.kind == LineKind::kAdded && kept.count(line.keyword) != 0) {
      after.push_back(line);
    }
  }
  record_written(added, LineKind::kAdded, &after);

  files::Replacement write;
  if (!files::start_replacement(fname, &write)) return config_not_stored(fname, &write);
  bool ok = true;
  for (const RecordedLine& line : after) {
    ok = ok && fwrite(line.text.data(), 1, line.text.size(), write.file) == line.text.size() &&
         fputc('\n', write.file) != EOF;
  }
  if (!files::finish_replacement(&write, ok)) return config_not_stored(fname, &write);
  std::string bytes;
  for (const RecordedLine& line : after) bytes += line.text + "\n";
  note_config_bytes(fname, bytes, true, true);
  record.fname = fname;
  record.lines = after;
  record.written = now;
  warn_if_log_path_cut(fname);
  return 0;
}

}  // namespace quillmar
