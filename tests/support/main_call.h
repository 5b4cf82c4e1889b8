// The program called in this process as main calls it, for the tests, the
// benchmarks and the fuzz targets that run it many times in one process.
#ifndef QUILLMAR_TESTS_SUPPORT_MAIN_CALL_H
#define QUILLMAR_TESTS_SUPPORT_MAIN_CALL_H

#include <cstdint>
#include <string>
#include <vector>

#include "getopt.h"
#include "quillmar.h"

namespace quillmar::test {

// What a process that has just started holds before main runs: a fresh
// option scanner, and the log format and elapsed time that only the
// program's start sets (a run leaves them where it put them).
inline void as_a_fresh_process() {
  quillmar::getopt_reset();
  quillmar::log_format = 1;
  quillmar::elapsed_time = 0;
}

// quillmar_main with "quillmar" and `words` as argv, ended by a null
// pointer as main's is. Touches no state: the caller sets up what the
// call is to find.
inline int16_t call_main(std::vector<std::string> words) {
  words.insert(words.begin(), "quillmar");
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(&word[0]);
  argv.push_back(nullptr);
  return quillmar::quillmar_main(static_cast<int>(words.size()), argv.data());
}

}  // namespace quillmar::test

#endif
