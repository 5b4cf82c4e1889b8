// quillmar-bus started as a child process for the tests and benchmarks
// that drive the program over a real pseudo-terminal: it serves a bus file
// and prints the terminal's path as its first line, which is read here. The
// server is stopped with SIGTERM and waited for when the object goes.
#ifndef QUILLMAR_TOOLS_QUILLMAR_BUS_SERVER_PROCESS_H
#define QUILLMAR_TOOLS_QUILLMAR_BUS_SERVER_PROCESS_H

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace quillmar::test {

// Starts `program` with the argument words `words` (the first is its name),
// its standard error to `err_file` when one is named, else wherever this
// process's goes, and reads the first line it prints into `first_line`,
// which stays empty when none came within five seconds. The child's id, or
// -1 when it could not be started.
inline pid_t start_announcing_process(const std::string& program, std::vector<std::string> words,
                                      const std::string& err_file, std::string* first_line) {
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(&word[0]);
  argv.push_back(nullptr);
  int out[2];
  if (pipe(out) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    if (!err_file.empty()) {
      const int err = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(err, 2);
    }
    close(out[0]);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  close(out[1]);
  std::string line;
  struct pollfd entry = {out[0], POLLIN, 0};
  while (pid > 0 && line.find('\n') == std::string::npos && poll(&entry, 1, 5000) == 1) {
    char buffer[256];
    const ssize_t got = read(out[0], buffer, sizeof buffer);
    if (got <= 0) break;
    line.append(buffer, static_cast<size_t>(got));
  }
  close(out[0]);
  if (line.find('\n') != std::string::npos) *first_line = line.substr(0, line.find('\n'));
  return pid;
}

class ServerProcess {
 public:
  // `program` is the path of quillmar-bus. Its standard error goes to
  // `err_file` when one is named, else wherever this process's goes; a
  // `link` is passed on as its -l LINK, a `latency` in milliseconds as its
  // -u MS. The terminal stays empty when the server could not be started
  // or did not name a terminal within five seconds.
  ServerProcess(const std::string& program, const std::string& bus_file, const std::string& err_file = "",
                const std::string& link = "", const std::string& latency = "") {
    std::vector<std::string> words = {"quillmar-bus"};
    if (!link.empty()) words.insert(words.end(), {"-l", link});
    if (!latency.empty()) words.insert(words.end(), {"-u", latency});
    words.push_back(bus_file);
    pid_ = start_announcing_process(program, words, err_file, &terminal_);
  }

  ~ServerProcess() { stop(); }

  // Interrupts the server and waits until it has written its end report.
  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  const std::string& terminal() const { return terminal_; }

 private:
  pid_t pid_ = -1;
  std::string terminal_;
};

}  // namespace quillmar::test

#endif
