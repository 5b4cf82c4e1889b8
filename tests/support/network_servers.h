// Real servers for the tests of publishing, started by the test on the
// loopback address at a free port and stopped when the object goes:
// Mosquitto (with a password file or TLS, made here), a subscriber that
// writes what it receives to a file, a TCP port that accepts and never
// answers, one where another kind of server answers, and the node exporter
// with its textfile collector. A test skips when the program it needs is not
// installed, unless QUILLMAR_REQUIRE_SERVERS is set (as the CI sets it,
// having installed them): then it fails.
#ifndef QUILLMAR_TESTS_SUPPORT_NETWORK_SERVERS_H
#define QUILLMAR_TESTS_SUPPORT_NETWORK_SERVERS_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quillmar::test {

inline bool servers_required() {
  const char* required = std::getenv("QUILLMAR_REQUIRE_SERVERS");
  return required != nullptr && *required != '\0' && std::string(required) != "0";
}

// In a test's body or SetUp: skips the test when `available` is false, or
// fails it where the servers are required.
#define QUILLMAR_NEEDS(available, what)                                            \
  do {                                                                             \
    if (!(available)) {                                                            \
      if (quillmar::test::servers_required()) {                                    \
        GTEST_FAIL() << what << "; QUILLMAR_REQUIRE_SERVERS is set: a failure";  \
      }                                                                            \
      GTEST_SKIP() << what;                                                        \
    }                                                                              \
  } while (false)

// The program's path, looked up in PATH and the sbin folders, where Debian
// puts mosquitto; empty when it is not installed.
inline std::string find_program(const std::string& name) {
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  path += ":/usr/sbin:/usr/local/sbin:/sbin";
  std::stringstream folders(path);
  std::string folder;
  while (std::getline(folders, folder, ':')) {
    const std::string candidate = folder + "/" + name;
    if (!folder.empty() && access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

inline std::string read_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

inline void write_file(const std::string& path, const std::string& text, mode_t mode = 0600) {
  std::ofstream(path, std::ios::binary) << text;
  chmod(path.c_str(), mode);
}

// Polls `done` every 20 ms until it holds or `limit` has passed.
inline bool wait_until(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// A TCP socket bound to a port of 127.0.0.1 that the system chose, which
// it stores in `port`.
inline int bind_loopback(int* port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  *port = ntohs(address.sin_port);
  return fd;
}

// A port of 127.0.0.1 that nothing listens on just now.
inline int free_port() {
  int port = 0;
  close(bind_loopback(&port));
  return port;
}

inline bool port_answers(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return connected;
}

// A child process with both output streams in one file, in `folder` (empty:
// this one) with `env` added to this process's environment; SIGTERM and a
// wait when stopped or destroyed.
class ChildProcess {
 public:
  using Environment = std::vector<std::pair<std::string, std::string>>;

  ChildProcess() = default;
  ChildProcess(const std::vector<std::string>& argv, const std::string& output) { start(argv, output); }
  ~ChildProcess() { stop(); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  void start(const std::vector<std::string>& argv, const std::string& output, const std::string& folder = "",
             const Environment& env = {}) {
    stop();
    pid_ = fork();
    if (pid_ == 0) {
      if (!folder.empty() && chdir(folder.c_str()) != 0) _exit(126);
      for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
      const int out = open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      dup2(out, 1);
      dup2(out, 2);
      const int none = open("/dev/null", O_RDONLY);
      dup2(none, 0);
      std::vector<char*> words;
      for (const std::string& word : argv) words.push_back(const_cast<char*>(word.c_str()));
      words.push_back(nullptr);
      execv(words[0], words.data());
      _exit(127);
    }
  }
  void stop(int signal = SIGTERM) {
    if (pid_ <= 0) return;
    kill(pid_, signal);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  bool running() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }
  // Sends `signal` and goes on.
  void signal(int signal) const {
    if (pid_ > 0) kill(pid_, signal);
  }

 private:
  pid_t pid_ = -1;
};

// Certificates made with openssl in `folder`: a CA, a server certificate
// for the name localhost signed by it, and a second CA with a server
// certificate of its own, which the first CA did not sign.
struct TlsFiles {
  std::string ca, server_cert, server_key;
  std::string other_ca, other_cert, other_key;
};

inline bool make_tls_files(const std::string& folder, TlsFiles* files) {
  const std::string openssl = find_program("openssl");
  if (openssl.empty()) return false;
  auto make = [&](const std::string& name) {
    const std::string ca = folder + "/" + name + "-ca";
    const std::string server = folder + "/" + name + "-server";
    const std::string commands =
        "cd '" + folder + "' && " + openssl + " req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=" + name +
        "-test-ca -keyout '" + ca + ".key' -out '" + ca + ".pem' && " + openssl +
        " req -newkey rsa:2048 -nodes -subj /CN=localhost -keyout '" + server + ".key' -out '" + server +
        ".csr' && printf 'subjectAltName=DNS:localhost\\n' > '" + server + ".ext' && " + openssl +
        " x509 -req -in '" + server + ".csr' -CA '" + ca + ".pem' -CAkey '" + ca + ".key' -CAcreateserial -days 2 " +
        "-extfile '" + server + ".ext' -out '" + server + ".pem'";
    return std::system(("(" + commands + ") >/dev/null 2>&1").c_str()) == 0;
  };
  if (!make("good") || !make("other")) return false;
  *files = {folder + "/good-ca.pem",  folder + "/good-server.pem",  folder + "/good-server.key",
            folder + "/other-ca.pem", folder + "/other-server.pem", folder + "/other-server.key"};
  return true;
}

// A Mosquitto broker on 127.0.0.1 with a configuration written here.
class MosquittoBroker {
 public:
  struct Options {
    std::string password_file;  // made with mosquitto_passwd; empty: anonymous
    std::string cert, key;      // TLS with these; empty: plain MQTT
    std::string unix_socket;    // also listens on this Unix socket; empty: not
  };

  MosquittoBroker(const std::string& folder, const Options& options)
      : folder_(folder), options_(options), port_(free_port()) {}

  static std::string program() { return find_program("mosquitto"); }

  // Blocks until the broker takes connections; false if it never does.
  bool start() {
    const std::string config = folder_ + "/mosquitto.conf";
    std::string text = "listener " + std::to_string(port_) + " 127.0.0.1\npersistence false\n" +
                       "log_dest file " + log_path() + "\nlog_type all\n" +
                       // Started as root, it would change to the user mosquitto,
                       // who may not read the test's private folder.
                       "user " + std::string(getpwuid(geteuid()) ? getpwuid(geteuid())->pw_name : "root") + "\n";
    if (options_.password_file.empty()) {
      text += "allow_anonymous true\n";
    } else {
      text += "allow_anonymous false\npassword_file " + options_.password_file + "\n";
    }
    if (!options_.cert.empty()) text += "certfile " + options_.cert + "\nkeyfile " + options_.key + "\n";
    if (!options_.unix_socket.empty()) text += "listener 0 " + options_.unix_socket + "\n";
    write_file(config, text, 0644);
    process_.start({program(), "-c", config}, folder_ + "/mosquitto.out");
    return wait_until([&] { return port_answers(port_); });
  }
  void stop() { process_.stop(); }

  int port() const { return port_; }
  std::string log_path() const { return folder_ + "/mosquitto.log"; }
  // How many subscriptions the broker has granted since it was made.
  int subscriptions() const {
    const std::string log = read_file(log_path());
    int count = 0;
    for (size_t at = log.find("Sending SUBACK"); at != std::string::npos; at = log.find("Sending SUBACK", at + 1)) {
      ++count;
    }
    return count;
  }

 private:
  std::string folder_;
  Options options_;
  int port_;
  ChildProcess process_;
};

// A password file for the broker: user and password in mosquitto's own
// hashed form.
inline bool make_broker_passwords(const std::string& path, const std::string& user, const std::string& password) {
  const std::string tool = find_program("mosquitto_passwd");
  if (tool.empty()) return false;
  return std::system((tool + " -c -b '" + path + "' '" + user + "' '" + password + "' >/dev/null 2>&1").c_str()) == 0;
}

// mosquitto_sub on every topic, one "topic payload" line per message, in a
// file; it comes back by itself when its broker restarts.
class Subscriber {
 public:
  struct Login {
    std::string user, password, ca;
  };
  Subscriber(const MosquittoBroker& broker, const std::string& output, const Login& login = {}) : output_(output) {
    const int before = broker.subscriptions();
    std::vector<std::string> argv = {find_program("mosquitto_sub"), "-h", "localhost", "-p",
                                     std::to_string(broker.port()), "-v", "-t", "#"};
    if (!login.user.empty()) argv.insert(argv.end(), {"-u", login.user, "-P", login.password});
    if (!login.ca.empty()) argv.insert(argv.end(), {"--cafile", login.ca});
    process_.start(argv, output_);
    subscribed_ = wait_until([&] { return broker.subscriptions() > before; });
  }
  bool subscribed() const { return subscribed_; }
  std::string received() const { return read_file(output_); }
  std::vector<std::string> lines() const {
    std::vector<std::string> all;
    std::stringstream text(received());
    std::string line;
    while (std::getline(text, line)) all.push_back(line);
    return all;
  }
  void stop() { process_.stop(); }

 private:
  std::string output_;
  ChildProcess process_;
  bool subscribed_ = false;
};

// A port that accepts connections and never says a word: a broker that
// hangs, or a firewall that swallows the connection.
class SilentPort {
 public:
  SilentPort() {
    fd_ = bind_loopback(&port_);
    listen(fd_, 16);
  }
  ~SilentPort() { close(fd_); }
  SilentPort(const SilentPort&) = delete;
  SilentPort& operator=(const SilentPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A port where another kind of server listens: it reads what comes, answers
// `answer` (nothing at all when empty) and closes the connection, as an HTTP
// server or a proxy does to what is not its protocol.
class ForeignServer {
 public:
  explicit ForeignServer(std::string answer) : answer_(std::move(answer)) {
    fd_ = bind_loopback(&port_);
    listen(fd_, 16);
    server_ = std::thread([this] { serve(); });
  }
  ~ForeignServer() {
    // Wakes the accept() of the serving thread, which then ends.
    shutdown(fd_, SHUT_RDWR);
    server_.join();
    close(fd_);
  }
  ForeignServer(const ForeignServer&) = delete;
  ForeignServer& operator=(const ForeignServer&) = delete;
  int port() const { return port_; }

 private:
  void serve() {
    for (;;) {
      const int connection = accept(fd_, nullptr, nullptr);
      if (connection < 0) return;
      char request[1024];
      // All that was sent is read first, so that the close is a plain end of
      // the stream, not a reset.
      if (recv(connection, request, sizeof request, 0) > 0 && !answer_.empty()) {
        send(connection, answer_.data(), answer_.size(), MSG_NOSIGNAL);
      }
      close(connection);
    }
  }

  std::string answer_;
  int fd_ = -1;
  int port_ = 0;
  std::thread server_;
};

// A broker that takes the connection (CONNACK) and then fails the client:
// after the first packet that follows CONNECT it sends `after` (nothing at
// all when empty) and never acknowledges anything.
class ConnackThenFailBroker {
 public:
  explicit ConnackThenFailBroker(std::string after) : after_(std::move(after)) {
    fd_ = bind_loopback(&port_);
    listen(fd_, 16);
    server_ = std::thread([this] { serve(); });
  }
  ~ConnackThenFailBroker() {
    stopping_ = true;
    shutdown(fd_, SHUT_RDWR);
    server_.join();
    close(fd_);
  }
  ConnackThenFailBroker(const ConnackThenFailBroker&) = delete;
  ConnackThenFailBroker& operator=(const ConnackThenFailBroker&) = delete;
  int port() const { return port_; }
  // Connections that sent something after CONNECT, and that the client
  // then closed.
  int published() const { return published_; }
  int closed() const { return closed_; }

 private:
  void serve() {
    for (;;) {
      const int connection = accept(fd_, nullptr, nullptr);
      if (connection < 0) return;
      char packet[4096];
      static const char kConnack[] = {0x20, 0x02, 0x00, 0x00};
      if (recv(connection, packet, sizeof packet, 0) > 0) {
        send(connection, kConnack, sizeof kConnack, MSG_NOSIGNAL);
        if (recv(connection, packet, sizeof packet, 0) > 0) {
          ++published_;
          if (!after_.empty()) send(connection, after_.data(), after_.size(), MSG_NOSIGNAL);
          // Whatever else comes is taken and left unanswered, until the
          // client closes the connection or the test ends.
          pollfd entry = {connection, POLLIN, 0};
          while (poll(&entry, 1, 100) >= 0) {
            if (stopping_) break;
            if ((entry.revents & (POLLIN | POLLHUP)) == 0) continue;
            if (recv(connection, packet, sizeof packet, 0) <= 0) {
              ++closed_;
              break;
            }
          }
        }
      }
      close(connection);
    }
  }
  std::string after_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> published_{0};
  std::atomic<int> closed_{0};
  std::atomic<bool> stopping_{false};
  std::thread server_;
};

// A program started with its own view of the host names: `argv` run in a
// private mount namespace where `hosts` is /etc/hosts (as root; elsewhere
// in a user namespace of its own). Empty when this machine allows neither.
inline std::vector<std::string> with_hosts_file(const std::string& hosts, const std::vector<std::string>& argv) {
  const std::string unshare = find_program("unshare");
  if (unshare.empty()) return {};
  std::vector<std::string> wrapped = {unshare, "--mount"};
  if (geteuid() != 0) wrapped.insert(wrapped.end(), {"--user", "--map-root-user"});
  wrapped.insert(wrapped.end(),
                 {"/bin/sh", "-c", "mount --bind \"$0\" /etc/hosts && exec \"$@\"", hosts});
  // A namespace of its own costs nothing outside; this one tries it.
  wrapped.insert(wrapped.end(), argv.begin(), argv.end());
  const std::string probe = "'" + wrapped[0] + "' " + (geteuid() != 0 ? "--user --map-root-user " : "") +
                            "--mount /bin/sh -c 'mount --bind \"$0\" /etc/hosts' '" + hosts + "' >/dev/null 2>&1";
  if (std::system(probe.c_str()) != 0) return {};
  return wrapped;
}

// The node exporter serving only its textfile collector over `folder`.
class NodeExporter {
 public:
  explicit NodeExporter(const std::string& folder, const std::string& log) : port_(free_port()) {
    process_.start({program(), "--web.listen-address=127.0.0.1:" + std::to_string(port_),
                    "--collector.disable-defaults", "--collector.textfile",
                    "--collector.textfile.directory=" + folder},
                   log);
    ready_ = wait_until([&] { return port_answers(port_); });
  }
  static std::string program() { return find_program("prometheus-node-exporter"); }
  bool ready() const { return ready_; }

  // The body of GET /metrics.
  std::string metrics() const {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port_));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string response;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      const std::string request = "GET /metrics HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
      if (write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
        char buffer[4096];
        ssize_t got;
        while ((got = read(fd, buffer, sizeof buffer)) > 0) response.append(buffer, static_cast<size_t>(got));
      }
    }
    close(fd);
    const size_t body = response.find("\r\n\r\n");
    return body == std::string::npos ? "" : response.substr(body + 4);
  }

 private:
  int port_;
  ChildProcess process_;
  bool ready_ = false;
};

}  // namespace quillmar::test

#endif
