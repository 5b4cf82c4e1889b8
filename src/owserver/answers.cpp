/*
 * Turns a request and a snapshot of the sensors into reply bytes. answer() resolves the path to a
 * place and picks the reply by request type; reads, and gets of anything but a folder, go on to
 * read_answer(). Where the bus must be used first, the Answer holds needs_bus and a job instead of
 * replies, and the same request has to be answered again with bus_done set and bus_ok telling how
 * the job went. Nothing is remembered here between the two calls, so the path is resolved anew.
 */
#include "owserver/answers.h"

#include <cerrno>
#include <cstring>
#include <vector>

namespace quillmar::owserver {

namespace {

std::string error_reply(int32_t ret, uint32_t flags) { return reply_bytes(ret, flags, "", 0); }

std::string joined(const std::vector<std::string>& entries) {
  std::string text;
  for (size_t i = 0; i < entries.size(); ++i) text += (i > 0 ? "," : "") + entries[i];
  return text;
}

// A folder's entries in one reply, NUL-terminated as owserver sends them.
std::string listing_reply(const std::vector<std::string>& entries, uint32_t flags) {
  const std::string text = joined(entries);
  // The NUL travels in the payload but is left out of the number passed last: entries "a" and "b"
  // make "a,b" plus NUL, four bytes, with 3 given.
  return reply_bytes(0, flags, text + '\0', static_cast<int32_t>(text.size()));
}

// One reply per entry, then the empty one that ends the listing.
std::string dir_replies(const std::vector<std::string>& entries, uint32_t flags) {
  std::string replies;
  for (const std::string& entry : entries)
    replies += reply_bytes(0, flags, entry + '\0', static_cast<int32_t>(entry.size()));
  return replies + reply_bytes(0, flags, "", 0);
}

bool is_folder(const Place& place) {
  return place.kind == Place::kRoot || place.kind == Place::kDevice || place.kind == Place::kSimultaneous;
}

// The value's bytes from `offset`, at most `size` of them.
std::string read_reply(const std::string& value, const Request& request, uint32_t flags) {
  std::string part;
  // An offset at or past the end, or a negative one, leaves the part empty and the reply a success
  // of 0 bytes; substr would throw past the end. With "23.5", offset 1 and size 2 the part is
  // "3.".
  if (request.offset >= 0 && static_cast<size_t>(request.offset) < value.size()) part = value.substr(request.offset);
  if (request.size >= 0 && part.size() > static_cast<size_t>(request.size)) part.resize(request.size);
  return reply_bytes(static_cast<int32_t>(part.size()), flags, part, static_cast<int32_t>(part.size()));
}

// Padding is stripped before an exact comparison, so "1\n" and " 1 " count as one, while "01",
// "1.0" and empty data do not.
bool write_of_one(const std::string& data) {
  std::string value = data;
  while (!value.empty() && (value.back() == '\0' || value.back() == '\n' || value.back() == ' ')) value.pop_back();
  size_t start = 0;
  while (start < value.size() && value[start] == ' ') ++start;
  return value.substr(start) == "1";
}

Answer read_answer(const Request& request, const Snapshot& snapshot, const Place& place, uint32_t flags,
                   bool bus_done, bool bus_ok) {
  Answer result;
  if (place.kind == Place::kMissing) {
    result.replies = error_reply(kNoSuchPath, flags);
  } else if (is_folder(place)) {
    result.replies = error_reply(-EISDIR, flags);
  } else if (place.kind == Place::kSimultaneousTemperature) {
    result.replies = read_reply("0", request, flags);
  } else {
    const Sensor& sensor = snapshot.sensors[static_cast<size_t>(place.sensor)];
    // Only an uncached temperature is worth a conversion; other properties are answered from the
    // snapshot at once. Testing bus_done keeps the second call from asking for the bus again.
    if (place.uncached && reads_temperature(place.property) && !bus_done) {
      result.needs_bus = true;
      result.job.kind = FreshJob::kSensor;
      memcpy(result.job.rom, sensor.rom, kRomSize);
      return result;
    }
    std::string value;
    // bus_ok counts even when no job was needed: a first call must pass it as true, or a cached
    // read would answer -EIO.
    const int32_t ret = bus_ok ? property_value(sensor, place.property, flags, &value) : -EIO;
    result.replies = ret < 0 ? error_reply(ret, flags) : read_reply(value, request, flags);
  }
  return result;
}

}  // namespace

uint32_t reply_flags(uint32_t request_flags) { return request_flags & ~kPersistenceFlag; }

Answer answer(const Request& request, const Snapshot& snapshot, bool bus_done, bool bus_ok) {
  const uint32_t flags = reply_flags(request.flags);
  const Place place = resolve(request.path, snapshot);
  Answer result;
  switch (request.type) {
    case kNop:
      result.replies = reply_bytes(0, flags, "", 0);
      break;
    case kRead:
      return read_answer(request, snapshot, place, flags, bus_done, bus_ok);
    case kGet:
    case kGetSlash:
      if (!is_folder(place)) return read_answer(request, snapshot, place, flags, bus_done, bus_ok);
      result.replies = listing_reply(listing(place, snapshot, request.flags, request.type == kGetSlash), flags);
      break;
    case kDirAll:
    case kDirAllSlash:
      if (place.kind == Place::kMissing) {
        result.replies = error_reply(kNoSuchPath, flags);
      } else if (!is_folder(place)) {
        result.replies = error_reply(-ENOTDIR, flags);
      } else {
        result.replies = listing_reply(listing(place, snapshot, request.flags, request.type == kDirAllSlash), flags);
      }
      break;
    case kDir:
      if (place.kind == Place::kMissing) {
        result.replies = error_reply(kNoSuchPath, flags);
      } else if (!is_folder(place)) {
        result.replies = error_reply(-ENOTDIR, flags);
      } else {
        result.replies = dir_replies(listing(place, snapshot, request.flags, false), flags);
      }
      break;
    case kPresence:
      result.replies = error_reply(place.kind == Place::kMissing ? kNoSuchPath : 0, flags);
      break;
    case kWrite:
      // Nothing over the network changes a sensor or a file: the one write
      // taken converts the whole bus, which changes nothing but the readings.
      if (place.kind == Place::kSimultaneousTemperature && write_of_one(request.data)) {
        if (!bus_done) {
          result.needs_bus = true;
          result.job.kind = FreshJob::kBus;
          return result;
        }
        result.replies = error_reply(bus_ok ? 0 : -EIO, flags);
      } else {
        // An existing place also ends here when the value is not one: "0" written to the
        // simultaneous temperature gets -EACCES.
        result.replies = error_reply(place.kind == Place::kMissing ? kNoSuchPath : -EACCES, flags);
      }
      break;
    default:
      result.replies = error_reply(-ENOMSG, flags);
      break;
  }
  return result;
}

}  // namespace quillmar::owserver
