/*
 * Starts a program with fork and execve inside a temporary folder, gathers its two output streams
 * through pipes and turns its wait status into an Outcome. The free run() makes a Folder from the
 * given files, has it run the program and hands both back, so a test can still read what the
 * program wrote. One deadline covers reading and waiting. The streams are drained before the wait,
 * because a program blocked on a full pipe could not exit. Trouble while setting up is reported as
 * a test failure, not thrown.
 */
#include "e2e_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace quillmar::test {

namespace {

// A runaway program could fill memory before its time limit; beyond this
// its output is drained and dropped.
constexpr size_t kMaxCapture = 64u << 20;

bool is_cleared(const std::string& entry) {
  // An entry without '=' counts as a name in full, since substr() takes npos as the rest of the
  // string.
  const std::string name = entry.substr(0, entry.find('='));
  static const char* const kCleared[] = {"QUILLMAR_COM1", "QUILLMAR_COM2", "QUILLMAR_COM3", "QUILLMAR_COM4",
                                         "TZ", "LANG", "LANGUAGE"};
  for (const char* cleared : kCleared) {
    if (name == cleared) return true;
  }
  return name.compare(0, 3, "LC_") == 0;
}

std::vector<std::string> environment_for(const Invocation& call) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    if (is_cleared(text)) continue;
    // The inherited value must go before the invocation's own is added below; otherwise the name
    // would stand twice and the program might see either.
    if (call.env.count(text.substr(0, text.find('='))) != 0) continue;
    env.push_back(text);
  }
  // The test's own LC_ALL was dropped by the LC_ prefix, so this is the one entry of that name
  // unless the invocation sets it.
  if (call.env.count("LC_ALL") == 0) env.push_back("LC_ALL=C");
  for (const auto& [name, value] : call.env) env.push_back(name + "=" + value);
  return env;
}

// The pointers lead into the strings of `words`, which must outlive the result and stay unchanged.
// execve needs the closing null to find the end of the list.
std::vector<char*> pointers_to(std::vector<std::string>& words) {
  std::vector<char*> pointers;
  for (std::string& word : words) pointers.push_back(&word[0]);
  pointers.push_back(nullptr);
  return pointers;
}

void make_parents(const std::string& path) {
  // Starts at 1 to step over the leading slash and never makes the last part: /tmp/x/a/b makes
  // /tmp, /tmp/x and /tmp/x/a. Results of mkdir are ignored because most of these exist; a real
  // failure shows when write() opens the file.
  for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    mkdir(path.substr(0, slash).c_str(), 0755);
  }
}

int remove_entry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

void collect(const std::string& root, const std::string& relative, std::vector<std::string>* names) {
  const std::string here = relative.empty() ? root : root + "/" + relative;
  DIR* dir = opendir(here.c_str());
  if (dir == nullptr) return;
  while (dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = relative.empty() ? name : relative + "/" + name;
    struct stat st;
    // lstat does not follow links, so a link to a folder is listed as an entry and cannot lead the
    // walk out of the folder or round in a loop. Empty folders leave no name.
    if (lstat((root + "/" + path).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      collect(root, path, names);
    } else {
      names->push_back(path);
    }
  }
  closedir(dir);
}

std::string command_line(const Invocation& call) {
  std::string text = call.argv0;
  for (const std::string& arg : call.args) text += " '" + escaped(arg) + "'";
  return text;
}

}  // namespace

std::string escaped(const std::string& bytes) {
  std::string text;
  // Unsigned, so that a byte such as 0xF8 prints as \xF8; as a negative char it would be widened
  // to FFFFFFF8.
  for (unsigned char c : bytes) {
    if (c == '\n') {
      text += "\\n";
    } else if (c == '\t') {
      text += "\\t";
    } else if (c == '\\') {
      text += "\\\\";
    } else if (c >= 0x20 && c < 0x7F) {
      text += static_cast<char>(c);
    } else {
      char hex[8];
      snprintf(hex, sizeof hex, "\\x%02X", c);
      text += hex;
    }
  }
  return text;
}

std::string Outcome::describe() const {
  std::ostringstream text;
  if (timed_out) {
    text << "killed at its time limit";
  } else if (signal != 0) {
    text << "ended by signal " << signal << " (" << strsignal(signal) << ")";
  } else {
    text << "exit status " << status;
  }
  // The cut to 4000 bytes comes before the escaping, so the text shown can be longer than that.
  text << "\nstdout: " << escaped(out.substr(0, 4000)) << "\nstderr: " << escaped(err.substr(0, 4000));
  return text.str();
}

Folder::Folder(const Files& files) {
  // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
  // pointer to a literal.
  char name[] = "/tmp/quillmar-e2e-XXXXXX";
  if (mkdtemp(name) == nullptr) {
    ADD_FAILURE() << "cannot make a temporary folder: " << strerror(errno);
    // ADD_FAILURE does not stop a constructor; going on with an empty path_ would put the files
    // under the root folder.
    abort();
  }
  path_ = name;
  for (const auto& [file, bytes] : files) write(file, bytes);
}

Folder::~Folder() {
  if (getenv("QUILLMAR_E2E_KEEP") != nullptr) {
    fprintf(stderr, "kept %s\n", path_.c_str());
    return;
  }
  // FTW_DEPTH hands over the contents before their folder, which remove() can delete only when
  // empty. FTW_PHYS removes links themselves and leaves their targets alone.
  nftw(path_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

void Folder::write(const std::string& name, const std::string& bytes) const {
  const std::string path = path_ + "/" + name;
  make_parents(path);
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << bytes;
  // Flushed here so that an error in writing the buffered bytes is seen by the check below.
  file.flush();
  if (!file) ADD_FAILURE() << "cannot write " << path;
}

std::optional<std::string> Folder::read(const std::string& name) const {
  std::ifstream file(path_ + "/" + name, std::ios::binary);
  if (!file) return std::nullopt;
  std::ostringstream bytes;
  bytes << file.rdbuf();
  return bytes.str();
}

std::vector<std::string> Folder::names() const {
  std::vector<std::string> names;
  collect(path_, "", &names);
  std::sort(names.begin(), names.end());
  return names;
}

Outcome Folder::run(const Invocation& call) const {
  Outcome outcome;
  const std::string program = call.program.empty() ? std::string(QUILLMAR_BINARY) : call.program;

  std::vector<std::string> words = {call.argv0};
  words.insert(words.end(), call.args.begin(), call.args.end());
  std::vector<std::string> env = environment_for(call);
  std::vector<char*> argv = pointers_to(words);
  std::vector<char*> envp = pointers_to(env);

  int out_pipe[2];
  int err_pipe[2];
  // O_CLOEXEC closes the original descriptors at execve, while the dup2 copies on 1 and 2 stay
  // open. Without it the program would hold extra write ends, and closing its own stdout would not
  // end the stream.
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << strerror(errno);
    return outcome;
  }

  const auto deadline = std::chrono::steady_clock::now() + call.timeout;
  const pid_t pid = fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << strerror(errno);
    return outcome;
  }
  if (pid == 0) {
    // Its own process group, so that a hang is ended with everything the
    // program started.
    setpgid(0, 0);
    const int null_in = open("/dev/null", O_RDONLY);
    if (null_in < 0 || dup2(null_in, 0) < 0 || dup2(out_pipe[1], 1) < 0 || dup2(err_pipe[1], 2) < 0 ||
        chdir(path_.c_str()) != 0) {
      // _exit skips the exit handlers and stdio buffers copied from the test process, which must
      // run and be flushed only there.
      _exit(127);
    }
    // An ignored signal stays ignored across execve, so the test process's setting would otherwise
    // reach the program.
    signal(SIGPIPE, SIG_DFL);
    execve(program.c_str(), argv.data(), envp.data());
    // Reached only when execve fails. The reason goes into the stderr pipe and so appears in
    // Outcome::err, with status 127.
    const std::string why = "cannot run " + program + ": " + strerror(errno) + "\n";
    ssize_t ignored = ::write(2, why.data(), why.size());
    (void)ignored;
    _exit(127);
  }
  setpgid(pid, pid);  // either side may win the race; both ask the same
  // While the parent holds a write end, read() can never report the end of the stream and the loop
  // below would run to the deadline.
  close(out_pipe[1]);
  close(err_pipe[1]);

  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&outcome.out, &outcome.err};
  int open_streams = 2;
  // A stream ends when its last write end closes, so a background process that keeps stdout open
  // holds this loop until the deadline.
  while (open_streams > 0 && !outcome.timed_out) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      outcome.timed_out = true;
      break;
    }
    const int ready = poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (ready < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      // A closed stream may report POLLHUP without POLLIN; it must still be read to get the 0 that
      // ends it.
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      char buffer[65536];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        // The size is checked before appending, so a stream can end up to 65535 bytes above
        // kMaxCapture. Reading goes on past it to keep the program from blocking.
        if (sinks[i]->size() < kMaxCapture) sinks[i]->append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        // poll skips negative descriptors, so the slot stays in place and fds and sinks keep
        // matching by index.
        fds[i].fd = -1;
        --open_streams;
      }
    }
  }

  // The streams are closed; the program may still be on its way out.
  int wait_status = 0;
  bool reaped = false;
  while (!outcome.timed_out) {
    struct rusage usage {};
    // WNOHANG keeps the deadline in force for a program that closes its streams but does not exit.
    const pid_t done = wait4(pid, &wait_status, WNOHANG, &usage);
    if (done == pid) {
      reaped = true;
      // Seconds and microseconds are summed apart: 1.2 s user and 0.3 s system give 1 + 500000 /
      // 1e6 = 1.5. After a timeout the field stays 0.
      outcome.cpu_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                            static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      outcome.timed_out = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Whatever the program left behind in its group goes with it.
  kill(-pid, SIGKILL);
  // Only an unreaped pid is signalled, as a reaped one may already belong to another process. The
  // blocking waitpid leaves no zombie.
  if (!reaped) {
    kill(pid, SIGKILL);
    waitpid(pid, &wait_status, 0);
  }
  for (pollfd& fd : fds) {
    if (fd.fd >= 0) close(fd.fd);
  }

  if (outcome.timed_out) {
    // Set outright, whatever the wait status says, so a timeout always reads as status -1 with
    // SIGKILL.
    outcome.status = -1;
    outcome.signal = SIGKILL;
    ADD_FAILURE() << command_line(call) << ": still running after " << call.timeout.count()
                  << " ms, killed\n" << outcome.describe();
  } else if (WIFEXITED(wait_status)) {
    outcome.status = WEXITSTATUS(wait_status);
  } else if (WIFSIGNALED(wait_status)) {
    outcome.signal = WTERMSIG(wait_status);
  }
  return outcome;
}

Run run(const Invocation& call, const Files& files) {
  Run result;
  result.folder = std::make_shared<Folder>(files);
  // Assigns the Outcome part alone, which leaves the folder set above in place.
  static_cast<Outcome&>(result) = result.folder->run(call);
  return result;
}

std::string source_path(const std::string& relative) { return std::string(QUILLMAR_SOURCE_DIR) + "/" + relative; }

std::string whole_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << file.rdbuf();
  return bytes.str();
}

std::string source_file(const std::string& relative) { return whole_file(source_path(relative)); }

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // Drops one '\r' at most: "a\r\nb" gives "a" and "b". Empty text gives no lines, and a final
    // '\n' adds no empty one.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}
std::string binary_path(const std::string& relative) { return std::string(QUILLMAR_BINARY_DIR) + "/" + relative; }

}  // namespace quillmar::test
