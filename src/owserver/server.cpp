/*
 * Serves clients from one thread that sleeps in poll() and works with non-blocking sockets. A
 * connection is read until its request is whole, answered from the current snapshot or parked
 * until a bus job ends, then written out and closed. The sampling loop meets this thread in
 * State's mutex-guarded members: jobs go out through take_job(), and results come back through
 * publish() and then job_done(), in that order. An eventfd wakes each side, as a descriptor can be
 * polled and a queue cannot.
 */
#include "owserver/server.h"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "keyword_names.h"
#include "owserver/answers.h"
#include "owserver/protocol.h"

namespace quillmar::owserver {

namespace {

using Clock = std::chrono::steady_clock;

// Each kind of trouble a client can cause, said once a run.
enum class Trouble { kRefused, kSlowRequest, kUnreadReply, kTooMany, kBusTooSlow };

// Adds one to an eventfd's counter, which keeps it readable until drain_fd. Signals sent before a
// drain merge into one wake-up, so the reader has to look for more than one item.
void signal_fd(int fd) {
  const uint64_t one = 1;
  (void)!write(fd, &one, sizeof one);
}

// One read sets the counter back to zero. The eventfds are non-blocking, so draining one that was
// not signalled returns at once.
void drain_fd(int fd) {
  uint64_t count;
  (void)!read(fd, &count, sizeof count);
}

// Goes from kReading to kWriting, by way of kWaitingForBus when the answer needs a job. `sent`
// counts the bytes of `out` already gone; a kWriting connection with none left is closed at the
// end of the turn.
struct Connection {
  int fd = -1;
  enum Stage { kReading, kWaitingForBus, kWriting } stage = kReading;
  std::string in;
  std::string out;
  size_t sent = 0;
  Request request;
  uint64_t job = 0;
  Clock::time_point deadline;
  Clock::time_point next_keep_alive;
};

// A fresh reading's ration: when the last one was done, and the job that
// makes the next, while it waits.
struct Ration {
  Clock::time_point done;
  bool done_once = false;
  uint64_t pending = 0;
};

// A sensor's key is its raw ROM, which may hold zero bytes, hence the explicit length. It is
// longer than "bus", so the two kinds of key cannot collide.
std::string ration_key(const FreshJob& job) {
  if (job.kind == FreshJob::kBus) return "bus";
  return std::string(reinterpret_cast<const char*>(job.rom), kRomSize);
}

}  // namespace

struct Server::State {
  std::string where;
  int listen_fd = -1;
  int stop_fd = -1;  // the thread ends when readable
  int done_fd = -1;  // the sampling loop finished a job
  int work_fd = -1;  // jobs wait for the sampling loop
  std::thread thread;

  std::mutex mutex;  // guards the members below it
  std::shared_ptr<const Snapshot> snapshot = std::make_shared<Snapshot>();
  std::deque<FreshJob> jobs;
  std::vector<std::pair<uint64_t, bool>> done;

  // The thread's own.
  std::vector<Connection> connections;
  std::map<std::string, Ration> rations;
  // Leads from a finished job's id back to its ration; an entry lives from queueing until
  // finish_jobs().
  std::map<uint64_t, std::string> job_keys;
  // Counted up before use, so the first id is 1 and a `pending` of 0 can mean no job.
  uint64_t last_job = 0;
  std::set<Trouble> said;

  // Runs once ~Server() has joined the thread, or when start() fails before there is one;
  // descriptors not opened by then are still -1.
  ~State() {
    for (int fd : {listen_fd, stop_fd, done_fd, work_fd})
      if (fd >= 0) close(fd);
    for (Connection& connection : connections) close(connection.fd);
  }

  // The caller becomes a co-owner, so a publish() in the middle of an answer replaces the snapshot
  // without freeing the one in use.
  std::shared_ptr<const Snapshot> current() {
    std::lock_guard<std::mutex> lock(mutex);
    return snapshot;
  }

  void say_once(Trouble trouble, const std::string& what) {
    if (!said.insert(trouble).second) return;
    fprintf(stderr, "quillmar: %s %s: %s; said once, the samples go on\n", keyword::kOwserver, where.c_str(),
            what.c_str());
  }

  void run();
  void accept_clients();
  void read_from(Connection& connection);
  void handle_request(Connection& connection);
  void reply(Connection& connection, const std::string& bytes);
  void write_to(Connection& connection);
  // Closed at the end of this turn, with nothing more sent.
  void close_soon(Connection& connection);
  void finish_jobs();
  void keep_alive_and_expire();
  int poll_timeout_ms() const;
};

void Server::State::accept_clients() {
  for (;;) {
    const int fd = accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    // keep_alive_and_expire() has just removed the finished connections, so they do not count
    // here. One too many is accepted and then closed, because left in the queue it would keep
    // waking poll().
    if (connections.size() >= static_cast<size_t>(kMaxConnections)) {
      close(fd);
      say_once(Trouble::kTooMany, "more than " + std::to_string(kMaxConnections) +
                                      " connections at once; those beyond are closed at once");
      continue;
    }
    Connection connection;
    connection.fd = fd;
    connection.deadline = Clock::now() + std::chrono::seconds(kRequestSeconds);
    connections.push_back(std::move(connection));
  }
}

// Appends, because the tail of a half-sent keep-alive may still be in `out` and has to go first.
// What the socket does not take at once is left to POLLOUT.
void Server::State::reply(Connection& connection, const std::string& bytes) {
  connection.out += bytes;
  connection.stage = Connection::kWriting;
  connection.deadline = Clock::now() + std::chrono::seconds(kReplySeconds);
  write_to(connection);
}

// Ends in one of four ways: a reply at once, a reply from a job that ended a moment ago, a wait
// for a job already pending, or a new job. Clients that ask for the same sensor while its job
// waits thus share one bus operation.
void Server::State::handle_request(Connection& connection) {
  const std::shared_ptr<const Snapshot> now = current();
  Answer result = answer(connection.request, *now);
  if (!result.needs_bus) {
    reply(connection, result.replies);
    return;
  }
  Ration& ration = rations[ration_key(result.job)];
  // With a ration of 5 s, a job done 3 s ago answers this request too, while one done 6 s ago
  // leads to a new job.
  if (ration.pending == 0 && ration.done_once &&
      Clock::now() - ration.done < std::chrono::seconds(kFreshRationSeconds)) {
    // Made a moment ago: that one is fresh enough.
    reply(connection, answer(connection.request, *now, true).replies);
    return;
  }
  if (ration.pending == 0) {
    result.job.id = ++last_job;
    ration.pending = result.job.id;
    job_keys[result.job.id] = ration_key(result.job);
    {
      std::lock_guard<std::mutex> lock(mutex);
      jobs.push_back(result.job);
    }
    // Signalled after the push, so that the sampling loop finds the job when it wakes.
    signal_fd(work_fd);
  }
  connection.job = ration.pending;
  connection.stage = Connection::kWaitingForBus;
  connection.deadline = Clock::now() + std::chrono::seconds(kFreshWaitSeconds);
  connection.next_keep_alive = Clock::now() + std::chrono::milliseconds(kKeepAliveMs);
}

void Server::State::read_from(Connection& connection) {
  char buffer[4096];
  bool ended = false;
  for (;;) {
    const ssize_t got = recv(connection.fd, buffer, sizeof buffer, 0);
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      ended = true;
      break;
    }
    // Nothing more to read for now; poll() reports the socket again when there is.
    if (got < 0) break;
    connection.in.append(buffer, static_cast<size_t>(got));
    // More than one request's worth is no request: the header said less.
    if (connection.in.size() > kHeaderSize + static_cast<size_t>(kMaxPayload)) break;
  }
  size_t consumed = 0;
  std::string why;
  // Past the size limit above this cannot be kNeedMore, as the largest request allowed has 24 +
  // 65536 = 65560 bytes.
  switch (parse_request(reinterpret_cast<const uint8_t*>(connection.in.data()), connection.in.size(),
                        &connection.request, &consumed, &why)) {
    case Parse::kNeedMore:
      // Only a client that stopped halfway is dropped; one that shut its sending side after a
      // whole request is still answered.
      if (ended) close_soon(connection);
      return;
    case Parse::kRefused:
      say_once(Trouble::kRefused, "a client sent " + why + "; its connection is closed");
      close_soon(connection);
      return;
    case Parse::kComplete:
      connection.in.clear();
      handle_request(connection);
      return;
  }
}

// Sets up what the sweep in keep_alive_and_expire() looks for: kWriting with nothing left to send.
// Erasing the connection here would break the callers' references and the match with the poll
// entries.
void Server::State::close_soon(Connection& connection) {
  connection.stage = Connection::kWriting;
  connection.out.clear();
  connection.sent = 0;
}

void Server::State::write_to(Connection& connection) {
  while (connection.sent < connection.out.size()) {
    // Without MSG_NOSIGNAL, a peer that has gone would raise SIGPIPE, which by default ends the
    // process.
    const ssize_t put = send(connection.fd, connection.out.data() + connection.sent,
                             connection.out.size() - connection.sent, MSG_NOSIGNAL);
    if (put < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
      connection.out.clear();
      connection.sent = 0;
      return;
    }
    connection.sent += static_cast<size_t>(put);
  }
}

void Server::State::finish_jobs() {
  std::vector<std::pair<uint64_t, bool>> finished;
  {
    std::lock_guard<std::mutex> lock(mutex);
    finished.swap(done);
  }
  // Read after `done`, so it is at least as new as the results taken, each of which was published
  // before its job_done(). The lock above has to be released first: current() takes the same
  // mutex, which is not recursive.
  const std::shared_ptr<const Snapshot> now = current();
  for (const auto& [id, ok] : finished) {
    const auto key = job_keys.find(id);
    if (key != job_keys.end()) {
      Ration& ration = rations[key->second];
      ration.pending = 0;
      ration.done = Clock::now();
      ration.done_once = true;
      job_keys.erase(key);
    }
    for (Connection& connection : connections) {
      // A client that hung up or timed out has left this stage and is passed over; the ration
      // above is renewed even when nobody waits any more.
      if (connection.stage != Connection::kWaitingForBus || connection.job != id) continue;
      reply(connection, answer(connection.request, *now, true, ok).replies);
    }
  }
}

void Server::State::keep_alive_and_expire() {
  const Clock::time_point now = Clock::now();
  for (Connection& connection : connections) {
    if (connection.stage == Connection::kWaitingForBus) {
      if (now >= connection.deadline) {
        say_once(Trouble::kBusTooSlow, "a reading from the bus took more than " +
                                           std::to_string(kFreshWaitSeconds) + " s to come; the client got EIO");
        reply(connection, answer(connection.request, *current(), true, false).replies);
      } else if (now >= connection.next_keep_alive) {
        // Sent whole or not at all, so that a keep-alive never cuts a reply.
        if (connection.out.size() == connection.sent) {
          connection.out = keep_alive_bytes(reply_flags(connection.request.flags));
          connection.sent = 0;
          write_to(connection);
        }
        // Moved on even if the last keep-alive is still stuck in `out`; otherwise
        // poll_timeout_ms() would return 0 and the loop would spin.
        connection.next_keep_alive = now + std::chrono::milliseconds(kKeepAliveMs);
      }
    } else if (connection.stage == Connection::kReading && now >= connection.deadline) {
      say_once(Trouble::kSlowRequest, "a client sent no whole request within " + std::to_string(kRequestSeconds) +
                                          " s; its connection is closed");
      close_soon(connection);
    } else if (connection.stage == Connection::kWriting && connection.sent < connection.out.size() &&
               now >= connection.deadline) {
      say_once(Trouble::kUnreadReply, "a client did not take its reply within " + std::to_string(kReplySeconds) +
                                          " s; its connection is closed");
      connection.out.clear();
      connection.sent = 0;
    }
  }
  // A connection whose reply is out is closed: persistence is not granted.
  std::vector<Connection> open;
  // Connection has no destructor that closes its descriptor, so moving the survivors leaves their
  // sockets alone, and those dropped need the explicit close().
  for (Connection& connection : connections) {
    if (connection.stage == Connection::kWriting && connection.sent >= connection.out.size()) {
      shutdown(connection.fd, SHUT_WR);
      close(connection.fd);
    } else {
      open.push_back(std::move(connection));
    }
  }
  connections.swap(open);
}

int Server::State::poll_timeout_ms() const {
  Clock::time_point next = Clock::now() + std::chrono::seconds(1);
  for (const Connection& connection : connections) {
    if (connection.deadline < next) next = connection.deadline;
    if (connection.stage == Connection::kWaitingForBus && connection.next_keep_alive < next)
      next = connection.next_keep_alive;
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
  // The cast cuts off fractions, so with 0.4 ms left poll() would get 0 and return too early, over
  // and over. One is added: 250.7 ms gives 251.
  return ms < 0 ? 0 : static_cast<int>(ms) + 1;
}

void Server::State::run() {
  for (;;) {
    std::vector<pollfd> fds = {{stop_fd, POLLIN, 0}, {done_fd, POLLIN, 0}, {listen_fd, POLLIN, 0}};
    for (const Connection& connection : connections) {
      short events = 0;
      if (connection.stage == Connection::kReading) events = POLLIN;
      if (connection.sent < connection.out.size()) events = POLLOUT;
      // Also while it waits for the bus: a client that hangs up is seen.
      fds.push_back({connection.fd, events, 0});
    }
    if (poll(fds.data(), fds.size(), poll_timeout_ms()) < 0 && errno != EINTR) return;
    if (fds[0].revents) return;
    if (fds[1].revents) {
      // Drained before the list is taken: a job recorded in between signals again and costs at
      // worst an empty turn. In the other order its signal could be wiped out with the job still
      // in the list.
      drain_fd(done_fd);
      finish_jobs();
    }
    for (size_t i = 3; i < fds.size(); ++i) {
      // The first three entries are the server's own. The match holds because nothing up to the
      // end of this loop adds or removes a connection.
      Connection& connection = connections[i - 3];
      if (fds[i].revents & (POLLERR | POLLNVAL)) {
        close_soon(connection);
      } else if (fds[i].revents & POLLIN) {
        read_from(connection);
      } else if (fds[i].revents & POLLOUT) {
        write_to(connection);
      } else if ((fds[i].revents & POLLHUP) && connection.stage != Connection::kWriting) {
        close_soon(connection);
      }
    }
    keep_alive_and_expire();
    // Accepted last, so that the connections above match their poll entries.
    if (fds[2].revents & POLLIN) accept_clients();
  }
}

std::unique_ptr<Server> Server::start(const net::ListenAddress& address, const Snapshot& first, std::string* error) {
  auto state = std::make_unique<State>();
  state->snapshot = std::make_shared<const Snapshot>(first);
  state->where = net::listen_text(address);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // Numeric host and port only, so no name lookup can hold up the start.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
  addrinfo* found = nullptr;
  const int lookup = getaddrinfo(address.host.c_str(), std::to_string(address.port).c_str(), &hints, &found);
  if (lookup != 0) {
    *error = gai_strerror(lookup);
    return nullptr;
  }
  state->listen_fd = socket(found->ai_family, found->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  // For SO_REUSEADDR: the server is often the side that closes first, and its old connections in
  // TIME_WAIT would otherwise keep a restarted one from binding.
  const int on = 1;
  const bool listening = state->listen_fd >= 0 &&
                         setsockopt(state->listen_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
                         bind(state->listen_fd, found->ai_addr, found->ai_addrlen) == 0 &&
                         listen(state->listen_fd, kMaxConnections) == 0;
  freeaddrinfo(found);
  if (!listening) {
    *error = strerror(errno);
    return nullptr;
  }
  state->stop_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  state->done_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  state->work_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (state->stop_fd < 0 || state->done_fd < 0 || state->work_fd < 0) {
    *error = strerror(errno);
    return nullptr;
  }
  // The State stays at its place on the heap when its unique_ptr moves into the Server, so the
  // thread's pointer stays valid.
  State* running = state.get();
  state->thread = std::thread([running] { running->run(); });
  return std::unique_ptr<Server>(new Server(std::move(state)));
}

Server::Server(std::unique_ptr<State> state) : state_(std::move(state)) {}

Server::~Server() {
  signal_fd(state_->stop_fd);
  if (state_->thread.joinable()) state_->thread.join();
}

void Server::publish(const Snapshot& snapshot) {
  // Copied before the lock is taken, so that the thread is not held up by the copying.
  auto copy = std::make_shared<const Snapshot>(snapshot);
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->snapshot = std::move(copy);
}

int Server::work_fd() const { return state_->work_fd; }

bool Server::take_job(FreshJob* job) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (state_->jobs.empty()) {
    // A signal follows its push outside the lock and may come after the job was taken; this clears
    // such a leftover. Draining only with the queue empty and locked loses nothing, since a later
    // push signals again.
    drain_fd(state_->work_fd);
    return false;
  }
  *job = state_->jobs.front();
  state_->jobs.pop_front();
  if (state_->jobs.empty()) drain_fd(state_->work_fd);
  return true;
}

void Server::job_done(uint64_t id, bool ok) {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->done.emplace_back(id, ok);
  }
  signal_fd(state_->done_fd);
}

}  // namespace quillmar::owserver
