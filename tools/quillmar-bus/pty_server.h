// The pseudo-terminal side of the bus server: the program opens the slave
// as its serial device; every byte it sends is one UART frame on the bus,
// answered with the echo that the responder computes for the frame's rate
// and its start on the bus's time axis, no earlier than the frame would
// have ended on a real line.
#ifndef QUILLMAR_TOOLS_BUS_PTY_SERVER_H
#define QUILLMAR_TOOLS_BUS_PTY_SERVER_H

#include <csignal>
#include <cstdint>
#include <string>
#include <vector>

namespace quillmar::bus_server {

// Time on the served bus: nanoseconds since the server started.
using BusNanos = int64_t;

class FrameResponder {
 public:
  virtual ~FrameResponder() = default;
  // The echo of `byte`, sent at `baud` starting at `start`; false when the
  // bus gives no echo (no adapter).
  virtual bool answer(uint8_t byte, uint32_t baud, BusNanos start, uint8_t* echo) = 0;

  // What comes back for `byte` at all: none, one or more bytes, each with
  // the moment it is due. A passive adapter's is the echo at the frame's
  // end; a line driver answers in its own time.
  struct Reply {
    BusNanos due;
    uint8_t byte;
  };
  // A program opened the terminal at `t`.
  virtual void terminal_opened(BusNanos) {}
  virtual void replies(uint8_t byte, uint32_t baud, BusNanos start, BusNanos frame_end, std::vector<Reply>& out) {
    uint8_t echo = 0;
    if (answer(byte, baud, start, &echo)) out.push_back({frame_end, echo});
  }
};

class PtyServer {
 public:
  PtyServer() = default;
  PtyServer(const PtyServer&) = delete;
  PtyServer& operator=(const PtyServer&) = delete;
  ~PtyServer();

  // Creates the pseudo-terminal; false with `error` set when it cannot.
  bool open(std::string* error);
  const std::string& terminal_path() const { return terminal_path_; }

  // Serves until `stop` becomes non-zero. Programs may open and close the
  // terminal any number of times meanwhile.
  void serve(FrameResponder& responder, const volatile std::sig_atomic_t& stop);

  // Echoes go back no earlier than their frames have ended; with a
  // latency, as through a USB bridge, each burst's echoes go back together
  // that long after its last frame.
  void set_latency(BusNanos latency) { latency_ns_ = latency; }

  uint64_t frames() const { return frames_; }
  // Bursts of bytes that came after every earlier echo had been handed over.
  uint64_t round_trips() const { return round_trips_; }

 private:
  uint32_t current_rate() const;
  void release_exclusive_use_when_unlocked();
  BusNanos now() const;

  int master_ = -1;
  // Held open by the server itself, so that the terminal keeps its settings
  // and the master never sees a hang-up between two runs of the program.
  int keeper_ = -1;
  // Tells of the opens of the terminal (inotify); -1 where it cannot.
  int opens_ = -1;
  std::string terminal_path_;
  int64_t origin_ns_ = 0;
  uint64_t frames_ = 0;
  uint64_t round_trips_ = 0;
  BusNanos latency_ns_ = 0;
};

}  // namespace quillmar::bus_server

#endif
