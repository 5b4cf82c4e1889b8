#include "publish/metrics.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "files/replace_file.h"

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
  int failure = 0;
  if (files::replace_file(path, text, &failure)) return true;
  *error = std::string("cannot be written: ") + strerror(failure);
  return false;
}

}  // namespace quillmar::publish
