/*
 * Reads a bus's recorded events back as filtered lists, bytes, counts or text, and keeps the bus's
 * warnings. The BusTrace functions here only read events_, so what was dropped from the trace is
 * missing from their results; to_text adds a line with the number dropped. Warnings::add counts
 * each occurrence under its name but keeps the details of just the first few, and summary joins
 * the two into one line per name.
 */
#include "pc/simulated_bus/bus_trace.h"

#include <cinttypes>
#include <cstdio>

namespace quillmar::pc {

// Returns copies in the order of recording, so the result stays valid when the trace changes.
std::vector<TraceEvent> BusTrace::of_kind(TraceKind kind) const {
  std::vector<TraceEvent> result;
  for (const TraceEvent& event : events_)
    if (event.kind == kind) result.push_back(event);
  return result;
}

// Takes only events with all 8 bits; a byte that broke off earlier has a smaller bit_count and is
// left out, though to_text still shows it.
static std::vector<uint8_t> whole_bytes(const std::vector<TraceEvent>& events, TraceKind kind,
                                        int device) {
  std::vector<uint8_t> bytes;
  for (const TraceEvent& event : events)
    if (event.kind == kind && event.device == device && event.bit_count == 8)
      bytes.push_back(event.value);
  return bytes;
}

std::vector<uint8_t> BusTrace::received(int device) const {
  return whole_bytes(events_, TraceKind::kDeviceReceived, device);
}

std::vector<uint8_t> BusTrace::sent(int device) const {
  return whole_bytes(events_, TraceKind::kDeviceSent, device);
}

size_t BusTrace::reset_count() const {
  size_t count = 0;
  // The comparison adds 1 or 0.
  for (const TraceEvent& event : events_) count += event.kind == TraceKind::kReset;
  return count;
}

static std::string microseconds(Nanos t) {
  char text[40];
  // Nanoseconds become microseconds with three decimals: 86806 gives "86.806". The padding
  // matters: 1005 must read "1.005", not "1.5".
  std::snprintf(text, sizeof text, "%" PRId64 ".%03d", t / 1000, static_cast<int>(t % 1000));
  return text;
}

std::string BusTrace::to_text(const std::vector<std::string>& device_names) const {
  std::string out;
  char line[160];
  for (const TraceEvent& e : events_) {
    const std::string at = microseconds(e.time);
    switch (e.kind) {
      case TraceKind::kReset:
        std::snprintf(line, sizeof line, "%s us reset low %s us, %s\n", at.c_str(),
                      microseconds(e.low).c_str(), e.presence ? "presence" : "no presence");
        break;
      case TraceKind::kSlot:
        std::snprintf(line, sizeof line, "%s us slot low %s us, bit %d, echo %d\n", at.c_str(),
                      microseconds(e.low).c_str(), e.bit, e.echo_bit);
        break;
      case TraceKind::kDeviceReceived:
      case TraceKind::kDeviceSent: {
        // An index outside the list of names is printed as a number, so a short or empty list does
        // no harm.
        const std::string name = e.device >= 0 && static_cast<size_t>(e.device) < device_names.size()
                                     ? device_names[e.device]
                                     : std::to_string(e.device);
        std::snprintf(line, sizeof line, "%s us device %s %s 0x%02X (%d bits)\n", at.c_str(),
                      name.c_str(), e.kind == TraceKind::kDeviceReceived ? "received" : "sent",
                      e.value, e.bit_count);
        break;
      }
      case TraceKind::kBreak:
        std::snprintf(line, sizeof line, "%s us line low for a whole frame: break\n", at.c_str());
        break;
      case TraceKind::kNoEcho:
        std::snprintf(line, sizeof line, "%s us no adapter: no echo\n", at.c_str());
        break;
      case TraceKind::kStrongPullup:
        std::snprintf(line, sizeof line, "%s us strong pull-up on\n", at.c_str());
        break;
      case TraceKind::kStrongPullupEnd:
        std::snprintf(line, sizeof line, "%s us strong pull-up off\n", at.c_str());
        break;
    }
    out += line;
  }
  if (dropped_ > 0) out += "... " + std::to_string(dropped_) + " more events not kept\n";
  return out;
}

// Tallies stay in the order in which the names first appeared, and names() and summary() list them
// that way.
void Warnings::add(const std::string& name, Nanos time, const std::string& detail) {
  ++total_;
  for (Tally& tally : tallies_) {
    if (tally.name != name) continue;
    ++tally.count;
    // Past the limit only the counts go on, so a fault that repeats through a long run does not
    // fill the memory.
    if (tally.kept < kKeptPerName) {
      ++tally.kept;
      kept_.push_back({name, time, detail});
    }
    return;
  }
  // A new name starts with one counted and one kept, matching the entry stored next.
  tallies_.push_back({name, 1, 1});
  kept_.push_back({name, time, detail});
}

size_t Warnings::count(const std::string& name) const {
  for (const Tally& tally : tallies_)
    if (tally.name == name) return tally.count;
  return 0;
}

std::vector<std::string> Warnings::names() const {
  std::vector<std::string> result;
  for (const Tally& tally : tallies_) result.push_back(tally.name);
  return result;
}

void Warnings::clear() {
  // The three are cleared together; a tally left behind would claim kept details that are gone.
  tallies_.clear();
  kept_.clear();
  total_ = 0;
}

std::string Warnings::summary(const std::string& label) const {
  std::string out;
  for (const Tally& tally : tallies_) {
    const Warning* first = nullptr;
    // kept_ mixes all names in the order they were added, so the first match is the earliest
    // occurrence of this one.
    for (const Warning& w : kept_)
      if (w.name == tally.name) {
        first = &w;
        break;
      }
    char line[256];
    std::snprintf(line, sizeof line, "%s: warning %s (%zu %s), first at %.6f s: %s\n",
                  label.c_str(), tally.name.c_str(), tally.count,
                  tally.count == 1 ? "time" : "times",
                  first ? static_cast<double>(first->time) / kSecond : 0.0,
                  first ? first->detail.c_str() : "");
    out += line;
  }
  return out;
}

}  // namespace quillmar::pc
