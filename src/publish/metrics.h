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
  // `bus` labels every series (bus_identity()). With `path` empty the
  // series are kept for text() alone (METRICS_LISTEN without METRICS).
  MetricsFile(std::string path, std::string bus);

  void reading(const Reading& reading);
  // A sensor asked for that gave no reading: its last value stays, marked as
  // not current; `cause` is counted where failures are (a service).
  void failed(const std::string& rom, const std::string& cause);
  // Whether a service finds the sensor on its bus, and when it last did.
  void presence(const std::string& rom, bool present, int64_t last_seen);
  // The sensor's series leave the file (a sensor taken out of the list).
  void forget(const std::string& rom) { series_.erase(rom); }
  // From now on the file counts the failures and gives the sample's
  // duration, as a service's file does.
  void count_failures() { service_ = true; }
  // Replaces the file whole (files/replace_file.h). A failure is said once
  // on standard error until a write succeeds again.
  void write(int64_t sample_time, double sample_seconds = 0);
  // The file's text as write() would write it.
  std::string text(int64_t sample_time, double sample_seconds = 0) const;

 private:
  std::string path_;
  std::string bus_;
  bool service_ = false;
  // By ROM code, in the order of the file.
  std::map<std::string, Series> series_;
  std::string reported_;  // the cause last said, empty once writing works
  bool earlier_leftovers_removed_ = false;  // once a run, before its first write
};

// The whole of `text` to `path`, replaced as files::replace_file replaces
// it; false with `error` saying why.
bool replace_file(const std::string& path, const std::string& text, std::string* error);

}  // namespace quillmar::publish

#endif
