// What the benchmarks share: clocks read as seconds, and the program's
// output sent nowhere while it is measured.
#ifndef QUILLMAR_BENCH_BENCH_SUPPORT_H
#define QUILLMAR_BENCH_BENCH_SUPPORT_H

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>

namespace quillmar::bench {

inline double seconds_of(clockid_t clock) {
  struct timespec now;
  clock_gettime(clock, &now);
  return static_cast<double>(now.tv_sec) + now.tv_nsec * 1e-9;
}

inline double wall_seconds() { return seconds_of(CLOCK_MONOTONIC); }

// The program's lines of output go nowhere while it is measured: standard
// output, and standard error too where `also_errors`.
class MutedOutput {
 public:
  explicit MutedOutput(bool also_errors = false) : also_errors_(also_errors) {
    std::fflush(stdout);
    if (also_errors_) std::fflush(stderr);
    saved_out_ = dup(1);
    if (also_errors_) saved_err_ = dup(2);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    if (also_errors_) dup2(null, 2);
    close(null);
  }
  ~MutedOutput() {
    std::fflush(stdout);
    if (also_errors_) std::fflush(stderr);
    dup2(saved_out_, 1);
    if (also_errors_) dup2(saved_err_, 2);
    close(saved_out_);
    if (also_errors_) close(saved_err_);
  }
  MutedOutput(const MutedOutput&) = delete;
  MutedOutput& operator=(const MutedOutput&) = delete;

 private:
  bool also_errors_;
  int saved_out_ = -1;
  int saved_err_ = -1;
};

}  // namespace quillmar::bench

#endif
