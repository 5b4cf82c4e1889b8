// Any bytes as quillmar.cfg: the reader must stay inside its buffers and the
// list's block, and every setting that -i holds must read back the same after
// it writes the file. -i reads the file whole, past a broken line, as here; a
// run without -i stops at the broken line, so what it holds is no measure of
// what -i writes.
//
// Input: the file, then optionally a zero byte and the values that a run
// holds beside what the file gave it, each ended by a zero byte: the log
// path of -l, then a metrics path, an MQTT host, topic prefix, user,
// password file and CA file (as a file of a later run may give them). An
// empty value leaves the setting as the file gave it. A value keeps the
// characters of host names and paths alone, and a prefix no empty level.
//
// The values may be as long as a path: the lines of the added settings
// are read whole, and -i must write them back so that they read the same.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "publish/publish.h"
#include "quillmar.h"
#include "work_folder.h"

namespace {

namespace publish = quillmar::publish;

// As long as a path may be on Linux; the log path as long as -l takes.
constexpr size_t kLongestValue = 4095;
constexpr size_t kLongestLogPath = quillmar::kLogFileSize - 1;

struct Settings {
  uint8_t serial_port;
  std::string log_file;
  int16_t fail_time;
  int16_t read_time;
  std::string families;
  int16_t convert_all;
  int16_t service;
  int32_t rescan_seconds;
  std::string max_step;
  publish::Settings published;
  std::string roms;

  bool operator==(const Settings& o) const {
    const publish::Settings& p = published;
    const publish::Settings& q = o.published;
    return serial_port == o.serial_port && log_file == o.log_file && fail_time == o.fail_time &&
           read_time == o.read_time && families == o.families && convert_all == o.convert_all &&
           service == o.service && rescan_seconds == o.rescan_seconds && max_step == o.max_step &&
           p.mqtt_host == q.mqtt_host && p.mqtt_port == q.mqtt_port && p.mqtt_prefix == q.mqtt_prefix &&
           p.mqtt_user == q.mqtt_user && p.mqtt_password_file == q.mqtt_password_file &&
           p.mqtt_ca_file == q.mqtt_ca_file && p.metrics_path == q.metrics_path && roms == o.roms;
  }
};

Settings snapshot(const quillmar::_roms& list) {
  Settings s;
  s.serial_port = quillmar::serial_port;
  size_t log_length = strnlen(quillmar::log_file, quillmar::kLogFileSize);
  if (log_length == quillmar::kLogFileSize) abort();  // lost its terminating zero
  s.log_file.assign(quillmar::log_file, log_length);
  s.fail_time = quillmar::fail_time;
  s.read_time = quillmar::read_time;
  if (quillmar::settings.family_count < 1 || quillmar::settings.family_count > quillmar::kMaxFamilies) abort();
  s.families.assign(reinterpret_cast<const char*>(quillmar::settings.families), static_cast<size_t>(quillmar::settings.family_count));
  s.convert_all = quillmar::settings.convert_all;
  s.service = quillmar::settings.service;
  s.rescan_seconds = quillmar::settings.rescan_seconds;
  s.max_step = quillmar::settings.max_step_text;
  s.published = quillmar::settings.publishing;
  if (list.max < 0) abort();
  if (list.max > 0 && list.roms == nullptr) abort();
  if (list.max > 0) s.roms.assign(reinterpret_cast<const char*>(list.roms), 8 * static_cast<size_t>(list.max));
  return s;
}

std::string file_bytes(const char* name) {
  FILE* file = fopen(name, "rb");
  if (!file) abort();
  std::string bytes;
  char buffer[4096];
  for (size_t got; (got = fread(buffer, 1, sizeof buffer, file)) > 0;) bytes.append(buffer, got);
  fclose(file);
  return bytes;
}

void start_afresh(quillmar::_roms* list) {
  quillmar::reset_settings();
  list->roms = nullptr;
  list->max = 0;
}

void release(quillmar::_roms* list) {
  free(list->roms);
  list->roms = nullptr;
  list->max = 0;
}

// The characters of `value` that `allowed` holds.
std::string kept(const std::string& value, const char* allowed) {
  std::string result;
  for (char c : value)
    if (c != '\0' && strchr(allowed, c) != nullptr) result += c;
  return result;
}

const char kPathCharacters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._-/";
const char kHostCharacters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789.-";

// Levels of a topic, none empty.
std::string topic_prefix(const std::string& value) {
  std::string result;
  size_t start = 0;
  const std::string text = kept(value, kPathCharacters);
  while (start <= text.size()) {
    size_t end = text.find('/', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) result += (result.empty() ? "" : "/") + text.substr(start, end - start);
    start = end + 1;
  }
  return result;
}

// `value` cut to the longest a value may be, without an empty last level.
std::string fitted(std::string value) {
  if (value.size() > kLongestValue) value.resize(kLongestValue);
  while (!value.empty() && value.back() == '/') value.pop_back();
  return value;
}

// The values after the file's zero byte, onto the settings the file gave.
void hold_beside_the_file(const std::vector<std::string>& values) {
  auto value = [&](size_t i) { return i < values.size() ? values[i] : std::string(); };
  publish::Settings& p = quillmar::settings.publishing;

  const std::string log_path = kept(value(0), kPathCharacters).substr(0, kLongestLogPath);
  if (!log_path.empty()) memcpy(quillmar::log_file, log_path.c_str(), log_path.size() + 1);

  std::string metrics = fitted(kept(value(1), kPathCharacters));
  if (!metrics.empty()) p.metrics_path = metrics;

  std::string host = kept(value(2), kHostCharacters);
  std::string prefix = topic_prefix(value(3));
  if (!host.empty() || !prefix.empty()) {
    if (p.mqtt_host.empty()) {
      p.mqtt_host = "broker";
      p.mqtt_port = 1883;
      p.mqtt_prefix = "quillmar";
    }
    host = fitted(host);
    if (!host.empty()) p.mqtt_host = host;
    prefix = fitted(prefix);
    if (!prefix.empty()) p.mqtt_prefix = prefix;
  }

  std::string user = kept(value(4), kPathCharacters);
  std::string password_file = kept(value(5), kPathCharacters);
  if (!user.empty() || !password_file.empty()) {
    if (p.mqtt_user.empty()) {
      p.mqtt_user = "quillmar";
      p.mqtt_password_file = "mqtt.pw";
    }
    user = fitted(user);
    if (!user.empty()) p.mqtt_user = user;
    password_file = fitted(password_file);
    if (!password_file.empty()) p.mqtt_password_file = password_file;
  }

  std::string ca_file = fitted(kept(value(6), kPathCharacters));
  if (!ca_file.empty()) p.mqtt_ca_file = ca_file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quillmar::fuzz::enter_work_folder("rcfile");
  const uint8_t* end_of_file = static_cast<const uint8_t*>(memchr(data, 0, size));
  const size_t file_size = end_of_file ? static_cast<size_t>(end_of_file - data) : size;
  std::vector<std::string> values;
  for (size_t i = file_size + 1; i <= size && end_of_file != nullptr;) {
    const uint8_t* end = static_cast<const uint8_t*>(memchr(data + i, 0, size - i));
    const size_t length = end ? static_cast<size_t>(end - (data + i)) : size - i;
    values.emplace_back(reinterpret_cast<const char*>(data + i), length);
    i += length + 1;
  }

  FILE* f = fopen("quillmar.cfg", "wb");
  if (!f) abort();
  if (file_size > 0 && fwrite(data, 1, file_size, f) != file_size) abort();
  if (fclose(f) != 0) abort();

  quillmar::_roms list;
  start_afresh(&list);
  quillmar::read_rcfile_whole("quillmar.cfg", &list);
  hold_beside_the_file(values);
  const Settings held = snapshot(list);

  if (quillmar::write_rcfile("quillmar.cfg", &list) != 0) abort();
  const std::string written = file_bytes("quillmar.cfg");
  release(&list);
  start_afresh(&list);
  quillmar::read_rcfile_whole("quillmar.cfg", &list);
  const Settings read_back = snapshot(list);
  // The lines the snapshot does not hold (the sensors' names, offsets and
  // resolutions among them) read back the same too: the file they are
  // written to again is the same file.
  if (quillmar::write_rcfile("quillmar.cfg", &list) != 0) abort();
  const std::string written_again = file_bytes("quillmar.cfg");
  release(&list);
  start_afresh(&list);

  if (!(held == read_back)) abort();
  if (written != written_again) abort();
  return 0;
}
