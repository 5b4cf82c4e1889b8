/*
 * Turns bytes into requests and replies into bytes, with each integer going through get32 and
 * put32, so that the byte order is decided in one place. parse_request keeps no state between
 * calls: the caller passes all the bytes received so far, and it begins again at the first one
 * until the request is whole. The reply builders lay out a header with encode_header and put the
 * payload behind it.
 */
#include "owserver/protocol.h"

#include <cstring>

namespace quillmar::owserver {

namespace {

// Each byte is widened to uint32_t before its shift, since a byte of 0x80 or more moved up 24
// places would not fit a signed int. 00 00 01 02 gives 258, FF FF FF FF gives -1.
int32_t get32(const uint8_t* bytes) {
  return static_cast<int32_t>(static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16 |
                              static_cast<uint32_t>(bytes[2]) << 8 | static_cast<uint32_t>(bytes[3]));
}

void put32(uint32_t value, uint8_t* bytes) {
  bytes[0] = static_cast<uint8_t>(value >> 24);
  bytes[1] = static_cast<uint8_t>(value >> 16);
  bytes[2] = static_cast<uint8_t>(value >> 8);
  bytes[3] = static_cast<uint8_t>(value);
}

}  // namespace

Header decode_header(const uint8_t* bytes) {
  Header header;
  header.version = get32(bytes);
  header.payload = get32(bytes + 4);
  header.type = get32(bytes + 8);
  header.flags = static_cast<uint32_t>(get32(bytes + 12));
  header.size = get32(bytes + 16);
  header.offset = get32(bytes + 20);
  return header;
}

// Writes kHeaderSize bytes at the offsets decode_header reads; a field moved in one has to move in
// the other.
void encode_header(const Header& header, uint8_t* bytes) {
  put32(static_cast<uint32_t>(header.version), bytes);
  put32(static_cast<uint32_t>(header.payload), bytes + 4);
  put32(static_cast<uint32_t>(header.type), bytes + 8);
  put32(header.flags, bytes + 12);
  put32(static_cast<uint32_t>(header.size), bytes + 16);
  put32(static_cast<uint32_t>(header.offset), bytes + 20);
}

std::string reply_bytes(int32_t ret, uint32_t flags, const std::string& data, int32_t size, int32_t offset) {
  Header header;
  header.payload = static_cast<int32_t>(data.size());
  header.type = ret;
  header.flags = flags;
  header.size = size;
  header.offset = offset;
  uint8_t bytes[kHeaderSize];
  encode_header(header, bytes);
  // The header holds zero bytes, so the string is built with an explicit length.
  return std::string(reinterpret_cast<const char*>(bytes), kHeaderSize) + data;
}

std::string keep_alive_bytes(uint32_t flags) {
  Header header;
  header.payload = -1;
  header.flags = flags;
  uint8_t bytes[kHeaderSize];
  encode_header(header, bytes);
  return std::string(reinterpret_cast<const char*>(bytes), kHeaderSize);
}

Parse parse_request(const uint8_t* bytes, size_t length, Request* request, size_t* consumed, std::string* why) {
  if (length < kHeaderSize) return Parse::kNeedMore;
  const Header header = decode_header(bytes);
  // The header alone says whether what follows can be a request: a client
  // that announces a payload we would refuse is not waited for.
  if (header.version != 0) {
    *why = "a header of version " + std::to_string(header.version) + ", not 0";
    return Parse::kRefused;
  }
  // Tested before the cast to size_t below, where a payload of -1 would become a huge length.
  if (header.payload < 0 || header.payload > kMaxPayload) {
    *why = "a payload of " + std::to_string(header.payload) + " bytes, more than " + std::to_string(kMaxPayload) +
           " or less than 0";
    return Parse::kRefused;
  }
  const size_t whole = kHeaderSize + static_cast<size_t>(header.payload);
  if (length < whole) return Parse::kNeedMore;
  const char* payload = reinterpret_cast<const char*>(bytes + kHeaderSize);
  const size_t payload_size = static_cast<size_t>(header.payload);
  // The path ends at its NUL; a NOP may come with no payload at all.
  const void* nul = memchr(payload, '\0', payload_size);
  const size_t path_size = nul != nullptr ? static_cast<size_t>(static_cast<const char*>(nul) - payload) : payload_size;
  if (nul == nullptr && header.type != kNop && payload_size > 0) {
    *why = "a path without its closing NUL";
    return Parse::kRefused;
  }
  // `request` is filled before the check of a write, so after kRefused its fields may be half new
  // and mean nothing.
  request->type = header.type;
  request->flags = header.flags;
  request->size = header.size;
  request->offset = header.offset;
  request->path.assign(payload, path_size);
  request->data.clear();
  if (header.type == kWrite) {
    // For a payload of "/a", NUL, "1", path_size is 2, after_path 3 and rest 1, so a size of 0 or
    // 1 passes. Without a NUL the payload is empty here, and only a size of 0 does.
    const size_t after_path = nul != nullptr ? path_size + 1 : payload_size;
    const size_t rest = payload_size - after_path;
    if (header.size < 0 || static_cast<size_t>(header.size) > rest) {
      *why = "a write of " + std::to_string(header.size) + " bytes with " + std::to_string(rest) + " after its path";
      return Parse::kRefused;
    }
    request->data.assign(payload + after_path, static_cast<size_t>(header.size));
  }
  *consumed = whole;
  return Parse::kComplete;
}

}  // namespace quillmar::owserver
