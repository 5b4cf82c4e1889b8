// OWSERVER: a server of the owserver protocol on its own thread. The
// thread never touches the bus: it answers from the snapshot the sampling
// loop hands it after each sample, and what needs the bus now (a read
// under /uncached/, a write of 1 to /simultaneous/temperature) it queues
// for the sampling loop, which takes it between two bus operations and
// says when it is done. Meanwhile the client gets keep-alive replies.
//
// Bounded: a payload over 64 KiB is refused, so are connections beyond
// kMaxConnections; a request must be whole within kRequestSeconds and its
// reply taken within kReplySeconds, or the connection is closed. Each kind
// of misbehaviour is said once on standard error.
#ifndef QUILLMAR_OWSERVER_SERVER_H
#define QUILLMAR_OWSERVER_SERVER_H

#include <cstdint>
#include <memory>
#include <string>

#include "net/listen_address.h"
#include "owserver/answers.h"
#include "owserver/tree.h"
#include "sensor_list.h"

namespace quillmar::owserver {

constexpr int kMaxConnections = 64;
constexpr int kRequestSeconds = 5;
constexpr int kReplySeconds = 5;
// A client that waits for the bus hears from the server this often
// (owread gives up after about 2 s of silence) ...
constexpr int kKeepAliveMs = 1000;
// ... and gets EIO after this long, should the sampling loop never come to it.
constexpr int kFreshWaitSeconds = 60;
// A fresh reading of a sensor (or a conversion of the whole bus) is made
// at most once in this time; requests meanwhile get the one made.
constexpr int kFreshRationSeconds = 5;

class Server {
 public:
  // Listens on `address`, answering from `first` until the next publish();
  // null with `error` saying why it cannot.
  static std::unique_ptr<Server> start(const net::ListenAddress& address, const Snapshot& first, std::string* error);
  // Stops the thread and closes every connection.
  ~Server();

  // The sampling loop's side.
  void publish(const Snapshot& snapshot);
  // Readable while a job waits.
  int work_fd() const;
  // The oldest job waiting; false when none does.
  bool take_job(FreshJob* job);
  // The job is done: the snapshot published before this call holds its
  // result; `ok` false when the bus gave none.
  void job_done(uint64_t id, bool ok);

  struct State;

 private:
  explicit Server(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace quillmar::owserver

#endif
