// The table of quillmar.cfg's keywords: each one's name, reader, writer,
// reset and what it does, in one place. The names themselves are spelled
// in src/keyword_names.h, which the rows and every message that names a
// keyword share.
//
// A new keyword is its name in keyword_names.h and a row in kKeywords
// below, where its line should stand in
// the file that -i writes, and its reader and writer beside the others of
// its kind: Match::kWholeWord, a reader that takes its values through the
// shared readers of config_words.h, a writer that writes nothing while the
// setting is at its default (so that files without it stay as they were),
// and a reset. Its setting goes into `Settings` (quillmar.h), or into the
// struct of the part that owns it (publish::Settings). Its name must not
// begin with one of the first six (the build checks it). Its line goes into
// the file of every keyword in tests/rcfile_added_lines_test.cpp, and the
// manual names it (tests/keyword_docs_test.cpp checks both pages).
#include "keywords.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "keyword_names.h"
#include "net/listen_address.h"
#include "output_formats.h"
#include "publish/metrics_server.h"
#include "sensor_setup.h"
#include "settings.h"

namespace quillmar {

namespace {

const Settings& defaults() {
  static const Settings kDefaults;
  return kDefaults;
}

// --- The shared parts of the readers and writers.

// The next word as a number of 16 or 8 bits; 0 when the line ends before
// it. Standard error says what a number was taken as where that is not
// what the file says.
int16_t next16(KeywordLine* line, const char* what) {
  const std::string_view word = line->words.next();
  return word.empty() ? 0 : taken16(std::string(word).c_str(), line_of(line->place) + ": " + what);
}

uint8_t next8(KeywordLine* line, const char* what) {
  const std::string_view word = line->words.next();
  return word.empty() ? 0 : taken8(std::string(word).c_str(), line_of(line->place) + ": " + what);
}

LineRead read_if(bool read) { return read ? LineRead::kRead : LineRead::kRefused; }

// The words of the whole line behind its keyword, past any zero byte: the
// lines that set sensors up look at all of it, and their checks refuse a
// zero byte in a value.
Words whole_line_words(const KeywordLine* line) {
  Words words(line->text);
  words.next();  // the keyword
  return words;
}

// A line that says what is wrong with it names its keyword first.
bool refused(const char* name, const std::string& reason, std::string* why) {
  *why = std::string(name) + " " + reason;
  return false;
}

bool put_number(FILE* file, const char* name, int value) { return fprintf(file, "%s %d\n", name, value) >= 0; }

bool put_text(FILE* file, const char* name, const std::string& value) {
  return value.empty() || fprintf(file, "%s %s\n", name, value.c_str()) >= 0;
}

bool put_flag(FILE* file, const char* name, bool set) { return !set || fprintf(file, "%s 1\n", name) >= 0; }

bool default_families() {
  return settings.family_count == defaults().family_count && settings.families[0] == defaults().families[0];
}

// --- The first six: the port, the log path, the two times and the list.

LineRead read_tty(KeywordLine* line, std::string*) {
  serial_port = next8(line, line->name);
  return LineRead::kRead;
}

bool write_tty(FILE* file, const char* name, const _roms*) { return put_number(file, name, serial_port); }

enum class LogPath { kWhole, kCut, kTooLong };

// The path of a LOG line. A path of more than a few dozen characters runs
// on past the piece just read (the writer puts any path of log_file on one
// line), so the pieces that follow belong to this line and are read here,
// up to its end. kCut when the line went on after the path, which is then
// ignored; kTooLong, with log_file as it was, for a path longer than
// log_file can hold.
LogPath read_log_path(KeywordLine* line) {
  LineRest rest = {line->file, line->at_ctrl_z, {}, line->length, static_cast<int>(line->keyword_at), false};
  memcpy(rest.piece, line->text.data(), static_cast<size_t>(line->length));
  auto blank = [](int ch) { return ch == ' ' || ch == '\t'; };
  char path[kLogFileSize];
  int n = 0;
  // A zero byte ends what the line says, as it ends every other line's.
  int ch = line_char(&rest);
  while (ch > 0 && !blank(ch)) ch = line_char(&rest);  // the keyword
  while (ch > 0 && blank(ch)) ch = line_char(&rest);
  while (ch > 0 && !blank(ch)) {
    if (n == kLogFileSize - 1) return LogPath::kTooLong;
    path[n++] = static_cast<char>(ch);
    ch = line_char(&rest);
  }
  path[n] = '\0';
  bool more = false;
  for (; ch != -1; ch = line_char(&rest)) more = more || !blank(ch);
  strcpy(log_file, path);
  return more ? LogPath::kCut : LogPath::kWhole;
}

LineRead read_log(KeywordLine* line, std::string* why) {
  const LogPath path = read_log_path(line);
  line->read_to_line_end = true;
  if (path == LogPath::kTooLong) {
    *why = "has a log path longer than " + std::to_string(kLogFileSize - 1) + " characters";
    return LineRead::kRefused;
  }
  // A path with a blank is cut there, and the readings go to a file the
  // user never named.
  if (path == LogPath::kCut) {
    fprintf(stderr,
            "quillmar: %s: a log path ends at its first blank or tab, so %s sends the readings to \"%s\"; the rest of "
            "the line is ignored\n",
            line_of(line->place).c_str(), line->name, shown_text(log_file).c_str());
  }
  return LineRead::kRead;
}

// A line end, a carriage return or a Ctrl-Z in the path would end the line
// or the whole file for the reader, and the lines behind it (the sensors
// among them) would be lost: the path is stored up to the first of them,
// as a blank cuts it on reading.
bool write_log(FILE* file, const char* name, const _roms*) {
  const int length = static_cast<int>(strcspn(log_file, kPathEnds));
  return length == 0 || fprintf(file, "%s %.*s\n", name, length, log_file) >= 0;
}

LineRead read_fail_time(KeywordLine* line, std::string*) {
  fail_time = next16(line, line->name);
  return LineRead::kRead;
}

bool write_fail_time(FILE* file, const char* name, const _roms*) { return put_number(file, name, fail_time); }

LineRead read_read_time(KeywordLine* line, std::string*) {
  read_time = next16(line, line->name);
  return LineRead::kRead;
}

bool write_read_time(FILE* file, const char* name, const _roms*) { return put_number(file, name, read_time); }

LineRead read_sensors(KeywordLine* line, std::string*) {
  const int16_t count = next16(line, line->name);
  release_list(line->rom_list);
  // A count below 1 describes no list: it ends the reading like a block
  // that cannot be had. The block is cleared, so that a sensor without a
  // ROM line is eight zero bytes.
  uint8_t* block = count > 0 ? static_cast<uint8_t*>(calloc(count, kRomSize)) : nullptr;
  if (block == nullptr) return LineRead::kEnds;
  line->rom_list->roms = block;
  line->rom_list->max = count;
  return LineRead::kRead;
}

std::string sensors_text(const char* name, int16_t count) { return std::string(name) + " " + std::to_string(count); }

bool write_sensors(FILE* file, const char* name, const _roms* rom_list) {
  return fprintf(file, "%s\n", sensors_text(name, rom_list->max).c_str()) >= 0;
}

LineRead read_rom(KeywordLine* line, std::string*) {
  const int16_t sensor = next16(line, line->name);
  // A ROM line must name a sensor of the list announced before it;
  // anything else is a broken file, not a place to write to.
  _roms* list = line->rom_list;
  if (list->roms == nullptr || sensor < 0 || sensor >= list->max) return LineRead::kRefused;
  uint8_t* rom = rom_of(list, sensor);
  for (int byte = 0; byte < kRomSize; ++byte) rom[byte] = next8(line, "a ROM byte");
  return LineRead::kRead;
}

// Every byte with a blank behind it, the last one's too.
std::string rom_text(const char* name, const _roms* rom_list, int16_t sensor) {
  std::string line = std::string(name) + " " + std::to_string(sensor) + " ";
  for (int byte = 0; byte < kRomSize; ++byte) line += std::to_string(rom_of(rom_list, sensor)[byte]) + " ";
  return line;
}

bool write_rom(FILE* file, const char* name, const _roms* rom_list) {
  bool ok = true;
  for (int16_t i = 0; ok && i < rom_list->max; ++i) ok = fprintf(file, "%s\n", rom_text(name, rom_list, i).c_str()) >= 0;
  return ok;
}

// --- What the bus is asked: the families a search keeps, one conversion.

// Each a decimal family code that the program can read; a code given twice
// counts once. Refused, with the setting as it was, for a line without
// codes or with anything else on it.
// The families a FAMILIES line may name, for its messages: "16 (DS1820),
// 40 (DS18B20), ...".
std::string readable_families() {
  std::string text;
  for (const Family& family : kFamilies) {
    text += (text.empty() ? "" : ", ") + std::to_string(family.code) + " (" + family.name + ")";
  }
  return text;
}

LineRead read_families(KeywordLine* line, std::string* why) {
  uint8_t codes[kMaxFamilies];
  int16_t count = 0;
  for (std::string_view word = line->words.next(); !word.empty(); word = line->words.next()) {
    long code = 0;
    // -i and the hints show ROM codes in hexadecimal, so 0x28 is the likely
    // slip; the line takes the decimal code.
    if (!all_digits(word) || word.size() > 3 || !read_whole_number(word, 0, 255, &code)) {
      return read_if(refused(line->name,
                             "has \"" + shown_text(std::string(word)) +
                                 "\" where a family code in decimal belongs; the codes it takes are " +
                                 readable_families(),
                             why));
    }
    if (family_index(static_cast<uint8_t>(code)) < 0) {
      char hex[8];
      snprintf(hex, sizeof hex, "0x%02lX", code);
      return read_if(refused(line->name,
                             "names family " + std::to_string(code) + " (" + hex +
                                 "), which holds no thermometer the program reads; the codes it takes are " +
                                 readable_families(),
                             why));
    }
    if (memchr(codes, static_cast<int>(code), static_cast<size_t>(count)) == nullptr) {
      codes[count++] = static_cast<uint8_t>(code);
    }
  }
  if (count == 0) {
    return read_if(refused(line->name, "names no family; the codes it takes are " + readable_families(), why));
  }
  memcpy(settings.families, codes, static_cast<size_t>(count));
  settings.family_count = count;
  settings.families_named = true;
  return LineRead::kRead;
}

// Files of the DS1820 alone stay as they always were.
bool write_families(FILE* file, const char*, const _roms*) {
  return default_families() ||
         fprintf(file, "%s\n", families_line(settings.families, settings.family_count).c_str()) >= 0;
}

LineRead read_convert_all(KeywordLine* line, std::string*) {
  bool set = false;
  if (!read_flag(&line->words, &set)) return LineRead::kRefused;
  settings.convert_all = set ? 1 : 0;
  return LineRead::kRead;
}

bool write_convert_all(FILE* file, const char* name, const _roms*) {
  return put_flag(file, name, settings.convert_all == 1);
}

// --- How -i keeps the list and how the readings come out.

LineRead read_keep_numbers(KeywordLine* line, std::string* why) {
  Words words = whole_line_words(line);
  bool keep = false;
  if (!read_flag(&words, &keep)) return read_if(refused(line->name, "needs 1 (or 0) and nothing after it", why));
  settings.keep_numbers = keep;
  return LineRead::kRead;
}

bool write_keep_numbers(FILE* file, const char* name, const _roms*) {
  return put_flag(file, name, settings.keep_numbers);
}

LineRead read_output(KeywordLine* line, std::string* why) {
  Words words = whole_line_words(line);
  const std::string word(words.next());
  if (words.at_end() && output_named(word, &settings.output)) return LineRead::kRead;
  return read_if(refused(line->name, "needs one of " + output_words() + ", and nothing after it", why));
}

bool write_output(FILE* file, const char* name, const _roms*) {
  const char* word = output_word(settings.output);
  return word == nullptr || fprintf(file, "%s %s\n", name, word) >= 0;
}

// --- The lines that set a sensor up by its ROM code.

bool read_setup_rom(const char* name, Words* words, uint8_t* rom, std::string* why) {
  std::string reason;
  return read_rom_code(words->next(), rom, &reason) || refused(name, reason, why);
}

LineRead read_name(KeywordLine* line, std::string* why) {
  Words words = whole_line_words(line);
  uint8_t rom[kRomSize];
  if (!read_setup_rom(line->name, &words, rom, why)) return LineRead::kRefused;
  const std::string_view name = words.rest();
  if (name.empty()) return read_if(refused(line->name, "gives the sensor no name", why));
  if (!printable_utf8(name)) {
    return read_if(refused(line->name, "has a name that is not UTF-8 text, or holds a control character", why));
  }
  setup_for(rom).name = std::string(name);
  return LineRead::kRead;
}

bool write_name(FILE* file, const char* name, const SensorSetup& setup) {
  return setup.name.empty() || fprintf(file, "%s %s %s\n", name, rom_digits(setup.rom).c_str(), setup.name.c_str()) >= 0;
}

LineRead read_offset(KeywordLine* line, std::string* why) {
  Words words = whole_line_words(line);
  uint8_t rom[kRomSize];
  if (!read_setup_rom(line->name, &words, rom, why)) return LineRead::kRefused;
  const std::string_view word = words.next();
  float degrees = 0;
  if (!read_degrees(word, &degrees) || !words.at_end()) {
    return read_if(refused(
        line->name, "needs the offset in degrees Celsius after the ROM code, such as -0.25, and nothing after it", why));
  }
  SensorSetup& setup = setup_for(rom);
  setup.offset_text = std::string(word);
  setup.offset = degrees;
  return LineRead::kRead;
}

bool write_offset(FILE* file, const char* name, const SensorSetup& setup) {
  return setup.offset_text.empty() ||
         fprintf(file, "%s %s %s\n", name, rom_digits(setup.rom).c_str(), setup.offset_text.c_str()) >= 0;
}

LineRead read_resolution(KeywordLine* line, std::string* why) {
  Words words = whole_line_words(line);
  uint8_t rom[kRomSize];
  if (!read_setup_rom(line->name, &words, rom, why)) return LineRead::kRefused;
  if (!family_resolution_settable(rom[0])) {
    return read_if(refused(
        line->name, "names a sensor of family " + std::to_string(rom[0]) + ", whose resolution cannot be set", why));
  }
  const std::string_view word = words.next();
  const int bits = word == "9" ? 9 : word == "10" ? 10 : word == "11" ? 11 : word == "12" ? 12 : 0;
  if (bits == 0 || !words.at_end()) {
    return read_if(refused(line->name, "needs a resolution of 9 to 12 bits after the ROM code, and nothing after it", why));
  }
  setup_for(rom).resolution = static_cast<int16_t>(bits);
  return LineRead::kRead;
}

bool write_resolution(FILE* file, const char* name, const SensorSetup& setup) {
  return setup.resolution == 0 || fprintf(file, "%s %s %d\n", name, rom_digits(setup.rom).c_str(), setup.resolution) >= 0;
}

void reset_sensors() { settings.sensors.clear(); }

// --- The service.

LineRead read_service(KeywordLine* line, std::string*) {
  bool set = false;
  if (!read_flag(&line->words, &set)) return LineRead::kRefused;
  settings.service = set ? 1 : 0;
  return LineRead::kRead;
}

bool write_service(FILE* file, const char* name, const _roms*) { return put_flag(file, name, settings.service == 1); }

// --- The servers a service runs.

// A numeric address and a port, loopback where only the port is given
// (`default_port` above 0: a port may be left out), kept as "ADDRESS:PORT".
LineRead read_listen_address(KeywordLine* line, int default_port, std::string* kept, std::string* why) {
  const std::string word(line->words.next());
  if (word.empty() || !line->words.at_end()) return LineRead::kRefused;
  net::ListenAddress address;
  std::string wrong;
  if (!net::parse_listen_address(word, default_port, &address, &wrong)) {
    refused(line->name, shown_text(word) + ": " + wrong, why);
    return LineRead::kRefused;
  }
  *kept = net::listen_text(address);
  return LineRead::kRead;
}

LineRead read_owserver(KeywordLine* line, std::string* why) {
  return read_listen_address(line, 0, &settings.owserver, why);
}

bool write_owserver(FILE* file, const char* name, const _roms*) { return put_text(file, name, settings.owserver); }

// Up to a day: a service that searches less often than once a day has
// little use for it, and RESCAN 0 turns it off.
constexpr long kLongestRescan = 86400;

LineRead read_rescan(KeywordLine* line, std::string* why) {
  long seconds = 0;
  if (!read_whole_number(line->words.next(), 0, kLongestRescan, &seconds) || !line->words.at_end()) {
    return read_if(refused(line->name, "needs the seconds between two searches, 0 to 86400, and nothing after them", why));
  }
  settings.rescan_seconds = static_cast<int32_t>(seconds);
  return LineRead::kRead;
}

bool write_rescan(FILE* file, const char* name, const _roms*) {
  return settings.rescan_seconds == defaults().rescan_seconds || put_number(file, name, settings.rescan_seconds);
}

// More than this is no filter: no thermometer spans it.
constexpr float kLargestStep = 1000;

LineRead read_max_step(KeywordLine* line, std::string* why) {
  const std::string_view word = line->words.next();
  float degrees = 0;
  if (!read_degrees(word, &degrees) || !(degrees > 0) || degrees > kLargestStep || !line->words.at_end()) {
    return read_if(refused(line->name, "needs the largest step in degrees Celsius, above 0, such as 5, and nothing "
                                       "after it", why));
  }
  settings.max_step = degrees;
  settings.max_step_text = std::string(word);
  return LineRead::kRead;
}

bool write_max_step(FILE* file, const char* name, const _roms*) {
  return put_text(file, name, settings.max_step_text);
}

// --- Publishing.

publish::Settings& publishing() { return settings.publishing; }

constexpr size_t kShownPrefix = 200;

// A prefix word that the broker takes, or false with `why` saying otherwise
// (a missing word is a line that is not understood).
bool read_prefix(const char* name, std::string_view word, std::string* prefix, std::string* why) {
  if (word.empty()) return false;
  const std::string text(word);
  const std::string refusal = publish::prefix_refusal(text);
  if (!refusal.empty()) {
    // A prefix as long as a line may be is shown by its start.
    const std::string shown = shown_text(text.size() > kShownPrefix ? text.substr(0, kShownPrefix) + "..." : text);
    *why = std::string("has a topic prefix for ") + name + " that the broker will not take: \"" + shown + "\" " +
           refusal + "; nothing is published";
    return false;
  }
  *prefix = text;
  return true;
}

LineRead read_mqtt(KeywordLine* line, std::string* why) {
  const std::string host(line->words.next());
  long port = 0;
  // A host that is a path is the broker's Unix socket, which has no port:
  // its port is written 0.
  const bool socket = !host.empty() && host[0] == '/';
  if (host.empty() || !read_whole_number(line->words.next(), socket ? 0 : 1, socket ? 0 : 65535, &port)) {
    return LineRead::kRefused;
  }
  std::string prefix;
  if (!read_prefix(line->name, line->words.next(), &prefix, why)) return LineRead::kRefused;
  // Words after the prefix were always dropped; a file that works today
  // keeps working, and its user learns that they say nothing.
  if (!line->words.at_end()) {
    fprintf(stderr, "quillmar: %s: %s takes a host, a port and a topic prefix; \"%s\" after them is ignored\n",
            line_of(line->place).c_str(), line->name, shown_text(std::string(line->words.rest())).c_str());
  }
  publishing().mqtt_host = host;
  publishing().mqtt_port = static_cast<int>(port);
  publishing().mqtt_prefix = prefix;
  return LineRead::kRead;
}

bool write_mqtt(FILE* file, const char* name, const _roms*) {
  const publish::Settings& s = publishing();
  return s.mqtt_host.empty() ||
         fprintf(file, "%s %s %d %s\n", name, s.mqtt_host.c_str(), s.mqtt_port, s.mqtt_prefix.c_str()) >= 0;
}

void reset_mqtt() {
  publishing().mqtt_host = defaults().publishing.mqtt_host;
  publishing().mqtt_port = defaults().publishing.mqtt_port;
  publishing().mqtt_prefix = defaults().publishing.mqtt_prefix;
}

LineRead read_mqtt_auth(KeywordLine* line, std::string*) {
  const std::string user(line->words.next());
  std::string password_file;
  if (user.empty() || !read_path(&line->words, &password_file)) return LineRead::kRefused;
  publishing().mqtt_user = user;
  publishing().mqtt_password_file = password_file;
  return LineRead::kRead;
}

bool write_mqtt_auth(FILE* file, const char* name, const _roms*) {
  const publish::Settings& s = publishing();
  return s.mqtt_user.empty() || fprintf(file, "%s %s %s\n", name, s.mqtt_user.c_str(), s.mqtt_password_file.c_str()) >= 0;
}

void reset_mqtt_auth() {
  publishing().mqtt_user = defaults().publishing.mqtt_user;
  publishing().mqtt_password_file = defaults().publishing.mqtt_password_file;
}

LineRead read_mqtt_tls(KeywordLine* line, std::string*) { return read_if(read_path(&line->words, &publishing().mqtt_ca_file)); }

bool write_mqtt_tls(FILE* file, const char* name, const _roms*) { return put_text(file, name, publishing().mqtt_ca_file); }

void reset_mqtt_tls() { publishing().mqtt_ca_file = defaults().publishing.mqtt_ca_file; }

LineRead read_mqtt_plaintext(KeywordLine* line, std::string*) {
  return read_if(read_flag(&line->words, &publishing().mqtt_plaintext));
}

bool write_mqtt_plaintext(FILE* file, const char* name, const _roms*) {
  return put_flag(file, name, publishing().mqtt_plaintext);
}

void reset_mqtt_plaintext() { publishing().mqtt_plaintext = defaults().publishing.mqtt_plaintext; }

LineRead read_mqtt_expire(KeywordLine* line, std::string*) {
  long seconds = 0;
  if (!read_whole_number(line->words.next(), 1, INT_MAX, &seconds)) return LineRead::kRefused;
  publishing().mqtt_expire_seconds = static_cast<int>(seconds);
  return LineRead::kRead;
}

bool write_mqtt_expire(FILE* file, const char* name, const _roms*) {
  return publishing().mqtt_expire_seconds <= 0 || put_number(file, name, publishing().mqtt_expire_seconds);
}

void reset_mqtt_expire() { publishing().mqtt_expire_seconds = defaults().publishing.mqtt_expire_seconds; }

LineRead read_mqtt_discovery(KeywordLine* line, std::string* why) {
  return read_if(read_prefix(line->name, line->words.next(), &publishing().discovery_prefix, why));
}

bool write_mqtt_discovery(FILE* file, const char* name, const _roms*) {
  return put_text(file, name, publishing().discovery_prefix);
}

void reset_mqtt_discovery() { publishing().discovery_prefix = defaults().publishing.discovery_prefix; }

LineRead read_metrics(KeywordLine* line, std::string*) { return read_if(read_path(&line->words, &publishing().metrics_path)); }

bool write_metrics(FILE* file, const char* name, const _roms*) { return put_text(file, name, publishing().metrics_path); }

void reset_metrics() { publishing().metrics_path = defaults().publishing.metrics_path; }

LineRead read_metrics_listen(KeywordLine* line, std::string* why) {
  return read_listen_address(line, publish::kDefaultMetricsPort, &publishing().metrics_listen, why);
}

bool write_metrics_listen(FILE* file, const char* name, const _roms*) {
  return put_text(file, name, publishing().metrics_listen);
}

void reset_metrics_listen() { publishing().metrics_listen = defaults().publishing.metrics_listen; }

// --- The table.
//
// Its order is the order in which -i writes the lines, and among the first
// six the order in which a token is matched to them. To add a keyword:
//   {keyword::kWord, Match::kWholeWord, read_word, write_word, nullptr, reset_word, "VALUE", "what it does"},
// with kWord in src/keyword_names.h
// (a line per set-up sensor: write nullptr, write_for_sensor write_word).
constexpr Keyword kKeywords[] = {
    {keyword::kTty, Match::kLeadingLetters, read_tty, write_tty, nullptr, [] { serial_port = kDefaultSerialPort; },
     "N", "the COM port, 1 to 4"},
    {keyword::kLog, Match::kLeadingLetters, read_log, write_log, nullptr, [] { log_file[0] = '\0'; },
     "PATH", "the readings go to this log file instead of the console"},
    {keyword::kFailTime, Match::kLeadingLetters, read_fail_time, write_fail_time, nullptr,
     [] { fail_time = kDefaultFailTime; }, "N", "the timeout handed to every bus operation"},
    {keyword::kReadTime, Match::kLeadingLetters, read_read_time, write_read_time, nullptr,
     [] { read_time = kDefaultReadTime; }, "MS", "the wait for a DS1820's conversion"},
    {keyword::kFamilies, Match::kWholeWord, read_families, write_families, nullptr,
     [] {
       memcpy(settings.families, defaults().families, sizeof settings.families);
       settings.family_count = defaults().family_count;
       settings.families_named = false;
     },
     "CODE...", "the family codes, in decimal, that a search keeps"},
    {keyword::kConvertAll, Match::kWholeWord, read_convert_all, write_convert_all, nullptr,
     [] { settings.convert_all = defaults().convert_all; },
     "1", "-a converts the whole bus at once where no device is parasite-powered"},
    {keyword::kKeepNumbers, Match::kWholeWord, read_keep_numbers, write_keep_numbers, nullptr,
     [] { settings.keep_numbers = defaults().keep_numbers; }, "1", "-i keeps each listed sensor at its number"},
    {keyword::kOutput, Match::kWholeWord, read_output, write_output, nullptr, [] { settings.output = defaults().output; },
     "csv|json|influx", "a record per sample in place of the format of -o"},
    {keyword::kName, Match::kWholeWord, read_name, nullptr, write_name, reset_sensors,
     "CODE TEXT", "the name of the sensor of this ROM code, to the end of the line"},
    {keyword::kOffset, Match::kWholeWord, read_offset, nullptr, write_offset, reset_sensors,
     "CODE DEGREES", "added to the Celsius value of the sensor of this ROM code before every output"},
    {keyword::kResolution, Match::kWholeWord, read_resolution, nullptr, write_resolution, reset_sensors,
     "CODE BITS", "9 to 12, set once a run on the 12-bit sensor of this ROM code"},
    {keyword::kService, Match::kWholeWord, read_service, write_service, nullptr,
     [] { settings.service = defaults().service; },
     "1", "-a and -t sample every -d seconds until SIGTERM or SIGINT"},
    {keyword::kOwserver, Match::kWholeWord, read_owserver, write_owserver, nullptr,
     [] { settings.owserver = defaults().owserver; }, "ADDRESS:PORT",
     "a service serves its readings over OWFS's owserver protocol (loopback by default)"},
    {keyword::kRescan, Match::kWholeWord, read_rescan, write_rescan, nullptr,
     [] { settings.rescan_seconds = defaults().rescan_seconds; },
     "SECONDS", "a service searches its bus again this often, for sensors that came or went; 0: never"},
    {keyword::kMaxStep, Match::kWholeWord, read_max_step, write_max_step, nullptr,
     [] {
       settings.max_step = defaults().max_step;
       settings.max_step_text = defaults().max_step_text;
     },
     "DEGREES", "a reading that jumps further from its sensor's last is read once more before it counts"},
    {keyword::kMqtt, Match::kWholeWord, read_mqtt, write_mqtt, nullptr, reset_mqtt,
     "HOST PORT PREFIX", "the readings go to this MQTT broker, with Home Assistant discovery"},
    {keyword::kMqttAuth, Match::kWholeWord, read_mqtt_auth, write_mqtt_auth, nullptr, reset_mqtt_auth,
     "USER PASSWORD_FILE", "the broker's login"},
    {keyword::kMqttTls, Match::kWholeWord, read_mqtt_tls, write_mqtt_tls, nullptr, reset_mqtt_tls,
     "CA_FILE", "TLS to the broker, checked against this CA"},
    {keyword::kMqttExpire, Match::kWholeWord, read_mqtt_expire, write_mqtt_expire, nullptr, reset_mqtt_expire,
     "SECONDS", "how long Home Assistant takes a one-shot run's state for current"},
    {keyword::kMqttPlaintext, Match::kWholeWord, read_mqtt_plaintext, write_mqtt_plaintext, nullptr, reset_mqtt_plaintext,
     "1", "a password sent without TLS is meant, and not warned of"},
    {keyword::kMqttDiscovery, Match::kWholeWord, read_mqtt_discovery, write_mqtt_discovery, nullptr, reset_mqtt_discovery,
     "PREFIX", "Home Assistant's discovery prefix, if not homeassistant"},
    {keyword::kMetrics, Match::kWholeWord, read_metrics, write_metrics, nullptr, reset_metrics,
     "PATH", "a Prometheus text file for the node exporter's textfile collector"},
    {keyword::kMetricsListen, Match::kWholeWord, read_metrics_listen, write_metrics_listen, nullptr,
     reset_metrics_listen, "ADDRESS:PORT", "a service serves the metrics at /metrics over HTTP (loopback by default)"},
    {keyword::kSensors, Match::kLeadingLetters, read_sensors, write_sensors, nullptr, nullptr,
     "N", "the number of sensors in the list"},
    {keyword::kRom, Match::kLeadingLetters, read_rom, write_rom, nullptr, nullptr,
     "I B0 ... B7", "sensor I's ROM code, in decimal bytes"},
};

// A token that begins with one of the first six is that keyword, so no
// keyword matched by its whole word may begin with one of them.
constexpr bool begins_with(const char* text, const char* start) {
  for (; *start != '\0'; ++text, ++start)
    if (*text != *start) return false;
  return true;
}

constexpr bool whole_words_reachable() {
  for (const Keyword& whole : kKeywords) {
    if (whole.match != Match::kWholeWord) continue;
    for (const Keyword& leading : kKeywords)
      if (leading.match == Match::kLeadingLetters && begins_with(whole.name, leading.name)) return false;
  }
  return true;
}
static_assert(whole_words_reachable(), "a keyword begins with one of the first six and would be read as it");

}  // namespace

const Keyword* keyword_of(std::string_view token, Match match) {
  for (const Keyword& keyword : kKeywords) {
    if (keyword.match != match) continue;
    const bool matches =
        match == Match::kLeadingLetters ? begins_with_word(token, keyword.name) : same_word(token, keyword.name);
    if (matches) return &keyword;
  }
  return nullptr;
}

namespace {

constexpr size_t kRows = sizeof kKeywords / sizeof kKeywords[0];

bool any_row(const Keyword&, const void*) { return true; }

bool rows_matching(FILE* file, const _roms* rom_list, const Match* match, bool (*wanted)(const Keyword&, const void*),
                   const void* context) {
  auto taken = [&](const Keyword& keyword) {
    return (match == nullptr || keyword.match == *match) && wanted(keyword, context);
  };
  bool ok = true;
  for (size_t row = 0; ok && row < kRows; ++row) {
    const Keyword& keyword = kKeywords[row];
    if (keyword.write != nullptr) {
      if (taken(keyword)) ok = keyword.write(file, keyword.name, rom_list);
    } else if (row == 0 || kKeywords[row - 1].write_for_sensor == nullptr) {
      // The rows of one sensor's set-up, together, sensor by sensor.
      for (const SensorSetup& setup : settings.sensors) {
        for (size_t each = row; ok && each < kRows && kKeywords[each].write_for_sensor != nullptr; ++each)
          if (taken(kKeywords[each])) ok = kKeywords[each].write_for_sensor(file, kKeywords[each].name, setup);
      }
    }
  }
  return ok;
}

}  // namespace

bool write_keywords(FILE* file, const _roms* rom_list) { return rows_matching(file, rom_list, nullptr, any_row, nullptr); }

bool write_keywords(FILE* file, const _roms* rom_list, Match match, bool (*wanted)(const Keyword&, const void*),
                    const void* context) {
  return rows_matching(file, rom_list, &match, wanted, context);
}

std::string keyword_lines(const Keyword& keyword, const _roms* rom_list) {
  char* text = nullptr;
  size_t size = 0;
  FILE* memory = open_memstream(&text, &size);
  if (memory == nullptr) return "";
  rows_matching(memory, rom_list, &keyword.match, [](const Keyword& row, const void* one) { return &row == one; },
                &keyword);
  fclose(memory);
  std::string lines(text, size);
  free(text);
  return lines;
}

std::vector<const Keyword*> keywords_of(Match match) {
  std::vector<const Keyword*> rows;
  for (const Keyword& keyword : kKeywords)
    if (keyword.match == match) rows.push_back(&keyword);
  return rows;
}

void reset_settings() {
  for (const Keyword& keyword : kKeywords)
    if (keyword.reset != nullptr) keyword.reset();
}

namespace {

// The row of the table that `read` reads, so that its name is spelled once.
const Keyword& row_read_by(LineRead (*read)(KeywordLine*, std::string*)) {
  for (const Keyword& keyword : kKeywords)
    if (keyword.read == read) return keyword;
  abort();  // every reader asked for has its row
}

}  // namespace

ListLine list_line_of(std::string_view first_word) {
  const Keyword* keyword = keyword_of(first_word, Match::kLeadingLetters);
  if (keyword == &row_read_by(read_sensors)) return ListLine::kCount;
  if (keyword == &row_read_by(read_rom)) return ListLine::kRom;
  return ListLine::kNone;
}

std::string list_count_line(int16_t count) { return sensors_text(row_read_by(read_sensors).name, count); }

std::string rom_line(const _roms* rom_list, int16_t sensor) {
  return rom_text(row_read_by(read_rom).name, rom_list, sensor);
}

std::vector<KeywordDoc> keyword_docs() {
  std::vector<KeywordDoc> docs;
  for (const Keyword& keyword : kKeywords) docs.push_back({keyword.name, keyword.values, keyword.what});
  return docs;
}

std::string families_line(const uint8_t* codes, int count) {
  std::string line = row_read_by(read_families).name;
  for (int i = 0; i < count; ++i) line += " " + std::to_string(codes[i]);
  return line;
}

}  // namespace quillmar
