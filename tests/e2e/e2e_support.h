// End-to-end harness: runs a built program as a user would, in a fresh
// temporary folder pre-seeded with files, with a clean environment and a
// hard time limit, and hands back its output, its exit status and the
// folder's files.
//
//   quillmar::test::Invocation call;
//   call.args = {"-s1", "-a"};
//   call.env = {{"QUILLMAR_COM1", "sim:" + quillmar::test::source_path("examples/demo.bus")}};
//   quillmar::test::Run run = quillmar::test::run(call, {{"quillmar.cfg", "TTY 1\n"}});
//   EXPECT_EQ(run.status, 0);
//   EXPECT_EQ(run.file("quillmar.cfg"), "...");
//
// Environment: the test's own, less QUILLMAR_COM1..4, TZ, LANG and every
// LC_* variable, with LC_ALL=C; then whatever the invocation names. Standard
// input is /dev/null. A program that outlives its time limit is killed with
// its whole process group and the test fails.
#ifndef QUILLMAR_TESTS_E2E_E2E_SUPPORT_H
#define QUILLMAR_TESTS_E2E_E2E_SUPPORT_H

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillmar::test {

// File name (relative to the folder, may hold sub-folders) -> bytes.
using Files = std::map<std::string, std::string>;

struct Invocation {
  std::vector<std::string> args;           // the words after argv[0]
  std::map<std::string, std::string> env;  // set on top of the clean environment
  std::string argv0 = "quillmar";          // what the program sees as its name
  std::string program;                     // empty: the built quillmar
  std::chrono::milliseconds timeout = std::chrono::seconds(30);
};

struct Outcome {
  std::string out;         // standard output, byte for byte
  std::string err;         // standard error, byte for byte
  int status = -1;         // exit status 0..255; -1 when the program did not exit
  int signal = 0;          // the signal that ended it, 0 after a normal exit
  bool timed_out = false;  // killed at the time limit
  double cpu_seconds = 0;  // processor time of the program, user and system

  // Status and both streams with unprintable bytes escaped, for traces.
  std::string describe() const;
};

class Folder {
 public:
  explicit Folder(const Files& files = {});
  ~Folder();  // removes the folder and all in it, unless QUILLMAR_E2E_KEEP is set
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;

  const std::string& path() const { return path_; }

  // Creates missing sub-folders; replaces an existing file.
  void write(const std::string& name, const std::string& bytes) const;
  // The whole file, or nothing when it does not exist or cannot be read.
  std::optional<std::string> read(const std::string& name) const;
  // Every file below the folder, as relative paths, sorted.
  std::vector<std::string> names() const;

  // Runs the program with this folder as its current folder.
  Outcome run(const Invocation& call) const;

 private:
  std::string path_;
};

// One run in a fresh folder, which stays alive as long as the Run does.
struct Run : Outcome {
  std::shared_ptr<Folder> folder;
  std::optional<std::string> file(const std::string& name) const { return folder->read(name); }
};
Run run(const Invocation& call, const Files& files = {});

// Paths of the source and build trees, e.g. source_path("examples/demo.bus").
std::string source_path(const std::string& relative);
std::string binary_path(const std::string& relative);

// The whole file at `path` (empty when it cannot be read), and the same of
// a file of the source tree, e.g. source_file("README.md").
std::string whole_file(const std::string& path);
std::string source_file(const std::string& relative);

// Bytes with everything outside printable ASCII escaped (\n, \t, \xF8).
std::string escaped(const std::string& bytes);

// The lines of `text` without their line ends (\n, or \r\n as in CSV); a
// last line without one is a line too.
std::vector<std::string> lines_of(const std::string& text);

}  // namespace quillmar::test

#endif
