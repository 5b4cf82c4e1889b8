// A fresh temporary folder that a test works in: the program reads and
// writes quillmar.cfg in its current folder, so the test moves there for its
// lifetime and back afterwards.
#ifndef QUILLMAR_TESTS_TEST_FOLDER_H
#define QUILLMAR_TESTS_TEST_FOLDER_H

#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace quillmar::test {

class TestFolder {
 public:
  TestFolder() {
    char name[] = "/tmp/quillmar-test-XXXXXX";
    if (mkdtemp(name) == nullptr) abort();
    path_ = name;
    char* here = getcwd(nullptr, 0);
    if (here == nullptr) abort();
    previous_ = here;
    free(here);
    if (chdir(path_.c_str()) != 0) abort();
  }
  ~TestFolder() {
    if (chdir(previous_.c_str()) != 0) abort();
    for (const std::string& name : names()) unlink((path_ + "/" + name).c_str());
    rmdir(path_.c_str());
  }
  TestFolder(const TestFolder&) = delete;
  TestFolder& operator=(const TestFolder&) = delete;

  const std::string& path() const { return path_; }

  static void write(const std::string& name, const std::string& bytes) {
    std::ofstream out(name, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out.flush()) abort();
  }

  static std::string read(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
  }

  // The names in the folder, "." and ".." left out.
  std::vector<std::string> names() const {
    std::vector<std::string> result;
    DIR* dir = opendir(path_.c_str());
    if (dir == nullptr) return result;
    while (dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") result.push_back(name);
    }
    closedir(dir);
    return result;
  }

 private:
  std::string path_;
  std::string previous_;
};

// Files may grow to `bytes` only while it lives, as on a disk that is full.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    previous_handler_ = signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &previous_);
    rlimit limit = previous_;
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &previous_);
    signal(SIGXFSZ, previous_handler_);
  }

 private:
  rlimit previous_;
  void (*previous_handler_)(int);
};

}  // namespace quillmar::test

#endif
