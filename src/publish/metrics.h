// The metrics file of a run: every sensor a sample asked for, replaced whole
// after each sample, so that the node exporter never reads half a file.
#ifndef QUILLMAR_PUBLISH_METRICS_H
#define QUILLMAR_PUBLISH_METRICS_H

#include <cstdint>
#include <map>
#include <string>

#include "publish/messages.h"

namespace quillmar::publish {

class MetricsFile {
 public:
  explicit MetricsFile(std::string path);

  void reading(const Reading& reading);
  // A sensor asked for that gave no reading: its last value stays, marked as
  // not current.
  void failed(int16_t sensor, const std::string& rom);
  // Replaces the file whole (files/replace_file.h). A failure is said once
  // on standard error until a write succeeds again.
  void write(int64_t sample_time);

 private:
  std::string path_;
  std::map<int16_t, Series> series_;
  std::string reported_;  // the cause last said, empty once writing works
};

// The whole of `text` to `path`, replaced as files::replace_file replaces
// it; false with `error` saying why.
bool replace_file(const std::string& path, const std::string& text, std::string* error);

}  // namespace quillmar::publish

#endif
