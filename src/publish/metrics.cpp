#include "publish/metrics.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace quillmar::publish {

namespace {

const char kCollectorSuffix[] = ".prom";

bool ends_with(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

}  // namespace

MetricsFile::MetricsFile(std::string path, std::string bus) : path_(std::move(path)), bus_(std::move(bus)) {
  // The collector reads only files named *.prom; any other name is a file
  // nobody will ever see.
  if (!ends_with(path_, kCollectorSuffix)) {
    fprintf(stderr, "quillmar: METRICS %s: the node exporter's textfile collector reads only files ending in %s\n",
            path_.c_str(), kCollectorSuffix);
  }
}

void MetricsFile::reading(const Reading& reading) {
  Series& series = series_[reading.rom];
  series.rom = reading.rom;
  series.celsius = reading.celsius;
  series.success = true;
  series.last_success = reading.time;
}

void MetricsFile::failed(const std::string& rom, const std::string& cause) {
  Series& series = series_[rom];
  series.rom = rom;
  series.success = false;
  if (service_) ++series.failures[cause];
}

void MetricsFile::write(int64_t sample_time, double sample_seconds) {
  std::vector<Series> all;
  for (const auto& entry : series_) all.push_back(entry.second);
  std::string error;
  if (replace_file(path_, metrics_text(bus_, all, sample_time, service_ ? sample_seconds : -1), &error)) {
    reported_.clear();
  } else if (error != reported_) {
    fprintf(stderr, "quillmar: METRICS %s: %s; the readings go on without it\n", path_.c_str(), error.c_str());
    reported_ = error;
  }
}

bool replace_file(const std::string& path, const std::string& text, std::string* error) {
  // The temporary name does not end in .prom, so the collector passes over it.
  std::string temp_name = path + ".XXXXXX";
  const int fd = mkstemp(&temp_name[0]);
  if (fd < 0) {
    *error = std::string("cannot be written: ") + strerror(errno);
    return false;
  }
  // mkstemp makes it private; the exporter runs as a user of its own and
  // must be able to read it, as a file created directly would allow.
  const mode_t mask = umask(0);
  umask(mask);
  int failure = fchmod(fd, 0666 & ~mask) == 0 ? 0 : errno;
  for (size_t done = 0; failure == 0 && done < text.size();) {
    const ssize_t wrote = ::write(fd, text.data() + done, text.size() - done);
    if (wrote > 0) {
      done += static_cast<size_t>(wrote);
    } else if (wrote == 0) {
      failure = EIO;  // a regular file that takes nothing would take nothing forever
    } else if (errno != EINTR) {
      failure = errno;
    }
  }
  if (close(fd) != 0 && failure == 0) failure = errno;
  if (failure == 0 && rename(temp_name.c_str(), path.c_str()) != 0) failure = errno;
  if (failure != 0) {
    *error = std::string("cannot be written: ") + strerror(failure);
    unlink(temp_name.c_str());
    return false;
  }
  return true;
}

}  // namespace quillmar::publish
