// The owserver protocol's request parser and the answers to what it
// parses, over a tree of two sensors: whatever bytes a client sends, the
// parser says complete, refused or more to come, and a complete request
// gets replies that a client can read (each a whole header and payload).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "owserver/answers.h"
#include "owserver/protocol.h"
#include "owserver/tree.h"

namespace {

quillmar::owserver::Snapshot make_snapshot() {
  using quillmar::owserver::Sensor;
  quillmar::owserver::Snapshot snapshot;
  Sensor ds18b20;
  const uint8_t rom1[] = {0x28, 0xA2, 0xD9, 0x84, 0x00, 0x00, 0x02, 0xEA};
  memcpy(ds18b20.rom, rom1, sizeof rom1);
  ds18b20.has_reading = true;
  ds18b20.celsius = 23.5625f;
  const uint8_t scratch[] = {0x79, 0x01, 0x4B, 0x46, 0x7F, 0xFF, 0x07, 0x10, 0x00};
  memcpy(ds18b20.scratch, scratch, sizeof scratch);
  ds18b20.power = 1;
  snapshot.sensors.push_back(ds18b20);
  Sensor absent;
  const uint8_t rom2[] = {0x10, 0x5A, 0x3C, 0x21, 0x07, 0x00, 0x00, 0x3A};
  memcpy(absent.rom, rom2, sizeof rom2);
  absent.absent = true;
  snapshot.sensors.push_back(absent);
  return snapshot;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillmar::owserver;
  static const Snapshot snapshot = make_snapshot();
  Request request;
  size_t consumed = 0;
  std::string why;
  const Parse parse = parse_request(data, size, &request, &consumed, &why);
  if (parse == Parse::kRefused && why.empty()) abort();
  if (parse != Parse::kComplete) return 0;
  if (consumed < kHeaderSize || consumed > size) abort();
  for (const bool bus_done : {false, true}) {
    const Answer result = answer(request, snapshot, bus_done);
    if (result.needs_bus) continue;
    // Every reply is a header, then exactly the payload it announces.
    size_t at = 0;
    while (at < result.replies.size()) {
      if (result.replies.size() - at < kHeaderSize) abort();
      const Header header = decode_header(reinterpret_cast<const uint8_t*>(result.replies.data() + at));
      if (header.payload < 0 || header.payload > kMaxPayload) abort();
      at += kHeaderSize + static_cast<size_t>(header.payload);
    }
    if (at != result.replies.size()) abort();
  }
  return 0;
}
