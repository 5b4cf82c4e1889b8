// quillmar-bus --w1 started as a child process: the simulated kernel w1
// tree of a bus file, mounted through FUSE on a folder of its own. The
// server prints the master folder's path once the tree is mounted; it is
// stopped with SIGTERM (which unmounts the tree) and waited for when the
// object goes, and the mount point is removed after it.
#ifndef QUILLMAR_TESTS_SUPPORT_W1_TREE_PROCESS_H
#define QUILLMAR_TESTS_SUPPORT_W1_TREE_PROCESS_H

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/server_process.h"

namespace quillmar::test {

class W1TreeProcess {
 public:
  // `program` is quillmar-bus; the tree's waits take `time_scale` of their
  // bus time. The master stays empty when the tree was not mounted within
  // five seconds; error() then says what the server said.
  W1TreeProcess(const std::string& program, const std::string& bus_text, const std::string& time_scale = "0.01") {
    char name[] = "/tmp/quillmar-w1-tree-XXXXXX";
    if (mkdtemp(name) == nullptr) return;
    folder_ = name;
    mountpoint_ = folder_ + "/devices";
    mkdir(mountpoint_.c_str(), 0755);
    std::ofstream(folder_ + "/test.bus", std::ios::binary) << bus_text;
    std::vector<std::string> words = {"quillmar-bus", "--w1", mountpoint_, "--time-scale", time_scale,
                                      folder_ + "/test.bus"};
    pid_ = start_announcing_process(program, words, folder_ + "/server.err", &master_);
  }

  ~W1TreeProcess() {
    stop();
    if (folder_.empty()) return;
    unlink((folder_ + "/test.bus").c_str());
    unlink((folder_ + "/server.err").c_str());
    rmdir(mountpoint_.c_str());
    rmdir(folder_.c_str());
  }
  W1TreeProcess(const W1TreeProcess&) = delete;
  W1TreeProcess& operator=(const W1TreeProcess&) = delete;

  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

  // The master folder (MOUNTPOINT/w1_bus_master1), and the mount point.
  const std::string& master() const { return master_; }
  const std::string& mountpoint() const { return mountpoint_; }
  std::string error() const {
    std::ifstream in(folder_ + "/server.err");
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  pid_t pid_ = -1;
  std::string folder_;
  std::string mountpoint_;
  std::string master_;
};

}  // namespace quillmar::test

#endif
