#include "quillmar.h"

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <iterator>
#include <string>
#include <vector>
#include <utility>

#include <locale.h>

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ds1820.h"
#include "getopt.h"
#include "onewire.h"
#include "pc/pc.h"
#include "publish/publish.h"

namespace quillmar {

// ---------------------------------------------------------------------------
// Settings

uint8_t serial_port = 0;
char log_file[kLogFileSize] = "";
int16_t fail_time = 5;
int16_t read_time = 500;
int16_t log_format = 1;
int32_t elapsed_time = 0;
uint8_t families[kMaxFamilies] = {0x10};
int16_t family_count = 1;
int16_t convert_all = 0;

namespace {

// A number as the command line and the configuration file give it: leading
// white space, an optional sign, decimal digits up to the first other
// character; no digits read as 0. The value wraps at 32 bits instead of
// saturating or overflowing, so that every setting below gets the same low
// bits whatever the text.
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

void release_list(_roms* rom_list) {
  if (rom_list->max > 0 && rom_list->roms != nullptr) free(rom_list->roms);
  rom_list->roms = nullptr;
  rom_list->max = 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Start-up and usage

void usage() {
  // \xF8 is the degree sign of code page 437.
  static const char* const kLines[] = {
      "\nUsage: quillmar -s<comport> [-i -d -l -r -v -t -p -a]\n",
      "                -i                            Initalize .quillmarrc file\n",
      "                -s1                           Set serial port [1-4]\n",
      "                -la:\\temp.log                 Send output to logfile\n",
      "                -f5                           Fail delay in S\n",
      "                -r500                         Read delay in mS\n",
      "                -v                            Verbose output\n",
      "                -t0                           Read Sensor #\n",
      "                -a                            Read all Sensors\n",
      "                -d5                           Delay between samples (in sec.)\n",
      "                -n50                          Number of times to repeat\n",
      "                -o2                           Output format for logfile\n",
      "\nLogfile formats:  1 = One line per sensor, time, \xF8" "C, \xF8" "F (default)\n",
      "                  2 = One line per sample, elapsed time, temperature in \xF8" "C\n",
      "                  3 = Same as #2, except temperature is in \xF8" "F\n",
      "        #2 and #3 have the data seperated by tabs, suitable for import\n",
      "        into a spreadsheet or other graphing software.\n",
  };
  for (const char* line : kLines) fputs(line, stdout);
}

namespace {

bool formats_per_sample() { return log_format == 2 || log_format == 3; }

enum class Appended { kWhole, kNotOpened, kNotWritten };

// The log file opened for appending, created if need be, or -1 with the
// message that says so.
int open_log() {
  const int fd = open(log_file, O_WRONLY | O_APPEND | O_CREAT | O_NOCTTY | O_CLOEXEC, 0666);
  if (fd < 0) printf("Error opening logfile: %s\n", log_file);
  return fd;
}

// Appends `text` to the log file with one write. The file is opened for
// appending, so the kernel puts the whole text at the end of the file even
// when another run logs to it at the same time; a disk that takes only part
// of it has that part cut off again.
Appended append_to_log(const char* text) {
  const int fd = open_log();
  if (fd < 0) return Appended::kNotOpened;
  const size_t length = strlen(text);
  ssize_t written;
  do {
    written = write(fd, text, length);
  } while (written < 0 && errno == EINTR);
  if (written > 0 && static_cast<size_t>(written) < length) {
    // Only when nothing came after the part: another run's text stays.
    const off_t end = lseek(fd, 0, SEEK_CUR);
    struct stat st;
    if (end >= written && fstat(fd, &st) == 0 && st.st_size == end && ftruncate(fd, end - written) != 0) {
      // The part stays; the message below still tells.
    }
  }
  const bool whole = written >= 0 && static_cast<size_t>(written) == length;
  if (close(fd) != 0 || !whole) {
    printf("Error writing logfile: %s\n", log_file);
    return Appended::kNotWritten;
  }
  return Appended::kWhole;
}

// Whether the log file can be opened for appending; says so when not, as
// the text that was to go there is lost. Creates the file, as appending
// would.
bool log_file_opens() {
  const int fd = open_log();
  if (fd < 0) return false;
  close(fd);
  return true;
}

// The row of the current sample in formats 2 and 3, on its way to the log
// file. A row written text by text would reach the file in pieces: a full
// disk would keep half a row, and two runs logging to one file would mix
// their rows. So its texts are gathered, each still tried on the file as it
// comes so that one that is lost is reported at once, and the row goes to
// the file in one write at its line end, whole or not at all.
struct LogRow {
  bool open = false;  // between the sample's start and its line end
  std::string text;
  bool lost = false;  // a text of it could not be had
};
LogRow log_row;

void begin_row() {
  log_row = LogRow();
  log_row.open = true;
}

// A text of a reading, or of the framing of a sample, goes to the log file
// when one is set and to the console otherwise.
void send_text(const char* text) {
  if (log_file[0] == '\0') {
    printf("%s", text);
  } else if (!formats_per_sample() || !log_row.open) {
    log_line(text);
  } else if (log_file_opens()) {
    log_row.text += text;
  } else {
    log_row.lost = true;
  }
}

// The line end of a sample in formats 2 and 3.
void end_row() {
  if (log_file[0] == '\0') {
    printf("\n");
    return;
  }
  LogRow row = std::move(log_row);
  log_row = LogRow();
  row.text += "\n";
  bool dropped = true;
  if (row.lost) {
    log_file_opens();  // the line end is tried on the file like every text
  } else {
    dropped = append_to_log(row.text.c_str()) == Appended::kNotOpened;
  }
  // The texts that were had are left out with the rest: say so, as their
  // own messages would not.
  if (dropped && row.text.size() > 1) {
    fprintf(stderr, "quillmar: the sample at %d s is left out of %s: part of its row could not be written\n",
            elapsed_time, log_file);
  }
}

// What the command line asks of a run, beside the settings.
struct RunRequest {
  uint16_t opts = 0;
  int16_t sensor = 0;
  int16_t sample_delay = 0;
  int16_t num_samples = 1;
};

// What earlier samples taught of the sensors and the bus; a run starts
// without it.
void forget_sensor_facts();

}  // namespace

void reset_settings() {
  serial_port = 0;
  log_file[0] = '\0';
  fail_time = 5;
  read_time = 500;
  families[0] = 0x10;
  family_count = 1;
  convert_all = 0;
  publish::reset_settings();
  forget_sensor_facts();
}

namespace {

// The option scan over the settings and `request`; false when the run ends
// with the usage text instead.
bool scan_options(int argc, char** argv, RunRequest& request) {
  // More words than the scanner counts cannot be scanned; the excess is never
  // looked at.
  const int16_t scan_argc = argc > INT16_MAX ? INT16_MAX : static_cast<int16_t>(argc);
  int16_t c;
  while ((c = getopt(scan_argc, argv, "?hiavr:f:s:l:t:d:n:o:")) != -1) {
    switch (c) {
      case 'i':
        request.opts |= OPT_INIT;
        break;
      case 'a':
        request.opts |= OPT_ALL;
        break;
      case 'v':
        request.opts |= OPT_VERBOSE;
        break;
      case 'r':
        read_time = low16(to_number(optarg));
        break;
      case 'f':
        fail_time = low16(to_number(optarg));
        break;
      case 's':
        serial_port = low8(to_number(optarg));
        break;
      case 'l':
        // A path that log_file cannot hold is refused rather than cut: a cut
        // path would name some other file, and the readings would go there.
        if (strlen(optarg) >= sizeof log_file) {
          // The usage text alone would not say what was wrong.
          fprintf(stderr, "quillmar: the log path of -l has %zu characters, more than the %zu it may have\n",
                  strlen(optarg), sizeof log_file - 1);
          return false;
        }
        strcpy(log_file, optarg);
        break;
      case 't':
        request.sensor = low16(to_number(optarg));
        request.opts |= OPT_SENSOR;
        break;
      case 'd':
        request.sample_delay = low16(to_number(optarg));
        break;
      case 'n':
        request.num_samples = low16(to_number(optarg));
        break;
      case 'o':
        log_format = low16(to_number(optarg));
        break;
      default:  // '?', 'h' and the scanner's failures
        return false;
    }
  }
  // Without an action there is nothing to run.
  return request.opts != 0;
}

void print_rom_list(const _roms* rom_list) {
  for (int16_t i = 0; i < rom_list->max; ++i) {
    printf("ROM #%d : ", i);
    for (int byte = 0; byte < 8; ++byte) printf("%02X", rom_list->roms[8 * i + byte]);
    printf("\n");
  }
}

// A user whose sensors are all DS18B20s would otherwise see an empty list
// and no word why: one line on standard error names what the search left
// out and the FAMILIES line that keeps it.
void hint_passed_over(const int16_t passed_over[kMaxFamilies]) {
  std::string what;
  std::string line = "FAMILIES";
  for (int16_t i = 0; i < family_count; ++i) line += " " + std::to_string(families[i]);
  int named = 0;
  int left = 0;
  int devices = 0;
  for (int i = 0; i < kMaxFamilies; ++i) {
    left += passed_over[i] > 0;
    devices += passed_over[i];
  }
  for (int i = 0; i < kMaxFamilies; ++i) {
    if (passed_over[i] == 0) continue;
    ++named;
    if (named > 1) what += named == left ? " and " : ", ";
    what += std::to_string(passed_over[i]) + (passed_over[i] == 1 ? " device" : " devices");
    char family[64];
    snprintf(family, sizeof family, " of family 0x%02X (%s)", kReadableFamilies[i], kFamilyNames[i]);
    what += family;
    line += " " + std::to_string(kReadableFamilies[i]);
  }
  if (named == 0) return;
  fprintf(stderr, "Note: the search passed over %s; to list %s, put this line in quillmar.cfg: %s\n",
          what.c_str(), devices == 1 ? "it" : "them", line.c_str());
}

// -i: searches the bus, lists what it found and stores it. A failed search
// leaves the samples nothing to read for certain.
void discover_sensors(int16_t fd, _roms* rom_list, RunRequest& request) {
  int16_t passed_over[kMaxFamilies];
  const bool search_failed = SearchFamilies(fd, fail_time, rom_list, families, family_count, passed_over) < 0;
  if (search_failed) {
    printf("Error Searching for ROMs\n");
    request.opts = 0;
  }
  // Whatever was found before a failure is still listed and kept. The old
  // list is then gone, though the bus may hold more: the user is told, so
  // that the next -i is not left to chance.
  if (rom_list->max > 0) {
    print_rom_list(rom_list);
    if (write_rcfile("quillmar.cfg", rom_list) == 0 && search_failed) {
      fprintf(stderr, "quillmar: the search failed; quillmar.cfg now holds only the %d sensor%s found before it failed\n",
              rom_list->max, rom_list->max == 1 ? "" : "s");
    }
  }
  hint_passed_over(passed_over);
}

// Readings asked of an empty list print nothing, or only that the sensor
// is not listed: the user is told where the sensors come from.
void hint_if_nothing_to_read(const _roms* rom_list, const RunRequest& request) {
  const bool readings_asked = (request.opts & (OPT_ALL | OPT_SENSOR)) != 0;
  if (readings_asked && (rom_list->max <= 0 || rom_list->roms == nullptr)) {
    fprintf(stderr, "quillmar: no sensors in quillmar.cfg: run -i first\n");
  }
}

void warn_if_late(int64_t sample_start, int16_t sample_delay) {
  if (pc::time_seconds() > sample_start + sample_delay && sample_delay > 0) {
    fprintf(stderr, "Warning: delay (-d) is less than the time needed to ");
    fprintf(stderr, "read all of the attached sensors. It took %d seconds",
            static_cast<int32_t>(pc::time_seconds() - sample_start));
    fprintf(stderr, " to read the sensors\n");
  }
}

// One sample: in formats 2 and 3 a line that starts with the elapsed
// seconds, then the readings asked for.
void take_sample(int16_t fd, _roms* rom_list, const RunRequest& request, int64_t sample_start) {
  publish::begin_sample(sample_start);
  if (formats_per_sample()) {
    begin_row();
    char temp[kLogFileSize];
    snprintf(temp, sizeof temp, "%d", elapsed_time);
    send_text(temp);
  }
  const int16_t opts = static_cast<int16_t>(request.opts);
  if (request.opts & OPT_SENSOR) read_temp(fd, rom_list, request.sensor, opts);
  if (request.opts & OPT_ALL) read_all(fd, rom_list, opts);
  warn_if_late(sample_start, request.sample_delay);
  if (formats_per_sample()) end_row();
  publish::end_sample(rom_list->roms, rom_list->max, (request.opts & OPT_ALL) != 0,
                      (request.opts & OPT_SENSOR) ? request.sensor : -1);
}

// The sampling loop. Clock readings stay 64 bits wide, so that they do not
// wrap in 2038; only the elapsed seconds are cut to 32 bits, as they are
// printed.
void run_samples(int16_t fd, _roms* rom_list, const RunRequest& request) {
  const int64_t start_time = pc::time_seconds();
  for (int16_t sample = 0; sample < request.num_samples; ++sample) {
    const int64_t sample_start = pc::time_seconds();
    elapsed_time = static_cast<int32_t>(sample_start - start_time);
    take_sample(fd, rom_list, request, sample_start);
    // Also after the last sample: a run lasts num_samples times the delay.
    if (request.sample_delay > 0) {
      const int64_t next_start = sample_start + request.sample_delay;
      while (pc::time_seconds() < next_start) pc::wait_until_second(next_start);
    }
  }
}

}  // namespace

// Runs once per process in the program. Tests and fuzzers that call it again
// first put the scanner back with getopt_reset() and, where they care, set
// log_format and elapsed_time, which only the program's start gives values;
// everything else is set here on every call. Every early end returns -1 with
// the sensor list released; nothing here ends the process.
int16_t quillmar_main(int argc, char** argv) {
  printf("Quillmar v1.1\n\n");
  if (argc == 1) {
    usage();
    return -1;
  }

  reset_settings();
  _roms rom_list = {nullptr, 0};
  read_rcfile("quillmar.cfg", &rom_list);

  RunRequest request;
  if (!scan_options(argc, argv, request)) {
    usage();
    release_list(&rom_list);
    return -1;
  }

  const int16_t fd = Setup(serial_port);
  if (fd < 0) {
    printf("Error initalizing COM%d\n", serial_port);
    release_list(&rom_list);
    return -1;
  }
  if (request.opts & OPT_INIT) {
    discover_sensors(fd, &rom_list, request);
  } else {
    hint_if_nothing_to_read(&rom_list, request);
  }
  run_samples(fd, &rom_list, request);
  publish::end_run();

  release_list(&rom_list);
  return 0;
}

// ---------------------------------------------------------------------------
// Configuration file

namespace {

const char kSeparators[] = " \t\n";
const char kPathEnds[] = "\r\n\x1A";  // what no line of the file can carry
constexpr int kLineSize = 80;  // one line read, with its terminating zero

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

// Text of a file in a message, its control characters made visible: a
// line end in it would break the message's line, and a tab would look like
// a blank.
std::string shown(const std::string& bytes) {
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

int32_t next_number(char** save) {
  const char* token = next_token(save);
  return token != nullptr ? to_number(token) : 0;
}

bool is_keyword(const char* token, const char* keyword) {
  return strncasecmp(token, keyword, strlen(keyword)) == 0;
}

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

bool default_families() { return family_count == 1 && families[0] == 0x10; }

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

// The user learns which line stopped the reading and what of it: every
// sensor behind it is lost to the run.
int16_t reject_file(FILE* file, const FilePlace& place, const std::string& why) {
  printf("Error reading .quillmarrc\n");
  fprintf(stderr, "quillmar: %s %s; the lines after it are not read\n", line_of(place).c_str(), why.c_str());
  fclose(file);
  return -1;
}

// The piece as the file holds it, for a message.
std::string not_understood(const char* piece) {
  return "is not understood: \"" + shown(std::string(piece, strcspn(piece, "\n"))) + "\"";
}

// One formatted piece of the written form; false when the write failed.
bool put(FILE* file, const char* format, int value) { return fprintf(file, format, value) >= 0; }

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

// A temporary file is locked by its writer from before anyone may take it
// for abandoned until it is renamed or removed, and its name says what it
// is. One of that name that nobody holds was left by a writer that was
// killed; the next writer removes it. The lock goes with the process, so a
// run still writing keeps its file whatever the clock says.
const char kTemporaryMark[] = ".writing-";
const char kTemporaryRandom[] = "XXXXXX";

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The name in `folder` still leads to the file open as `fd`.
bool still_named(int folder, const char* name, int fd) {
  struct stat named;
  struct stat held;
  return fstatat(folder, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && fstat(fd, &held) == 0 && same_file(named, held);
}

void remove_abandoned_temporaries(int folder, const std::string& target) {
  if (folder < 0) return;
  const size_t slash = target.rfind('/');
  const std::string prefix = target.substr(slash == std::string::npos ? 0 : slash + 1) + kTemporaryMark;
  const size_t length = prefix.size() + strlen(kTemporaryRandom);
  const int listing = dup(folder);
  DIR* dir = listing >= 0 ? fdopendir(listing) : nullptr;
  if (dir == nullptr) {
    if (listing >= 0) close(listing);
    return;
  }
  while (const dirent* entry = readdir(dir)) {
    const char* name = entry->d_name;
    if (strlen(name) != length || strncmp(name, prefix.c_str(), prefix.size()) != 0) continue;
    int fd = openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0 && errno == EACCES) fd = openat(folder, name, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st;
    // Once locked, the name is looked at again: its writer may have renamed
    // the file away meanwhile, and the name then leads elsewhere or nowhere.
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && flock(fd, LOCK_EX | LOCK_NB) == 0 && still_named(folder, name, fd)) {
      unlinkat(folder, name, 0);
    }
    close(fd);
  }
  closedir(dir);
}

// A new temporary file beside the target, locked; -1 with errno set. The
// file exists a moment before its lock: another writer's clean-up may take
// it in that moment and remove it, and then it is made anew.
int create_locked_temporary(ConfigWrite* write) {
  constexpr int kAttempts = 5;
  const size_t slash = write->target.rfind('/');
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    write->temp_name = write->target + kTemporaryMark + kTemporaryRandom;
    const int fd = mkostemp(&write->temp_name[0], O_CLOEXEC);
    if (fd < 0) return -1;
    // Where locks are not to be had, no clean-up can take the file either.
    if (flock(fd, LOCK_EX) != 0) return fd;
    const char* name = write->temp_name.c_str() + (slash == std::string::npos ? 0 : slash + 1);
    if (write->folder < 0 || still_named(write->folder, name, fd)) return fd;
    close(fd);
  }
  errno = EAGAIN;
  return -1;
}

std::string failed(const std::string& what, int error) { return what + " (" + strerror(error) + ")"; }

std::string folder_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash + 1);
}

bool open_in_place(ConfigWrite* write) {
  const int fd = open(write->target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOCTTY | O_CLOEXEC, 0666);
  if (fd < 0) {
    write->why = failed("cannot open it for writing", errno);
    return false;
  }
  write->file = fdopen(fd, "wb");
  if (write->file == nullptr) {
    write->why = failed("cannot open it for writing", errno);
    close(fd);
    return false;
  }
  return true;
}

bool open_temporary(ConfigWrite* write) {
  // A file that cannot be opened for writing is not replaced either, just
  // as opening it to write would fail: a write-protected configuration stays
  // as its owner left it.
  struct stat old_file;
  const bool exists = stat(write->target.c_str(), &old_file) == 0;
  if (exists) {
    const int probe = open(write->target.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (probe < 0) {
      write->why = failed("cannot write it", errno);
      return false;
    }
    close(probe);
  }

  write->folder = open(folder_of(write->target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  remove_abandoned_temporaries(write->folder, write->target);
  const int fd = create_locked_temporary(write);
  if (fd < 0) {
    write->why = failed("cannot create a file in its folder", errno);
    write->temp_name.clear();
    return false;
  }
  write->lock = dup(fd);

  // The file keeps the permissions and, where allowed, the owner it had; a
  // new one gets the permissions that creating it directly would give.
  mode_t mode;
  if (exists) {
    mode = old_file.st_mode & 07777;
    if (fchown(fd, old_file.st_uid, old_file.st_gid) != 0) {
      // Not ours to give away: the file becomes the writer's, as a file
      // written anew by this user would.
    }
  } else {
    const mode_t mask = umask(0);
    umask(mask);
    mode = 0666 & ~mask;
  }
  write->file = fchmod(fd, mode) == 0 ? fdopen(fd, "wb") : nullptr;
  if (write->file == nullptr) {
    write->why = failed("cannot write a file in its folder", errno);
    close(fd);
    return false;
  }
  return true;
}

// Opens what the new contents are written to; false with `why` set.
bool start_config_write(const char* fname, ConfigWrite* write) {
  // A link is written through, as opening the file itself would: the new
  // contents replace the file the link names, and the link stays. A link
  // that leads nowhere yet gets its file created, as opening would.
  struct stat st;
  if (char* resolved = realpath(fname, nullptr)) {
    write->target = resolved;
    free(resolved);
    if (stat(write->target.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return open_in_place(write);
    return open_temporary(write);
  }
  write->target = fname;
  if (errno == ENOENT && lstat(fname, &st) != 0) return open_temporary(write);
  return open_in_place(write);
}

// Puts the written contents in place; false with `why` set. Everything of
// the write is released either way, and a temporary file never stays.
bool finish_config_write(ConfigWrite* write, bool written) {
  if (!written) write->why = failed("writing it failed", errno);
  const bool replacing = !write->temp_name.empty();
  if (written && fflush(write->file) != 0) {
    write->why = failed("writing it failed", errno);
    written = false;
  }
  // A device need not keep anything; only a file must be on the disk before
  // it replaces the old one.
  if (written && replacing && fsync(fileno(write->file)) != 0) {
    write->why = failed("writing it to the disk failed", errno);
    written = false;
  }
  if (fclose(write->file) != 0 && written) {
    write->why = failed("writing it failed", errno);
    written = false;
  }
  write->file = nullptr;
  if (written && replacing && rename(write->temp_name.c_str(), write->target.c_str()) != 0) {
    write->why = failed("cannot replace it", errno);
    written = false;
  }
  if (replacing && !written) unlink(write->temp_name.c_str());
  write->temp_name.clear();
  if (write->lock >= 0) close(write->lock);
  write->lock = -1;
  // Makes the rename durable. The new file is complete either way.
  if (written && replacing && write->folder >= 0) fsync(write->folder);
  if (write->folder >= 0) close(write->folder);
  write->folder = -1;
  return written;
}

// A list the user believes stored and is not would be lost at the next run:
// the failure is said, with its cause.
int16_t config_not_stored(const char* fname, ConfigWrite* write) {
  if (write->file != nullptr) fclose(write->file);
  if (!write->temp_name.empty()) unlink(write->temp_name.c_str());
  if (write->lock >= 0) close(write->lock);
  if (write->folder >= 0) close(write->folder);
  fprintf(stderr, "quillmar: the sensor list was not stored in %s: %s\n", fname, write->why.c_str());
  return -1;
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
    const char* keyword = strtok_r(line, kSeparators, &save);
    if (keyword == nullptr) return reject_file(file, place, "holds only blanks and tabs");

    if (is_keyword(keyword, "TTY")) {
      serial_port = low8(next_number(&save));
    } else if (is_keyword(keyword, "LOG")) {
      const LogPath path = read_log_path(file, &at_ctrl_z, piece, length, static_cast<int>(keyword - line));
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
      at_line_start = true;  // the path was read up to the end of its line
    } else if (is_keyword(keyword, "FAIL_TIME")) {
      fail_time = low16(next_number(&save));
    } else if (is_keyword(keyword, "READ_TIME")) {
      read_time = low16(next_number(&save));
    } else if (is_keyword(keyword, "FAMILIES")) {
      if (!read_families(&save)) return reject_file(file, place, not_understood(piece));
    } else if (is_keyword(keyword, "CONVERT_ALL")) {
      if (!read_convert_all(&save)) return reject_file(file, place, not_understood(piece));
    } else if (is_keyword(keyword, "SENSORS")) {
      const int16_t count = low16(next_number(&save));
      release_list(rom_list);
      // A count below 1 describes no list: it ends the reading like a block
      // that cannot be had. The block is cleared, so that a sensor without
      // a ROM line is eight zero bytes.
      uint8_t* block = count > 0 ? static_cast<uint8_t*>(calloc(count, 8)) : nullptr;
      if (block == nullptr) {
        fclose(file);
        return -1;
      }
      rom_list->roms = block;
      rom_list->max = count;
    } else if (is_keyword(keyword, "ROM")) {
      const int16_t sensor = low16(next_number(&save));
      // A ROM line must name a sensor of the list announced before it;
      // anything else is a broken file, not a place to write to.
      if (rom_list->roms == nullptr || sensor < 0 || sensor >= rom_list->max) {
        return reject_file(file, place, not_understood(piece));
      }
      uint8_t* rom = rom_list->roms + 8 * sensor;
      for (int byte = 0; byte < 8; ++byte) rom[byte] = low8(next_number(&save));
    } else if (!publish::read_setting(keyword, &save)) {
      return reject_file(file, place, not_understood(piece));
    }
  }

  const bool read_to_end = !ferror(file);
  fclose(file);
  return read_to_end ? 0 : -1;
}

// The settings and the list replace what `fname` held; on any failure the
// old contents stay, and standard error says why the list was not stored.
int16_t write_rcfile(const char* fname, const _roms* rom_list) {
  ConfigWrite write;
  if (!start_config_write(fname, &write)) return config_not_stored(fname, &write);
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
  ok = ok && publish::write_settings(file);
  ok = ok && put(file, "SENSORS %d\n", rom_list->max);
  for (int i = 0; ok && i < rom_list->max; ++i) {
    ok = put(file, "ROM %d ", i);
    for (int byte = 0; ok && byte < 8; ++byte) ok = put(file, "%d ", rom_list->roms[8 * i + byte]);
    ok = ok && fputc('\n', file) != EOF;
  }
  if (!finish_config_write(&write, ok)) return config_not_stored(fname, &write);
  warn_if_log_path_cut(fname);
  return 0;
}

// ---------------------------------------------------------------------------
// Readings and reports

// do_temp rounds every step to a float; wider evaluation would not.
static_assert(FLT_EVAL_METHOD == 0, "float arithmetic must be evaluated in float");

namespace {

constexpr int kTextSize = 1024;
constexpr int kScratchpadSize = 9;

// Scratchpad bytes that the conversion and the verbose lines use.
constexpr int kTemperatureByte = 0;
constexpr int kSignByte = 1;
constexpr int kCountRemainByte = 6;
constexpr int kCountPerCByte = 7;

struct VerboseLine {
  const char* format;
  int byte;
};
constexpr VerboseLine kVerboseLines[] = {
    {"  Temperature   : 0x%02X\n", 0}, {"  Sign          : 0x%02X\n", 1},
    {"  TH            : 0x%02X\n", 2}, {"  TL            : 0x%02X\n", 3},
    {"  Remain        : 0x%02X\n", 6}, {"  Count Per C   : 0x%02X\n", 7},
    {"  CRC           : 0x%02X\n", 8},
};

// The time stamp of the log file is English whatever the environment says.
locale_t c_locale() {
  static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return locale;
}

}  // namespace

namespace {

// One reading's text in the format asked for, then with -v the scratchpad
// bytes that `lines` name.
void report_reading(int16_t sensor, const uint8_t* rom, float temp_c, const uint8_t* scratch, const VerboseLine* lines,
                    int line_count, int16_t opts) {
  char temp[kTextSize];
  if (log_format == 2) {
    snprintf(temp, sizeof temp, "\t%3.2f", static_cast<double>(temp_c));
  } else if (log_format == 3) {
    snprintf(temp, sizeof temp, "\t%3.2f", static_cast<double>(c2f(temp_c)));
  } else {
    snprintf(temp, sizeof temp, "Sensor %d C: %3.2f F: %3.2f\n", sensor,
             static_cast<double>(temp_c), static_cast<double>(c2f(temp_c)));
  }
  send_text(temp);
  publish::reading(sensor, rom, temp_c, c2f(temp_c));

  if (opts & OPT_VERBOSE) {
    for (int i = 0; i < line_count; ++i) {
      snprintf(temp, sizeof temp, lines[i].format, scratch[lines[i].byte]);
      send_text(temp);
    }
  }
}

// A reading that read a scratchpad but cannot use it: why, then the line
// that every failed reading ends with.
int16_t reject_scratchpad(const char* why) {
  printf("%s -- Skipping it\n", why);
  printf("Error reading Scratchpad\n");
  return -1;
}

// The reset that ends a conversion deselects the sensor, so it is selected
// again for the scratchpad.
bool read_scratchpad_of(int16_t fd, _roms* rom_list, int16_t sensor, uint8_t* scratch) {
  MatchROM(fd, fail_time, rom_list, sensor);
  if (ReadScratchpad(fd, fail_time, scratch) < 0) {
    printf("Error reading Scratchpad\n");
    return false;
  }
  return true;
}

// The scratchpad of a DS1820 whose conversion has ended, reported.
int16_t report_ds1820(int16_t fd, _roms* rom_list, int16_t sensor, int16_t opts) {
  uint8_t scratch[kScratchpadSize] = {0};
  if (!read_scratchpad_of(fd, rom_list, sensor, scratch)) return -1;
  // Nine zero bytes pass the CRC check, but a count per degree of 0 gives no
  // temperature at all.
  if (scratch[kCountPerCByte] == 0) return reject_scratchpad("Count Per C is 0 in Scratchpad");
  report_reading(sensor, rom_list->roms + 8 * sensor, do_temp(scratch), scratch, kVerboseLines,
                 std::size(kVerboseLines), opts);
  return 0;
}

// Only the scratchpad read decides.
int16_t read_ds1820(int16_t fd, _roms* rom_list, int16_t sensor, int16_t opts) {
  MatchROM(fd, fail_time, rom_list, sensor);
  ReadTemperature(fd, fail_time, read_time);
  return report_ds1820(fd, rom_list, sensor, opts);
}

// ---------------------------------------------------------------------------
// The 12-bit families: DS18B20, DS1822, DS1825, DS28EA00 and MAX31850. Their
// conversion takes up to 750 ms at 12 bits, and a scratchpad read before it
// ends holds the previous value: old data shown as new. An externally
// powered sensor is polled until it reports the end; a parasite-powered one
// (a read slot would cut its supply) and a clone that cannot be polled get
// the data sheet's time.

constexpr int kConfigurationByte = 4;
constexpr int kReserved6Byte = 6;
constexpr int kMax31850ColdJunctionLsb = 2;

constexpr VerboseLine kTwelveBitVerboseLines[] = {
    {"  Temp LSB      : 0x%02X\n", 0}, {"  Temp MSB      : 0x%02X\n", 1},
    {"  TH            : 0x%02X\n", 2}, {"  TL            : 0x%02X\n", 3},
    {"  Config        : 0x%02X\n", 4}, {"  CRC           : 0x%02X\n", 8},
};
constexpr VerboseLine kMax31850VerboseLines[] = {
    {"  Thermo LSB    : 0x%02X\n", 0}, {"  Thermo MSB    : 0x%02X\n", 1},
    {"  Cold Jct LSB  : 0x%02X\n", 2}, {"  Cold Jct MSB  : 0x%02X\n", 3},
    {"  Config        : 0x%02X\n", 4}, {"  CRC           : 0x%02X\n", 8},
};

// The data sheet's longest conversion, in ms, at 9 to 12 bits, and the
// MAX31850's.
constexpr int16_t kConversionMs[] = {94, 188, 375, 750};
constexpr int16_t kLongestConversionMs = 750;
constexpr int16_t kMax31850ConversionMs = 100;

bool twelve_bit_family(uint8_t family) {
  return family == kDs18b20Family || family == kDs1822Family || family == kDs1825Family || family == kDs28ea00Family;
}

bool max31850(uint8_t family, const uint8_t* scratch) {
  return family == kDs1825Family && (scratch[kConfigurationByte] & 0x80) != 0;
}

int resolution_bits(const uint8_t* scratch) { return 9 + ((scratch[kConfigurationByte] >> 5) & 0x03); }

int16_t conversion_ms(uint8_t family, const uint8_t* scratch) {
  return max31850(family, scratch) ? kMax31850ConversionMs : kConversionMs[resolution_bits(scratch) - 9];
}

// A sensor that still polls past this has hung: a quarter over the data
// sheet's time, which genuine parts and the clones known keep well inside.
int16_t poll_bound(int16_t conversion) { return static_cast<int16_t>(conversion + conversion / 4); }

int16_t raw_temperature(const uint8_t* scratch) {
  return static_cast<int16_t>(static_cast<uint16_t>(scratch[kTemperatureByte] | (scratch[kSignByte] << 8)));
}

// What a run learns of each 12-bit sensor; kept only from readings that
// succeeded, so that a sensor absent once (its slots all read 1) is not
// taken for externally powered or unpollable for the rest of the run.
struct SensorFacts {
  uint8_t rom[8];
  bool power_known;
  bool parasite;
  bool unpollable;
  int16_t conversion;  // ms, of the resolution last read; the longest until then
};
std::vector<SensorFacts> sensor_facts;

// Standard error has said that a parasite-powered device keeps CONVERT_ALL
// from converting the bus at once.
bool parasite_noted = false;

void forget_sensor_facts() {
  sensor_facts.clear();
  parasite_noted = false;
}

SensorFacts& facts_of(const uint8_t* rom) {
  for (SensorFacts& facts : sensor_facts)
    if (memcmp(facts.rom, rom, sizeof facts.rom) == 0) return facts;
  SensorFacts facts = {{}, false, false, false, kLongestConversionMs};
  memcpy(facts.rom, rom, sizeof facts.rom);
  sensor_facts.push_back(facts);
  return sensor_facts.back();
}

// How a conversion was waited for.
struct ConversionWait {
  int16_t waited;     // the fixed wait in ms, or -1 when the sensor reported the end
  bool parasite;      // Read Power Supply said so, or could not tell
  bool unpollable;    // it answered 1 right after Convert T
  // The end was polled on the whole bus, where a device that cannot be
  // polled looks done as soon as the others are.
  bool bus_polled = false;
};

// Convert T with the wait that the sensor allows; false when the
// conversion cannot be waited for (the messages are out).
bool convert_twelve_bit(int16_t fd, _roms* rom_list, int16_t sensor, SensorFacts& facts, ConversionWait& wait) {
  wait = {-1, facts.parasite, facts.unpollable};
  if (!facts.power_known) {
    MatchROM(fd, fail_time, rom_list, sensor);
    // A failed query counts as parasite power: the full wait is safe for both.
    wait.parasite = ReadPWR(fd, fail_time) <= 0;
  }
  MatchROM(fd, fail_time, rom_list, sensor);
  if (wait.parasite || wait.unpollable) {
    ReadTemperature(fd, fail_time, facts.conversion);
    wait.waited = facts.conversion;
    return true;
  }
  const int16_t busy = ReadTemperaturePolled(fd, fail_time, poll_bound(facts.conversion));
  if (busy < 0) {
    // Perhaps its resolution went up since the last reading.
    facts.conversion = kLongestConversionMs;
    return false;
  }
  if (busy == 0) {
    // No conversion ends that soon: this one cannot be polled. Its end
    // comes when the data sheet says.
    wait.unpollable = true;
    pc::delay(static_cast<unsigned>(facts.conversion - kFirstPoll));
    wait.waited = facts.conversion;
  }
  return true;
}

bool all_zero(const uint8_t* scratch) {
  for (int i = 0; i < kScratchpadSize; ++i)
    if (scratch[i] != 0) return false;
  return true;
}

// The power-on value +85 C, with byte 6 as power-on leaves it: the sensor
// restarted since Convert T, or never saw it. A real 85 C leaves another
// byte 6 on genuine parts; on clones that hold byte 6 the retry costs one
// conversion.
bool power_on_value(const uint8_t* scratch) {
  return raw_temperature(scratch) == 0x0550 && scratch[kReserved6Byte] == 0x0C;
}

// The MAX31850's fault bits, named; null without a fault.
const char* thermocouple_fault(const uint8_t* scratch) {
  static const char* const kFaults[] = {
      nullptr,
      "Thermocouple open circuit",
      "Thermocouple short to GND",
      "Thermocouple open circuit and short to GND",
      "Thermocouple short to VDD",
      "Thermocouple open circuit and short to VDD",
      "Thermocouple short to GND and to VDD",
      "Thermocouple open circuit and short to GND and to VDD",
  };
  const int kind = scratch[kMax31850ColdJunctionLsb] & 0x07;
  if (kind != 0) return kFaults[kind];
  return (scratch[kTemperatureByte] & 0x01) ? "Thermocouple fault" : nullptr;
}

// Degrees from bytes 0 and 1: sixteenths, less the low bits that the
// resolution leaves undefined; the MAX31850's quarter degrees less its two
// flag bits.
float twelve_bit_temp(uint8_t family, const uint8_t* scratch) {
  const uint16_t mask = max31850(family, scratch) ? 0xFFFC : static_cast<uint16_t>(0xFFFF << (12 - resolution_bits(scratch)));
  const int16_t raw = static_cast<int16_t>(static_cast<uint16_t>(raw_temperature(scratch)) & mask);
  return static_cast<float>(raw) / 16.0f;
}

// The scratchpad after a conversion waited for as `wait` says: checked,
// converted once more where it cannot be trusted, and reported.
int16_t report_twelve_bit(int16_t fd, _roms* rom_list, int16_t sensor, SensorFacts& facts,
                          const ConversionWait& wait, int16_t opts) {
  const uint8_t family = rom_list->roms[8 * sensor];
  uint8_t scratch[kScratchpadSize] = {0};
  if (!read_scratchpad_of(fd, rom_list, sensor, scratch)) return -1;
  if (all_zero(scratch)) return reject_scratchpad("Scratchpad is all zeros");
  // A fixed wait shorter than the resolution the sensor shows may have
  // ended before the conversion did.
  const bool too_short = wait.waited >= 0 && wait.waited < conversion_ms(family, scratch);
  // Its power-on value when the bus said done: it was still converting, so
  // it cannot be polled, and later samples wait its full time for it.
  const bool unpollable = wait.unpollable || (wait.bus_polled && power_on_value(scratch));
  if (power_on_value(scratch) || too_short) {
    MatchROM(fd, fail_time, rom_list, sensor);
    ReadTemperature(fd, fail_time, conversion_ms(family, scratch));
    if (!read_scratchpad_of(fd, rom_list, sensor, scratch)) return -1;
    if (all_zero(scratch)) return reject_scratchpad("Scratchpad is all zeros");
  }
  facts.conversion = conversion_ms(family, scratch);
  if (max31850(family, scratch)) {
    if (const char* fault = thermocouple_fault(scratch)) return reject_scratchpad(fault);
  } else if (raw_temperature(scratch) == 0x07FF) {
    return reject_scratchpad("Temperature 127.94 C in Scratchpad, a conversion that failed");
  }
  facts.power_known = true;
  facts.parasite = wait.parasite;
  facts.unpollable = unpollable;
  if (max31850(family, scratch)) {
    report_reading(sensor, rom_list->roms + 8 * sensor, twelve_bit_temp(family, scratch), scratch, kMax31850VerboseLines,
                   std::size(kMax31850VerboseLines), opts);
  } else {
    report_reading(sensor, rom_list->roms + 8 * sensor, twelve_bit_temp(family, scratch), scratch, kTwelveBitVerboseLines,
                   std::size(kTwelveBitVerboseLines), opts);
  }
  return 0;
}

int16_t read_twelve_bit(int16_t fd, _roms* rom_list, int16_t sensor, int16_t opts) {
  SensorFacts& facts = facts_of(rom_list->roms + 8 * sensor);
  ConversionWait wait;
  if (!convert_twelve_bit(fd, rom_list, sensor, facts, wait)) {
    printf("Error reading Scratchpad\n");
    return -1;
  }
  return report_twelve_bit(fd, rom_list, sensor, facts, wait, opts);
}

// ---------------------------------------------------------------------------
// CONVERT_ALL 1: one conversion for the whole bus. Skip ROM with Convert T
// starts every device at once, and the sample then waits once instead of
// once per sensor. Parasite-powered devices converting together draw more
// than a passive adapter's pull-up gives, and their conversions fail: a
// bus with one of them is read one sensor at a time.

// How the conversion of the whole bus was waited for.
struct BusConversion {
  int16_t waited;   // ms waited for in any case
  bool polled;      // read slots said when the devices that signal were done
  bool unpolled;    // no device signalled at all: the families' fixed time was waited
};

// What the wait of the whole bus must cover: the longest that a reading of
// one sensor would wait for any listed sensor.
struct ListedWaits {
  bool any_ds1820 = false;
  bool any_twelve_bit = false;
  int16_t longest_twelve_bit = 0;  // the conversion time of the slowest
  int16_t longest_unpollable = 0;  // of those known not to signal the end
};

ListedWaits listed_waits(const _roms* rom_list) {
  ListedWaits waits;
  for (int16_t sensor = 0; sensor < rom_list->max; ++sensor) {
    const uint8_t* rom = rom_list->roms + 8 * sensor;
    if (!twelve_bit_family(rom[0])) {
      waits.any_ds1820 = true;
      continue;
    }
    const SensorFacts& facts = facts_of(rom);
    waits.any_twelve_bit = true;
    waits.longest_twelve_bit = std::max(waits.longest_twelve_bit, facts.conversion);
    if (facts.unpollable) waits.longest_unpollable = std::max(waits.longest_unpollable, facts.conversion);
  }
  return waits;
}

void note_parasite_device() {
  if (parasite_noted) return;
  parasite_noted = true;
  fprintf(stderr,
          "Note: a device on the bus is parasite-powered; CONVERT_ALL 1 needs every device on its own supply, "
          "so the sensors convert one at a time\n");
}

// Converts every sensor at once; false when the sample is to be read one
// sensor at a time instead: a parasite-powered device answered, or a
// command of the whole bus failed (the readings one at a time then say
// what fails, in their own words).
bool convert_bus(int16_t fd, const _roms* rom_list, BusConversion& conversion) {
  const int16_t power = ReadPowerAll(fd, fail_time);
  if (power < 0) return false;
  if (power == 0) {
    note_parasite_device();
    return false;
  }
  const ListedWaits waits = listed_waits(rom_list);
  const int16_t ds1820_wait = waits.any_ds1820 && read_time > 0 ? read_time : 0;
  conversion = {std::max(ds1820_wait, waits.longest_unpollable), waits.any_twelve_bit, false};
  const int16_t bound = waits.any_twelve_bit ? poll_bound(waits.longest_twelve_bit) : 0;
  const int16_t busy = ConvertAll(fd, fail_time, conversion.waited, bound);
  if (busy < 0) return false;
  if (waits.any_twelve_bit && busy == 0) {
    // As for one sensor that answers 1 at once: none of them can be polled,
    // and their end comes when the data sheet says.
    const int16_t already = std::max(conversion.waited, kFirstPoll);
    if (waits.longest_twelve_bit > already) pc::delay(static_cast<unsigned>(waits.longest_twelve_bit - already));
    conversion = {std::max(conversion.waited, waits.longest_twelve_bit), false, true};
  }
  return true;
}

// One listed sensor's scratchpad after the conversion of the whole bus:
// the same checks, texts and facts as a reading of that sensor alone.
int16_t report_converted(int16_t fd, _roms* rom_list, int16_t sensor, const BusConversion& conversion,
                         int16_t opts) {
  const uint8_t* rom = rom_list->roms + 8 * sensor;
  if (!twelve_bit_family(rom[0])) return report_ds1820(fd, rom_list, sensor, opts);
  SensorFacts& facts = facts_of(rom);
  const bool polled = conversion.polled && !facts.unpollable;
  const ConversionWait wait = {static_cast<int16_t>(polled ? -1 : conversion.waited), false,
                               facts.unpollable || conversion.unpolled, polled};
  return report_twelve_bit(fd, rom_list, sensor, facts, wait, opts);
}

// The conversion and the scratchpad's meaning follow the family code of the
// listed ROM; every family the program does not know reads as a DS1820.
int16_t read_sensor(int16_t fd, _roms* rom_list, int16_t sensor, int16_t opts) {
  // A number the list does not hold has no ROM code: nothing goes on the bus.
  if (rom_list->roms == nullptr || sensor < 0 || sensor >= rom_list->max) {
    printf("Sensor %d is not in the sensor list\n", sensor);
    return -1;
  }
  if (twelve_bit_family(rom_list->roms[8 * sensor])) return read_twelve_bit(fd, rom_list, sensor, opts);
  return read_ds1820(fd, rom_list, sensor, opts);
}

// In formats 2 and 3 the column says which sensor a value is: a failed
// reading keeps its column, empty, or every later sensor's value would
// move into the column of the one before it.
int16_t keep_column(int16_t result) {
  if (result < 0 && formats_per_sample()) send_text("\t");
  return result;
}

}  // namespace

int16_t read_temp(int16_t fd, _roms* rom_list, int16_t sensor, int16_t opts) {
  return keep_column(read_sensor(fd, rom_list, sensor, opts));
}

int16_t read_all(int16_t fd, _roms* rom_list, int16_t opts) {
  // A failing sensor does not stop the others.
  BusConversion conversion;
  if (convert_all == 1 && rom_list->roms != nullptr && rom_list->max > 0 && convert_bus(fd, rom_list, conversion)) {
    for (int16_t sensor = 0; sensor < rom_list->max; ++sensor)
      keep_column(report_converted(fd, rom_list, sensor, conversion, opts));
    return 0;
  }
  for (int16_t sensor = 0; sensor < rom_list->max; ++sensor) read_temp(fd, rom_list, sensor, opts);
  return 0;
}

float do_temp(const uint8_t* scratch) {
  int16_t raw = scratch[kTemperatureByte];
  if (scratch[kSignByte] != 0) raw = static_cast<int16_t>(raw - 256);
  // Drops the half-degree bit; negative values round toward minus infinity.
  raw = static_cast<int16_t>(raw >> 1);
  float temp = static_cast<float>(raw);
  temp = temp - 0.25f;
  const int16_t counts = static_cast<int16_t>(scratch[kCountPerCByte] - scratch[kCountRemainByte]);
  float hi_precision = static_cast<float>(counts);
  hi_precision = hi_precision / static_cast<float>(scratch[kCountPerCByte]);
  temp = temp + hi_precision;
  return temp;
}

namespace {

// The Fahrenheit value is that of the PC's extended precision, a 64-bit
// significand rounded to nearest, ties to even, after every step. A long
// double of at least 64 bits gives the same printed digits; a shorter one
// (the double of 32-bit ARM) prints a different last digit for some
// readings, so there each step is done in integers, rounded as the 64-bit
// significand rounds it.
constexpr int kExtendedBits = 64;
constexpr bool kLongDoubleIsWideEnough = std::numeric_limits<long double>::digits >= kExtendedBits;

// sign * significand * 2^exponent, the significand's top bit set.
struct Extended {
  bool negative;
  uint64_t significand;
  int exponent;
};

// A 128-bit magnitude: high * 2^64 + low.
struct Wide {
  uint64_t high;
  uint64_t low;
};

bool is_zero(Wide x) { return x.high == 0 && x.low == 0; }

bool less(Wide a, Wide b) { return a.high != b.high ? a.high < b.high : a.low < b.low; }

// Shifted right by `count` bits; any 1 shifted out is kept in the lowest
// bit, which lies far enough below the 64 bits kept to decide the rounding
// as the bits lost would.
Wide shift_right_jamming(Wide x, int count) {
  if (count == 0) return x;
  if (count >= 128) return {0, is_zero(x) ? 0u : 1u};
  Wide shifted;
  uint64_t lost;
  if (count >= 64) {
    shifted = {0, count == 64 ? x.high : x.high >> (count - 64)};
    lost = x.low | (count == 64 ? 0 : x.high << (128 - count));
  } else {
    shifted = {x.high >> count, (x.low >> count) | (x.high << (64 - count))};
    lost = x.low << (64 - count);
  }
  if (lost != 0) shifted.low |= 1;
  return shifted;
}

// magnitude * 2^exponent rounded to 64 significant bits; `inexact` says
// that bits below the magnitude were not zero.
Extended round_to_extended(bool negative, Wide magnitude, int exponent, bool inexact) {
  if (is_zero(magnitude)) return {false, 0, 0};
  while ((magnitude.high >> 63) == 0) {
    magnitude = {(magnitude.high << 1) | (magnitude.low >> 63), magnitude.low << 1};
    --exponent;
  }
  Extended rounded{negative, magnitude.high, exponent + 64};
  const bool half = (magnitude.low >> 63) != 0;
  const bool above_half = (magnitude.low << 1) != 0 || inexact;
  if (half && (above_half || (rounded.significand & 1) != 0)) {
    if (++rounded.significand == 0) {
      rounded.significand = uint64_t{1} << 63;
      ++rounded.exponent;
    }
  }
  return rounded;
}

// m * 9 / 5 for the finite, non-zero float m * 2^e: the product is exact
// in 64 bits, the quotient rounded once.
Extended times_nine_fifths(bool negative, uint64_t m, int e) {
  const uint64_t nine_m = 9 * m;  // below 2^28
  // Quotient digits of 32 bits: the remainder stays below 5, so each
  // partial dividend fits in 64 bits. Four digits give 96 bits beyond the
  // binary point, more than the rounding needs.
  uint64_t digits[4] = {nine_m / 5, 0, 0, 0};
  uint64_t remainder = nine_m % 5;
  for (int i = 1; i < 4; ++i) {
    const uint64_t dividend = remainder << 32;
    digits[i] = dividend / 5;
    remainder = dividend % 5;
  }
  const Wide quotient{(digits[0] << 32) | digits[1], (digits[2] << 32) | digits[3]};
  return round_to_extended(negative, quotient, e - 96, remainder != 0);
}

// a + b, rounded once.
Extended add(Extended a, Extended b) {
  // Each significand one bit down, so that a carry has room.
  Wide wide_a{a.significand >> 1, a.significand << 63};
  Wide wide_b{b.significand >> 1, b.significand << 63};
  int exponent_a = a.exponent - 63;
  int exponent_b = b.exponent - 63;
  if (exponent_a < exponent_b || (exponent_a == exponent_b && less(wide_a, wide_b))) {
    std::swap(a, b);
    std::swap(wide_a, wide_b);
    std::swap(exponent_a, exponent_b);
  }
  wide_b = shift_right_jamming(wide_b, exponent_a - exponent_b);
  Wide sum;
  if (a.negative == b.negative) {
    sum.low = wide_a.low + wide_b.low;
    sum.high = wide_a.high + wide_b.high + (sum.low < wide_a.low);
  } else {
    sum.low = wide_a.low - wide_b.low;
    sum.high = wide_a.high - wide_b.high - (wide_a.low < wide_b.low);
  }
  return round_to_extended(a.negative, sum, exponent_a, false);
}

constexpr Extended kThirtyTwo{false, uint64_t{1} << 63, 5 - 63};

}  // namespace

long double c2f_extended(float temp) {
  if (!std::isfinite(temp) || temp == 0.0f) return static_cast<long double>(temp) * 9.0L / 5.0L + 32.0L;
  int exponent = 0;
  const float fraction = std::frexp(std::fabs(temp), &exponent);
  constexpr int kFloatBits = std::numeric_limits<float>::digits;
  const auto significand = static_cast<uint64_t>(std::ldexp(fraction, kFloatBits));
  const Extended fahrenheit = add(times_nine_fifths(std::signbit(temp), significand, exponent - kFloatBits), kThirtyTwo);
  const long double magnitude = std::ldexp(static_cast<long double>(fahrenheit.significand), fahrenheit.exponent);
  return fahrenheit.negative ? -magnitude : magnitude;
}

long double c2f(float temp) {
  if (!kLongDoubleIsWideEnough) return c2f_extended(temp);
  long double fahrenheit = static_cast<long double>(temp) * 9.0L;
  fahrenheit = fahrenheit / 5.0L;
  fahrenheit = fahrenheit + 32.0L;
  return fahrenheit;
}

int16_t log_line(const char* buf) {
  if (formats_per_sample()) return append_to_log(buf) == Appended::kWhole ? 0 : -1;
  FILE* file = fopen(log_file, "a");
  if (file == nullptr) {
    printf("Error opening logfile: %s\n", log_file);
    return -1;
  }
  // Where this text begins: a text the disk cannot take is cut off again,
  // so that the file holds whole texts only.
  const long before = fseek(file, 0, SEEK_END) == 0 ? ftell(file) : -1;
  const std::tm now = pc::local_time(pc::time_seconds());
  char temp[kTextSize];
  const locale_t locale = c_locale();
  const size_t length = locale != static_cast<locale_t>(0)
                            ? strftime_l(temp, sizeof temp, "%b %d %H:%M:%S ", &now, locale)
                            : strftime(temp, sizeof temp, "%b %d %H:%M:%S ", &now);
  if (length == 0) temp[0] = '\0';
  bool written = fprintf(file, "%s%s", temp, buf) >= 0;
  written = fflush(file) == 0 && written;
  if (!written && before >= 0 && ftruncate(fileno(file), before) != 0) {
    // The file cannot be cut either; the message below still tells.
  }
  written = fclose(file) == 0 && written;
  // A full disk loses the text as surely as a file that cannot be opened,
  // and says so instead of counting it as written.
  if (!written) {
    printf("Error writing logfile: %s\n", log_file);
    return -1;
  }
  return 0;
}

}  // namespace quillmar
