// What crossed an emulated 1-Wire bus, and what broke the rules on it.
#ifndef QUILLMAR_PC_BUS_TRACE_H
#define QUILLMAR_PC_BUS_TRACE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "pc/simulated_bus/virtual_time.h"

namespace quillmar::pc {

enum class TraceKind : uint8_t {
  kReset,           // the master held the line low long enough for a reset
  kSlot,            // any shorter low pulse of the master: one bit slot
  kDeviceReceived,  // a device took in eight bits (fewer when a reset cut them short)
  kDeviceSent,      // a device sent eight bits (or fewer)
  kBreak,           // the line was low for a whole frame: the receiver saw a break
  kNoEcho,          // the adapter was not there: nothing came back
  kStrongPullup,    // a line driver's strong pull-up came on
  kStrongPullupEnd, // and went off
};

struct TraceEvent {
  TraceKind kind;
  Nanos time;         // falling edge of the pulse; for device bytes, of the last slot
  Nanos low = 0;      // reset, slot: how long the master held the line low
  bool presence = false;  // reset: at least one device answered with a presence pulse
  int bit = 1;        // slot: the line as the devices sampled it
  int echo_bit = 1;   // slot: the line as the master sampled it (bit 0 of the echo)
  int device = -1;    // device bytes: index in the bus's device list
  uint8_t value = 0;  // device bytes: the byte, first bit in bit 0
  int bit_count = 0;  // device bytes: 8, or fewer for a byte cut short
};

// The record is off until a test or QUILLMAR_SIM_TRACE asks for it, so that
// long runs cost no memory.
class BusTrace {
 public:
  void enable(bool on) { enabled_ = on; }
  bool enabled() const { return enabled_; }
  void clear() {
    events_.clear();
    dropped_ = 0;
  }
  // Keeps the first kMaxEvents (about 100 MB) and counts the rest, so that
  // a long run with a trace file cannot eat the memory.
  static constexpr size_t kMaxEvents = 2'000'000;
  // Whether the event was kept.
  bool add(const TraceEvent& event) {
    if (events_.size() < kMaxEvents) {
      events_.push_back(event);
      return true;
    }
    ++dropped_;
    return false;
  }
  size_t dropped() const { return dropped_; }
  void set_echo_bit(size_t index, int bit) { events_[index].echo_bit = bit; }

  const std::vector<TraceEvent>& events() const { return events_; }
  std::vector<TraceEvent> of_kind(TraceKind kind) const;
  // The whole bytes that device `device` received or sent, in bus order.
  std::vector<uint8_t> received(int device) const;
  std::vector<uint8_t> sent(int device) const;
  size_t reset_count() const;

  // One line per event, times in microseconds since the machine started.
  std::string to_text(const std::vector<std::string>& device_names) const;

 private:
  bool enabled_ = false;
  std::vector<TraceEvent> events_;
  size_t dropped_ = 0;
};

struct Warning {
  std::string name;
  Nanos time;
  std::string detail;
};

// Named warnings: broken timing rules of the bus, and UART settings that
// the model refuses to emulate. Each name is counted; the first few of each
// are kept with their details.
class Warnings {
 public:
  void add(const std::string& name, Nanos time, const std::string& detail);
  bool empty() const { return total_ == 0; }
  size_t total() const { return total_; }
  size_t count(const std::string& name) const;
  // The kept warnings in the order they happened.
  const std::vector<Warning>& kept() const { return kept_; }
  // The distinct names, in the order of their first appearance.
  std::vector<std::string> names() const;
  void clear();

  // One line per name: "LABEL: warning NAME (N times), first at S s: DETAIL".
  std::string summary(const std::string& label) const;

 private:
  static constexpr size_t kKeptPerName = 16;
  struct Tally {
    std::string name;
    size_t count;
    size_t kept;
  };
  std::vector<Tally> tallies_;
  std::vector<Warning> kept_;
  size_t total_ = 0;
};

}  // namespace quillmar::pc

#endif
