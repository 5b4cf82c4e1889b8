#include "publish/mqtt_link.h"

#include <arpa/inet.h>
#include <mosquitto.h>
#include <netdb.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "keyword_names.h"

namespace quillmar::publish {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kQos = 1;
constexpr int kKeepaliveSeconds = 60;
// How long a broker may take to answer the connection request.
constexpr std::chrono::seconds kConnackWait(5);
// How long a published message may wait for its acknowledgement before the
// connection is taken for one that delivers nothing.
constexpr std::chrono::seconds kAckWait(5);
// One turn of the library's loop: also how soon a message handed over
// leaves while connected.
constexpr int kLoopMilliseconds = 50;

struct Message {
  std::string topic;
  std::string payload;
};

}  // namespace

struct MqttLink::Shared {
  MqttTarget target;

  mutable std::mutex mutex;
  std::condition_variable changed;
  // Waiting to be published, oldest topic first; one entry per topic.
  std::vector<Message> pending;
  // Published, not yet acknowledged, by message id.
  std::map<int, Message> in_flight;
  // What every connection publishes first, one per topic.
  std::vector<Message> announcements;
  bool connect_wanted = false;
  bool stopping = false;
  Clock::time_point give_up;  // once stopping
  bool worker_done = false;

  // Set by the library's callbacks, in the worker's thread.
  bool acknowledged = false;  // a PUBACK came since the worker last looked
  bool birth_heard = false;   // the birth topic said online

  // Only the worker's.
  bool connack = false;
  int connack_code = 0;
  std::string tls_error;  // the library's last word on a TLS failure
  std::string said;       // the cause last said on standard error
  bool cleartext_said = false;

  // A Unix socket (port 0) is named by its path alone.
  std::string where() const {
    return target.port == 0 ? target.host : target.host + ":" + std::to_string(target.port);
  }

  // Each cause once, until publishing works again.
  void say(const std::string& cause) {
    if (cause == said) return;
    fprintf(stderr, "quillmar: MQTT broker %s: %s; the readings go on, publishing is tried again at the next sample\n",
            where().c_str(), cause.c_str());
    said = cause;
  }
  void say_connected() {
    if (said.empty()) return;
    fprintf(stderr, "quillmar: MQTT broker %s: connected, publishing again\n", where().c_str());
    said.clear();
  }

  void put_locked(const std::string& topic, const std::string& payload) {
    for (Message& message : pending) {
      if (message.topic == topic) {
        message.payload = payload;
        return;
      }
    }
    pending.push_back({topic, payload});
  }

  bool topic_in_flight(const std::string& topic) const {
    for (const auto& entry : in_flight) {
      if (entry.second.topic == topic) return true;
    }
    return false;
  }

  bool topic_pending(const std::string& topic) const {
    for (const Message& message : pending) {
      if (message.topic == topic) return true;
    }
    return false;
  }

  // At a new connection: the announcements that do not wait already go
  // first, in the order they were made.
  void requeue_announcements() {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<Message> first;
    for (const Message& message : announcements) {
      if (!topic_pending(message.topic)) first.push_back(message);
    }
    pending.insert(pending.begin(), first.begin(), first.end());
  }

  // After a lost connection the unacknowledged messages go out again, unless
  // a newer one for their topic waits already.
  void requeue_in_flight() {
    std::lock_guard<std::mutex> lock(mutex);
    for (auto& entry : in_flight) {
      if (!topic_pending(entry.second.topic)) pending.insert(pending.begin(), std::move(entry.second));
    }
    in_flight.clear();
  }
};

namespace {

using Shared = MqttLink::Shared;

void on_connect(mosquitto*, void* data, int code) {
  Shared* shared = static_cast<Shared*>(data);
  shared->connack = true;
  shared->connack_code = code;
}

void on_publish(mosquitto*, void* data, int mid) {
  Shared* shared = static_cast<Shared*>(data);
  std::lock_guard<std::mutex> lock(shared->mutex);
  shared->in_flight.erase(mid);
  shared->acknowledged = true;
  shared->changed.notify_all();
}

// Home Assistant's birth message is sent when it starts, not retained; a
// retained one is the old news every subscription brings.
void on_message(mosquitto*, void* data, const mosquitto_message* message) {
  if (message->retain || message->payloadlen != 6 || memcmp(message->payload, "online", 6) != 0) return;
  static_cast<Shared*>(data)->birth_heard = true;
}

void on_log(mosquitto*, void* data, int level, const char* text) {
  if (level != MOSQ_LOG_ERR || strstr(text, "OpenSSL") == nullptr) return;
  // "OpenSSL Error[0]: error:0A000086:SSL routines::certificate verify failed"
  const char* reason = strrchr(text, ':');
  static_cast<Shared*>(data)->tls_error = reason != nullptr ? reason + 1 : text;
}

// From here on the process holds a secret, and so does the client library,
// which keeps its own copy: no core file and no debugger of the same user
// gets it. A core file of a crash is the one thing this costs.
void keep_out_of_core_dumps() {
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  // For a system that dumps even what is not dumpable (fs.suid_dumpable 2),
  // and for the core handlers that go by the limit.
  const struct rlimit none = {0, 0};
  setrlimit(RLIMIT_CORE, &none);
}

// The first line of the password file, which holds nothing else. A file
// of another user (root aside) is refused: whoever owns it chooses the
// password this run sends, and can read it. Only a regular file is read: a
// folder has no password, and a pipe would hold the connection until a
// writer came.
bool read_password(const std::string& path, std::string* password, std::string* cause) {
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    *cause = "password file " + path + " cannot be read: " + strerror(errno);
    return false;
  }
  struct stat file;
  if (fstat(fd, &file) != 0) {
    *cause = "password file " + path + " cannot be read: " + strerror(errno);
    close(fd);
    return false;
  }
  if (!S_ISREG(file.st_mode)) {
    *cause = "password file " + path + (S_ISDIR(file.st_mode) ? " is a folder, not a file" : " is not a regular file");
    close(fd);
    return false;
  }
  if (file.st_uid != geteuid() && file.st_uid != 0) {
    *cause = "password file " + path + " belongs to another user; it is not used";
    close(fd);
    return false;
  }
  keep_out_of_core_dumps();
  std::string text;
  char buffer[512];
  ssize_t got;
  // The first line is all that is wanted; a longer one is no password.
  while (text.find('\n') == std::string::npos && text.size() < 65536 &&
         ((got = read(fd, buffer, sizeof buffer)) > 0 || (got < 0 && errno == EINTR))) {
    if (got > 0) text.append(buffer, static_cast<size_t>(got));
  }
  std::fill(buffer, buffer + sizeof buffer, '\0');
  close(fd);
  *password = text.substr(0, text.find('\n'));
  std::fill(text.begin(), text.end(), '\0');
  if (!password->empty() && password->back() == '\r') password->pop_back();
  return true;
}

std::string client_id() {
  char host[64] = "";
  gethostname(host, sizeof host - 1);
  return "quillmar-" + std::string(host) + "-" + std::to_string(getpid());
}

// The library's texts end sentences of their own ("The connection was
// lost."); in a message they are a clause, and the period goes.
std::string clause(std::string text) {
  if (!text.empty() && text.back() == '.') text.pop_back();
  return text;
}

// Right after a call of the library that returned `code`; errno was cleared
// before that call.
std::string library_cause(int code, const Shared& shared) {
  if (code == MOSQ_ERR_PROTOCOL || code == MOSQ_ERR_MALFORMED_PACKET) return "malformed packet from the broker";
  if (code == MOSQ_ERR_ERRNO) {
    // A connection that ends in the middle of what the library takes for a
    // packet (an HTTP server's answer, say) comes back as a system error
    // without one: the other end closed it.
    if (errno == 0) return clause(mosquitto_strerror(MOSQ_ERR_CONN_LOST));
    return strerror(errno);
  }
  if (code == MOSQ_ERR_TLS && !shared.tls_error.empty()) return "TLS: " + shared.tls_error;
  if (code == MOSQ_ERR_EAI) return "host name not found";
  return clause(mosquitto_strerror(code));
}

// Every address of `host`, in the order the resolver gives them and the
// library tries them.
std::vector<std::string> addresses_of(const std::string& host) {
  addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::vector<std::string> addresses;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return addresses;
  for (const addrinfo* one = found; one != nullptr; one = one->ai_next) {
    char text[INET6_ADDRSTRLEN] = "";
    const void* address =
        one->ai_family == AF_INET6
            ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(one->ai_addr)->sin6_addr)
            : static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(one->ai_addr)->sin_addr);
    if ((one->ai_family == AF_INET || one->ai_family == AF_INET6) &&
        inet_ntop(one->ai_family, address, text, sizeof text) != nullptr) {
      addresses.push_back(text);
    }
  }
  freeaddrinfo(found);
  return addresses;
}

// The name to connect to: an IPv6 address may be written in brackets, as
// in a URL ([::1]), which the resolver does not take.
std::string connect_name(const std::string& host) {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

// Whether what goes to `host` stays on this machine: a Unix socket (a path)
// or a name whose every address is a loopback one. A password sent there
// in plain text passes no network; a name that does not resolve counts as
// leaving the machine.
bool stays_on_this_machine(const std::string& host) {
  if (!host.empty() && host[0] == '/') return true;
  const std::vector<std::string> addresses = addresses_of(host);
  if (addresses.empty()) return false;
  for (const std::string& address : addresses) {
    in_addr v4 = {};
    in6_addr v6 = {};
    if (inet_pton(AF_INET, address.c_str(), &v4) == 1) {
      if ((ntohl(v4.s_addr) >> 24) != 127) return false;
    } else if (inet_pton(AF_INET6, address.c_str(), &v6) == 1) {
      // ::1, or 127.x.x.x as an IPv4-mapped address
      const bool mapped_loopback = IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
      if (!IN6_IS_ADDR_LOOPBACK(&v6) && !mapped_loopback) return false;
    } else {
      return false;
    }
  }
  return true;
}

class Session {
 public:
  explicit Session(Shared& shared) : shared_(shared), client_(mosquitto_new(client_id().c_str(), true, &shared)) {}
  ~Session() {
    if (client_ != nullptr) mosquitto_destroy(client_);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Until the connection is lost or the run has ended.
  void run() {
    if (client_ == nullptr) {
      shared_.say("cannot make a client: " + std::string(strerror(errno)));
      return;
    }
    std::string cause;
    if (!set_up(&cause)) {
      shared_.say(cause);
      return;
    }
    shared_.connack = false;
    shared_.tls_error.clear();
    errno = 0;
    // The blocking connect tries every address of the name in turn until
    // one takes the connection (the asynchronous one stops at the first,
    // and "localhost" then fails at ::1 where the broker listens on
    // 127.0.0.1); TLS and the rest of the session go on without blocking.
    const std::string host = connect_name(shared_.target.host);
    const int code = mosquitto_connect(client_, host.c_str(), shared_.target.port, kKeepaliveSeconds);
    if (code != MOSQ_ERR_SUCCESS) {
      const int failure = errno;
      std::string cause = library_cause(code, shared_);
      const std::vector<std::string> addresses = addresses_of(host);
      if (code == MOSQ_ERR_ERRNO && addresses.size() > 1) {
        cause += " (tried";
        for (size_t at = 0; at < addresses.size(); ++at) cause += (at == 0 ? " " : ", ") + addresses[at];
        cause += ")";
      }
      errno = failure;
      shared_.say(cause);
      return;
    }
    if (!await_connack()) return;
    if (!shared_.target.birth_topic.empty()) {
      mosquitto_subscribe(client_, nullptr, shared_.target.birth_topic.c_str(), 0);
    }
    shared_.requeue_announcements();
    serve();
  }

 private:
  bool set_up(std::string* cause) {
    const MqttTarget& target = shared_.target;
    mosquitto_int_option(client_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_connect_callback_set(client_, on_connect);
    mosquitto_publish_callback_set(client_, on_publish);
    mosquitto_message_callback_set(client_, on_message);
    mosquitto_log_callback_set(client_, on_log);
    mosquitto_will_set(client_, target.status_topic.c_str(), 7, "offline", kQos, true);
    if (!target.user.empty()) {
      std::string password;
      if (!read_password(target.password_file, &password, cause)) return false;
      const int code = mosquitto_username_pw_set(client_, target.user.c_str(), password.c_str());
      std::fill(password.begin(), password.end(), '\0');
      // Anyone on the way to the broker can read it; said before it first
      // goes, unless it never leaves the machine or the user chose so.
      if (target.ca_file.empty() && !target.plaintext_chosen && !shared_.cleartext_said &&
          !stays_on_this_machine(connect_name(target.host))) {
        fprintf(stderr,
                "quillmar: %s without %s: the password goes to %s unencrypted; %s CA_FILE encrypts it\n",
                keyword::kMqttAuth, keyword::kMqttTls, target.host.c_str(), keyword::kMqttTls);
        shared_.cleartext_said = true;
      }
      if (code != MOSQ_ERR_SUCCESS) {
        *cause = clause(mosquitto_strerror(code));
        return false;
      }
    }
    if (!target.ca_file.empty()) {
      if (access(target.ca_file.c_str(), R_OK) != 0) {
        *cause = "CA file " + target.ca_file + " cannot be read: " + strerror(errno);
        return false;
      }
      // The broker's certificate must be signed by that CA and name the host.
      int code = mosquitto_tls_set(client_, target.ca_file.c_str(), nullptr, nullptr, nullptr, nullptr);
      if (code == MOSQ_ERR_SUCCESS) code = mosquitto_tls_opts_set(client_, 1, nullptr, nullptr);
      if (code == MOSQ_ERR_SUCCESS) code = mosquitto_tls_insecure_set(client_, false);
      if (code != MOSQ_ERR_SUCCESS) {
        *cause = "TLS: " + clause(mosquitto_strerror(code));
        return false;
      }
    }
    return true;
  }

  bool stopped_for_good() {
    std::lock_guard<std::mutex> lock(shared_.mutex);
    return shared_.stopping && Clock::now() >= shared_.give_up;
  }

  bool await_connack() {
    const Clock::time_point deadline = Clock::now() + kConnackWait;
    while (!shared_.connack) {
      errno = 0;
      const int code = mosquitto_loop(client_, kLoopMilliseconds, 1);
      if (shared_.connack) break;
      if (code != MOSQ_ERR_SUCCESS) {
        shared_.say(library_cause(code, shared_));
        return false;
      }
      // A run that ends first (a one-shot run, whose end is sooner than
      // the wait) still says why nothing went out.
      if (stopped_for_good() || Clock::now() >= deadline) {
        shared_.say("no answer to the connection request");
        return false;
      }
    }
    if (shared_.connack_code != 0) {
      shared_.say("refused the connection: " + clause(mosquitto_connack_string(shared_.connack_code)));
      mosquitto_disconnect(client_);
      return false;
    }
    return true;
  }

  bool publish(const Message& message) {
    int mid = 0;
    std::lock_guard<std::mutex> lock(shared_.mutex);
    const int code = mosquitto_publish(client_, &mid, message.topic.c_str(), static_cast<int>(message.payload.size()),
                                       message.payload.data(), kQos, true);
    if (code != MOSQ_ERR_SUCCESS) return false;
    // The acknowledgement comes in a later turn of the loop, in this thread.
    if (shared_.in_flight.empty()) waiting_since_ = Clock::now();
    shared_.in_flight[mid] = message;
    return true;
  }

  // The messages whose topic has nothing in flight, taken off the queue.
  std::vector<Message> ready() {
    std::lock_guard<std::mutex> lock(shared_.mutex);
    std::vector<Message> out;
    std::vector<Message> stay;
    for (Message& message : shared_.pending) {
      (shared_.topic_in_flight(message.topic) ? stay : out).push_back(std::move(message));
    }
    shared_.pending = std::move(stay);
    return out;
  }

  // What the callbacks of the last turn of the loop saw: acknowledgements
  // (the first after a failure is when publishing works again) and Home
  // Assistant's birth. False when messages wait too long for theirs.
  bool heard() {
    bool acknowledged;
    bool birth;
    bool overdue;
    {
      std::lock_guard<std::mutex> lock(shared_.mutex);
      acknowledged = shared_.acknowledged;
      birth = shared_.birth_heard;
      shared_.acknowledged = false;
      shared_.birth_heard = false;
      if (acknowledged) waiting_since_ = Clock::now();
      overdue = !shared_.in_flight.empty() && Clock::now() - waiting_since_ >= kAckWait;
    }
    if (acknowledged) shared_.say_connected();
    // Home Assistant came back, perhaps without the configs: they go again.
    if (birth) shared_.requeue_announcements();
    return !overdue;
  }

  void serve() {
    const std::string& status = shared_.target.status_topic;
    bool offline_sent = false;
    publish({status, "online"});
    for (;;) {
      for (Message& message : ready()) {
        if (!publish(message)) {
          std::lock_guard<std::mutex> lock(shared_.mutex);
          shared_.put_locked(message.topic, message.payload);
        }
      }
      bool all_out;
      bool stopping;
      {
        std::lock_guard<std::mutex> lock(shared_.mutex);
        all_out = shared_.pending.empty() && shared_.in_flight.empty();
        stopping = shared_.stopping;
      }
      if (stopping && (all_out || stopped_for_good())) {
        // The run ends with messages the broker took and never confirmed.
        bool unacknowledged = false;
        if (!all_out) {
          std::lock_guard<std::mutex> lock(shared_.mutex);
          unacknowledged = !shared_.in_flight.empty();
        }
        if (unacknowledged) shared_.say("no acknowledgement of published messages");
        if (offline_sent || stopped_for_good() || !shared_.target.offline_at_end) break;
        // Last, so that a subscriber sees every state before the run ends.
        publish({status, "offline"});
        offline_sent = true;
        continue;
      }
      errno = 0;
      const int code = mosquitto_loop(client_, kLoopMilliseconds, 1);
      if (code != MOSQ_ERR_SUCCESS) {
        const std::string cause = library_cause(code, shared_);
        // A broker that breaks the protocol has not lost the connection.
        shared_.say(cause == library_cause(MOSQ_ERR_PROTOCOL, shared_) ? cause : "connection lost: " + cause);
        shared_.requeue_in_flight();
        return;
      }
      if (!heard()) {
        shared_.say("no acknowledgement of published messages");
        shared_.requeue_in_flight();
        return;
      }
    }
    mosquitto_disconnect(client_);
    mosquitto_loop(client_, kLoopMilliseconds, 1);
  }

  Shared& shared_;
  mosquitto* client_;
  Clock::time_point waiting_since_;  // of the oldest unacknowledged message, or the last acknowledgement
};

void work(std::shared_ptr<Shared> shared) {
  static std::once_flag library_ready;
  std::call_once(library_ready, [] { mosquitto_lib_init(); });
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(shared->mutex);
      shared->changed.wait(lock, [&] { return shared->stopping || shared->connect_wanted; });
      if (!shared->connect_wanted) break;
      shared->connect_wanted = false;
    }
    Session(*shared).run();
    std::lock_guard<std::mutex> lock(shared->mutex);
    // A run that has ended does not try once more, and a running one tries
    // at its next sample, not at once.
    shared->connect_wanted = false;
    if (shared->stopping) break;
  }
  std::lock_guard<std::mutex> lock(shared->mutex);
  shared->worker_done = true;
  shared->changed.notify_all();
}

}  // namespace

MqttLink::MqttLink(const MqttTarget& target) : shared_(std::make_shared<Shared>()) {
  shared_->target = target;
  // The thread holds its own share, so that a worker still caught in a
  // connection attempt when the run ends touches nothing freed.
  worker_ = std::thread(work, shared_);
}

MqttLink::~MqttLink() {
  if (!finished_) finish();
}

void MqttLink::put(const std::string& topic, const std::string& payload) {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  shared_->put_locked(topic, payload);
  // The first message of a run is what starts the connection.
  shared_->connect_wanted = true;
  shared_->changed.notify_all();
}

void MqttLink::announce(const std::string& topic, const std::string& payload) {
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    bool known = false;
    for (Message& message : shared_->announcements) {
      if (message.topic == topic) {
        message.payload = payload;
        known = true;
      }
    }
    if (!known) shared_->announcements.push_back({topic, payload});
  }
  put(topic, payload);
}

void MqttLink::withdraw(const std::string& topic) {
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    std::vector<Message>& all = shared_->announcements;
    for (auto at = all.begin(); at != all.end();) at = at->topic == topic ? all.erase(at) : at + 1;
  }
  put(topic, "");
}

void MqttLink::wake() {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  if (!shared_->pending.empty()) shared_->connect_wanted = true;
  shared_->changed.notify_all();
}

void MqttLink::finish(std::chrono::milliseconds bound) {
  finished_ = true;
  std::unique_lock<std::mutex> lock(shared_->mutex);
  shared_->stopping = true;
  shared_->give_up = Clock::now() + bound;
  shared_->changed.notify_all();
  // A little beyond the worker's own bound, for its last turn of the loop.
  const bool done = shared_->changed.wait_until(
      lock, shared_->give_up + std::chrono::milliseconds(2 * kLoopMilliseconds), [&] { return shared_->worker_done; });
  lock.unlock();
  // A worker that is done is joined, so that the TLS library's state of its
  // thread goes with it; one still caught in a system call (a name look-up)
  // is left to end with the process.
  if (done) {
    worker_.join();
  } else {
    // Caught in the connection or the name's look-up, which says nothing
    // itself; printed from here, the worker's own record of what it said
    // is not touched.
    fprintf(stderr, "quillmar: MQTT broker %s: no connection by the end of the run; what waited was not published\n",
            shared_->where().c_str());
    worker_.detach();
  }
}

size_t MqttLink::waiting() const {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  return shared_->pending.size() + shared_->in_flight.size();
}

}  // namespace quillmar::publish
