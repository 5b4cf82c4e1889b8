/*
 * Keeps the latest state of each sensor in a map and writes it out as one metrics file. reading(),
 * failed() and presence() only change the map; write() renders it through text() and
 * metrics_text() and then replaces the file. Failures are counted only after count_failures() has
 * been called, so a service has to call it before its first sample. The class takes no lock, so
 * its callers must not use one object from two threads at once.
 */
#include "publish/metrics.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "files/replace_file.h"
#include "keyword_names.h"

namespace quillmar::publish {

namespace {

const char kCollectorSuffix[] = ".prom";

// The size is compared first because the subtraction is unsigned and would wrap for a text shorter
// than the ending.
bool ends_with(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Earlier versions wrote the file through a temporary named NAME.XXXXXX,
// unlocked, and a run killed in that moment left it for good. Such a file
// is told by its name, by its text (metrics of this program) and by its
// age: those versions renamed it within a moment of making it, so one that
// nobody touched for a minute belongs to no live writer.
constexpr time_t kEarlierLeftoverAge = 60;
const char kMetricsTextStart[] = "# HELP quillmar_";

// For the base quillmar.prom this accepts quillmar.prom.a1B2c3: 13 characters, a dot and six
// letters or digits. The length test comes first, so the later indexing stays inside the name.
bool earlier_leftover_name(const char* name, const std::string& base) {
  constexpr size_t kRandom = 6;
  if (strlen(name) != base.size() + 1 + kRandom || strncmp(name, base.c_str(), base.size()) != 0 ||
      name[base.size()] != '.')
    return false;
  for (size_t i = base.size() + 1; name[i] != '\0'; ++i)
    if (!isalnum(static_cast<unsigned char>(name[i]))) return false;
  return true;
}

bool is_earlier_leftover(int folder, const char* name) {
  // O_NONBLOCK keeps the open from hanging on a FIFO of that name, and O_NOFOLLOW refuses a
  // symbolic link. The checks below use the descriptor, so type, age and text all belong to the
  // same opened file.
  const int fd = openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  // Without the terminating zero, since the file's text goes on after these characters.
  char start[sizeof kMetricsTextStart - 1];
  const bool old_enough = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_mtime + kEarlierLeftoverAge <= time(nullptr);
  // A file too young is not read at all, and one shorter than the expected start fails the length
  // comparison; both are left in place.
  const bool ours = old_enough && read(fd, start, sizeof start) == static_cast<ssize_t>(sizeof start) &&
                    memcmp(start, kMetricsTextStart, sizeof start) == 0;
  close(fd);
  return ours;
}

void remove_earlier_leftovers(const std::string& path) {
  const size_t slash = path.rfind('/');
  // /var/lib/x.prom splits into /var/lib and x.prom, a bare x.prom is looked for in the current
  // folder, and /x.prom in the root.
  const std::string folder_path = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  DIR* dir = opendir(folder_path.c_str());
  if (dir == nullptr) return;
  // This descriptor belongs to `dir`; closedir() closes it, so it must not be closed separately.
  const int folder = dirfd(dir);
  while (const dirent* entry = readdir(dir)) {
    if (earlier_leftover_name(entry->d_name, base) && is_earlier_leftover(folder, entry->d_name))
      unlinkat(folder, entry->d_name, 0);
  }
  closedir(dir);
}

}  // namespace

// A name with another ending only draws the warning; the file is written there all the same.
MetricsFile::MetricsFile(std::string path, std::string bus) : path_(std::move(path)), bus_(std::move(bus)) {
  // The collector reads only files named *.prom; any other name is a file
  // nobody will ever see.
  if (!path_.empty() && !ends_with(path_, kCollectorSuffix)) {
    fprintf(stderr, "quillmar: %s %s: the node exporter's textfile collector reads only files ending in %s\n",
            keyword::kMetrics, path_.c_str(), kCollectorSuffix);
  }
}

void MetricsFile::reading(const Reading& reading) {
  // Creates the series when the sensor is first seen, here as in failed() and presence(), so these
  // may come in whatever order.
  Series& series = series_[reading.rom];
  series.rom = reading.rom;
  series.celsius = reading.celsius;
  series.success = true;
  series.last_success = reading.time;
}

// Leaves celsius and last_success alone. A sensor that has failed from the start therefore has an
// empty celsius, and its temperature line is omitted.
void MetricsFile::failed(const std::string& rom, const std::string& cause) {
  Series& series = series_[rom];
  series.rom = rom;
  series.success = false;
  if (service_) ++series.failures[cause];
}

void MetricsFile::presence(const std::string& rom, bool present, int64_t last_seen) {
  Series& series = series_[rom];
  series.rom = rom;
  series.present = present ? 1 : 0;
  series.last_seen = last_seen;
}

std::string MetricsFile::text(int64_t sample_time, double sample_seconds) const {
  std::vector<Series> all;
  for (const auto& entry : series_) all.push_back(entry.second);
  // The map hands the series over sorted by ROM code, so the order of lines stays stable between
  // writes. Outside a service, -1 suppresses the service's metrics whatever duration was passed.
  return metrics_text(bus_, all, sample_time, service_ ? sample_seconds : -1);
}

void MetricsFile::write(int64_t sample_time, double sample_seconds) {
  if (path_.empty()) return;
  if (!earlier_leftovers_removed_) {
    remove_earlier_leftovers(path_);
    // Set whether or not the folder could be searched, so the cleanup is tried just once.
    earlier_leftovers_removed_ = true;
  }
  std::string error;
  if (replace_file(path_, text(sample_time, sample_seconds), &error)) {
    // Forgetting the cause lets the same error be printed again if it returns after a success.
    // While writes keep failing, only a change of cause prints a new line.
    reported_.clear();
  } else if (error != reported_) {
    fprintf(stderr, "quillmar: %s %s: %s; the readings go on without it\n", keyword::kMetrics, path_.c_str(), error.c_str());
    reported_ = error;
  }
}

// `error` must not be null and is set only on failure. A refused link is reported ahead of the
// errno value in `failure`, because it names the actual obstacle.
bool replace_file(const std::string& path, const std::string& text, std::string* error) {
  int failure = 0;
  std::string refused_link;
  if (files::replace_file(path, text, &failure, &refused_link)) return true;
  if (!refused_link.empty()) {
    *error = "not written: it leads through " + refused_link +
             ", a link of another user in a folder that anyone may write, which is not followed";
    return false;
  }
  *error = std::string("cannot be written: ") + strerror(failure);
  return false;
}

}  // namespace quillmar::publish
