// The records of OUTPUT csv, json and influx.
#include "output_formats.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>

#include <strings.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#if QUILLMAR_HAVE_JSON
#include <nlohmann/json.hpp>
#endif

#include "keyword_names.h"
#include "log_output.h"
#include "quillmar.h"
#include "sensor_setup.h"

namespace quillmar {

namespace {

// RFC 4180 ends every record with CR LF.
const char kCsvLineEnd[] = "\r\n";
const char kMeasurement[] = "quillmar";

struct Record {
  bool open = false;
  int64_t time = 0;
  std::vector<RecordedReading> readings;
};
Record record;

// Facts of the run.
bool header_written = false;  // the console's header row, or the log file's
// The header row that the run's rows stand under; empty before the first.
std::string header_in_force;
bool header_mismatch_said = false;
bool unavailable_said = false;

std::string value_text(double value) {
  char text[64];
  snprintf(text, sizeof text, "%3.2f", value);
  return text;
}

// A field of RFC 4180: quoted, its quotes doubled, when it holds a comma,
// a quote or a line end.
std::string csv_field(const std::string& text) {
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string quoted = "\"";
  for (const char ch : text) {
    if (ch == '"') quoted += '"';
    quoted += ch;
  }
  return quoted + "\"";
}

// A tag value of the line protocol: commas, equals signs and blanks would
// end it, and a backslash before them would escape them.
std::string influx_tag(const std::string& text) {
  std::string escaped;
  for (const char ch : text) {
    if (ch == ',' || ch == '=' || ch == ' ' || ch == '\\') escaped += '\\';
    escaped += ch;
  }
  return escaped;
}

enum class LogKind { kNone, kRegular, kOther };

// What the log path names: nothing yet, a file, or a pipe, a terminal or
// another device, which has no first line to read back (reading a pipe
// would take what another reader is owed).
LogKind log_kind() {
  struct stat st;
  if (stat(log_file, &st) != 0) return LogKind::kNone;
  return S_ISREG(st.st_mode) ? LogKind::kRegular : LogKind::kOther;
}

// The first line of the log file, without its line end, and whether the
// file has anything in it.
bool log_file_first_line(std::string* line) {
  const int fd = open(log_file, O_RDONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return false;
  }
  char buffer[4096];
  bool any = false;
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got <= 0) break;
    any = true;
    const char* end = static_cast<const char*>(memchr(buffer, '\n', static_cast<size_t>(got)));
    line->append(buffer, end != nullptr ? static_cast<size_t>(end - buffer) : static_cast<size_t>(got));
    if (end != nullptr) break;
  }
  close(fd);
  if (!line->empty() && line->back() == '\r') line->pop_back();
  return any;
}

// The header row goes once to the console of a run (and to a pipe or a
// device), and once to a log file: one that already has rows gets none,
// and is told apart when its header names other sensors.
std::string header_for(const std::string& header) {
  // A service's columns change while it runs: a sensor found new adds one
  // at the right, a reload names or takes them out. A value never stands
  // under another sensor's name: the rows after a change get a header row
  // of their own, with every column that stays where it was.
  if (!header_in_force.empty()) {
    if (header == header_in_force) return "";
    header_in_force = header;
    fprintf(stderr, "quillmar: the sensors have changed: a new header row (%s) names the columns of the rows that "
            "follow\n", header.substr(0, header.size() - 2).c_str());
    return header;
  }
  header_in_force = header;
  if (log_file[0] == '\0' || log_kind() == LogKind::kOther) {
    if (header_written) return "";
    header_written = true;
    return header;
  }
  std::string first;
  if (!log_file_first_line(&first)) return header;
  if (first + kCsvLineEnd != header && !header_mismatch_said) {
    header_mismatch_said = true;
    fprintf(stderr, "quillmar: %s begins with another header row than this run's columns (%s); the rows are "
            "appended below it\n", log_file, header.substr(0, header.size() - 2).c_str());
  }
  return "";
}

void write_out(const std::string& text) {
  if (text.empty()) return;
  if (log_file[0] == '\0') {
    fputs(text.c_str(), stdout);
  } else {
    append_whole(text.c_str());
  }
}

}  // namespace

void write_structured(const std::string& text) { write_out(text); }

namespace {

std::string csv_record(int64_t sample_time, const std::vector<RecordedReading>& readings) {
  return header_for(csv_header(readings)) + csv_row(sample_time, readings);
}

// Every form that OUTPUT can ask for: its word in quillmar.cfg, whether
// this build writes it, and the text of one sample.
struct OutputFormat {
  Output output;
  const char* word;
  bool built;
  std::string (*record)(int64_t sample_time, const std::vector<RecordedReading>& readings);
};
const OutputFormat kOutputFormats[] = {
    {Output::kCsv, "csv", true, csv_record},
    {Output::kJson, "json", QUILLMAR_HAVE_JSON != 0, json_line},
    {Output::kInflux, "influx", true, influx_lines},
};

const OutputFormat* format_of(Output output) {
  for (const OutputFormat& format : kOutputFormats)
    if (format.output == output) return &format;
  return nullptr;
}

}  // namespace

bool output_named(const std::string& word, Output* output) {
  // As a C string: what follows a zero byte in the word is not looked at.
  for (const OutputFormat& format : kOutputFormats) {
    if (strcasecmp(word.c_str(), format.word) == 0) {
      *output = format.output;
      return true;
    }
  }
  return false;
}

const char* output_word(Output output) {
  const OutputFormat* format = format_of(output);
  return format != nullptr ? format->word : nullptr;
}

std::string output_words() {
  std::string words;
  const size_t count = std::size(kOutputFormats);
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) words += i + 1 == count ? " and " : ", ";
    words += kOutputFormats[i].word;
  }
  return words;
}

bool structured_output() {
  const OutputFormat* format = format_of(settings.output);
  return format != nullptr && format->built;
}

void note_output_unavailable() {
  if (settings.output != Output::kJson || structured_output() || unavailable_said) return;
  unavailable_said = true;
  fprintf(stderr, "quillmar: this build writes no JSON (nlohmann-json3-dev was missing when it was built); "
          "%s json gives the format of -o instead\n",
          keyword::kOutput);
}

std::string iso_utc_time(int64_t seconds) {
  const time_t t = static_cast<time_t>(seconds);
  std::tm utc{};
  gmtime_r(&t, &utc);
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

std::string csv_header(const std::vector<RecordedReading>& readings) {
  std::string header = "time";
  for (const RecordedReading& reading : readings) header += "," + csv_field(sensor_label(reading.rom));
  return header + kCsvLineEnd;
}

std::string csv_row(int64_t sample_time, const std::vector<RecordedReading>& readings) {
  std::string row = iso_utc_time(sample_time);
  for (const RecordedReading& reading : readings) row += "," + (reading.read ? reading.celsius : "");
  return row + kCsvLineEnd;
}

#if QUILLMAR_HAVE_JSON
std::string json_line(int64_t sample_time, const std::vector<RecordedReading>& readings) {
  nlohmann::ordered_json sample;
  sample["time"] = iso_utc_time(sample_time);
  sample["unix_time"] = sample_time;
  nlohmann::ordered_json sensors = nlohmann::ordered_json::array();
  for (const RecordedReading& reading : readings) {
    const SensorSetup* setup = setup_of(reading.rom);
    nlohmann::ordered_json sensor;
    sensor["sensor"] = reading.sensor;
    sensor["rom"] = rom_digits(reading.rom);
    sensor["name"] = setup != nullptr && !setup->name.empty() ? nlohmann::ordered_json(setup->name) : nullptr;
    sensor["read"] = reading.read;
    // The digits printed, as numbers.
    sensor["celsius"] = reading.read ? nlohmann::ordered_json(strtod(reading.celsius.c_str(), nullptr)) : nullptr;
    sensor["fahrenheit"] =
        reading.read ? nlohmann::ordered_json(strtod(reading.fahrenheit.c_str(), nullptr)) : nullptr;
    sensors.push_back(sensor);
  }
  sample["sensors"] = sensors;
  return sample.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}
#else
std::string json_line(int64_t, const std::vector<RecordedReading>&) { return ""; }
#endif

std::string influx_lines(int64_t sample_time, const std::vector<RecordedReading>& readings) {
  std::string lines;
  const std::string nanoseconds = std::to_string(sample_time) + "000000000";
  for (const RecordedReading& reading : readings) {
    if (!reading.read) continue;
    const SensorSetup* setup = setup_of(reading.rom);
    lines += std::string(kMeasurement) + ",rom=" + rom_digits(reading.rom);
    // A tag may not be empty: a sensor without a name has none.
    if (setup != nullptr && !setup->name.empty()) lines += ",name=" + influx_tag(setup->name);
    lines += " celsius=" + reading.celsius + ",fahrenheit=" + reading.fahrenheit + " " + nanoseconds + "\n";
  }
  return lines;
}

void begin_record(int64_t sample_time, const _roms* rom_list, bool all, int16_t one_sensor) {
  record = Record();
  record.open = true;
  record.time = sample_time;
  const bool listed = rom_list->roms != nullptr && rom_list->max > 0;
  for (int16_t sensor = 0; listed && sensor < rom_list->max; ++sensor) {
    // With both, the one sensor is among all of them.
    if (!all && sensor != one_sensor) continue;
    RecordedReading reading = {sensor, {}, false, "", ""};
    memcpy(reading.rom, rom_of(rom_list, sensor), kRomSize);
    record.readings.push_back(reading);
  }
}

void record_reading(int16_t sensor, float celsius, long double fahrenheit) {
  if (!record.open) return;
  for (RecordedReading& reading : record.readings) {
    if (reading.sensor != sensor) continue;
    reading.read = true;
    reading.celsius = value_text(static_cast<double>(celsius));
    reading.fahrenheit = value_text(static_cast<double>(fahrenheit));
  }
}

void end_record() {
  if (!record.open) return;
  record.open = false;
  // A sample that reads no listed sensor (-i or -v alone, a -t of a number
  // the list does not hold) has nothing to say.
  if (record.readings.empty()) return;
  if (const OutputFormat* format = format_of(settings.output)) write_out(format->record(record.time, record.readings));
}

void forget_output_facts() {
  record = Record();
  header_written = false;
  header_in_force.clear();
  header_mismatch_said = false;
  unavailable_said = false;
}

}  // namespace quillmar
