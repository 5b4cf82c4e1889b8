// One request of a client and the replies it gets, from a snapshot: the
// meaning of each message type, apart from sockets and threads.
#ifndef QUILLMAR_OWSERVER_ANSWERS_H
#define QUILLMAR_OWSERVER_ANSWERS_H

#include <cstdint>
#include <string>

#include "owserver/protocol.h"
#include "owserver/tree.h"
#include "sensor_list.h"

namespace quillmar::owserver {

// What the sampling loop is asked to do on the bus.
struct FreshJob {
  enum Kind { kSensor, kBus };
  Kind kind = kSensor;
  uint8_t rom[kRomSize] = {};  // kSensor
  uint64_t id = 0;
};

struct Answer {
  std::string replies;     // the reply messages, whole, one after the other
  bool needs_bus = false;  // first the sampling loop must do `job` (its id unset)
  FreshJob job;
};

// What `request` gets. A request that needs the bus gets no replies until
// the job is done; it is then answered again with `bus_done` (and `bus_ok`
// false where the bus gave no result).
Answer answer(const Request& request, const Snapshot& snapshot, bool bus_done = false, bool bus_ok = true);

// The flag word of every reply: the request's, less persistence, which
// this server does not grant (it closes after each reply).
uint32_t reply_flags(uint32_t request_flags);

}  // namespace quillmar::owserver

#endif
