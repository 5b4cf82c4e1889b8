// One run of the program in the test's own process, with what it printed.
// The machine it runs on (the emulated PC and its buses) is the test's to
// install before and to reset after.
#ifndef QUILLMAR_TESTS_SUPPORT_IN_PROCESS_RUN_H
#define QUILLMAR_TESTS_SUPPORT_IN_PROCESS_RUN_H

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/main_call.h"

namespace quillmar::test {

struct InProcessRun {
  int16_t status;
  std::string out;  // standard output
  std::string err;  // standard error
};

// `words` after argv[0], called as is (see call_main), both streams captured.
inline InProcessRun call_main_captured(const std::vector<std::string>& words) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const int16_t status = call_main(words);
  std::string err = testing::internal::GetCapturedStderr();
  return {status, testing::internal::GetCapturedStdout(), std::move(err)};
}

// The same in the state of a process that has just started.
inline InProcessRun run_in_process(const std::vector<std::string>& words) {
  as_a_fresh_process();
  return call_main_captured(words);
}

}  // namespace quillmar::test

#endif
