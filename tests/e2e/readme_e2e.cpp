// The README's commands install what they need for what they promise.
#include <gtest/gtest.h>

#include <string>

#include "e2e_support.h"

namespace {

// The command that "builds everything and runs the tests": the block
// that ends with ctest.
std::string test_command() {
  const std::string text = quillmar::test::source_file("README.md");
  const size_t ctest = text.find("&& ctest --test-dir build");
  if (ctest == std::string::npos) return "";
  const size_t begin = text.rfind("```sh\n", ctest);
  return begin == std::string::npos ? "" : text.substr(begin, ctest - begin);
}

// Without these the tests of the kernel's w1 master skip: quillmar-bus
// builds its FUSE tree with libfuse3 and mounts it with fuse3's tools.
TEST(ReadmeCommands, TheTestCommandInstallsWhatTheW1TreeTestsNeed) {
  const std::string command = test_command();
  ASSERT_FALSE(command.empty()) << "the README no longer runs the tests with ctest";
  for (const char* package : {" libfuse3-dev ", " fuse3 "}) {
    EXPECT_NE(command.find(package), std::string::npos) << package << " is not in: " << command;
  }
}

}  // namespace
