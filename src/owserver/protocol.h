// The owserver network protocol of OWFS, as its clients speak it (owread,
// owdir, pyownet, Home Assistant's 1-Wire integration): a header of six
// big-endian 32-bit integers, then the payload. This file knows the bytes
// and nothing of sensors or sockets, so that the parser can be fuzzed alone.
#ifndef QUILLMAR_OWSERVER_PROTOCOL_H
#define QUILLMAR_OWSERVER_PROTOCOL_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace quillmar::owserver {

constexpr size_t kHeaderSize = 24;
// The largest payload a request may have, and a reply: pyownet refuses a
// longer reply, and no path or value of ours comes near it.
constexpr int32_t kMaxPayload = 65536;

// Message types.
constexpr int32_t kError = 0;
constexpr int32_t kNop = 1;
constexpr int32_t kRead = 2;
constexpr int32_t kWrite = 3;
constexpr int32_t kDir = 4;
constexpr int32_t kPresence = 6;
constexpr int32_t kDirAll = 7;
constexpr int32_t kGet = 8;
constexpr int32_t kDirAllSlash = 9;
constexpr int32_t kGetSlash = 10;

// Bits of the flag word.
constexpr uint32_t kBusRetFlag = 0x00000002;  // list the folders beside the devices
constexpr uint32_t kPersistenceFlag = 0x00000004;
constexpr uint32_t kScaleMask = 0x00030000;
constexpr uint32_t kFahrenheit = 0x00010000;
constexpr uint32_t kKelvin = 0x00020000;
constexpr uint32_t kRankine = 0x00030000;
constexpr uint32_t kNameFormatMask = 0xFF000000;
constexpr int kNameFormatShift = 24;

// Negative ret values of a reply: a path that does not exist gets -1 as
// owserver gives it; the rest are errno values, negated.
constexpr int32_t kNoSuchPath = -1;

struct Header {
  int32_t version = 0;
  int32_t payload = 0;
  int32_t type = 0;  // of a request; a reply's ret
  uint32_t flags = 0;
  int32_t size = 0;
  int32_t offset = 0;
};

Header decode_header(const uint8_t* bytes);
void encode_header(const Header& header, uint8_t* bytes);

// A reply's header and payload as one string of bytes. A keep-alive is a
// reply with payload -1 and nothing after it.
std::string reply_bytes(int32_t ret, uint32_t flags, const std::string& data, int32_t size, int32_t offset = 0);
std::string keep_alive_bytes(uint32_t flags);

struct Request {
  int32_t type = 0;
  uint32_t flags = 0;
  int32_t size = 0;    // READ: the most bytes the client takes
  int32_t offset = 0;  // READ: where in the value to begin
  std::string path;    // up to its NUL
  std::string data;    // WRITE: the bytes after the path's NUL
};

enum class Parse {
  kNeedMore,  // the request is not whole yet
  kComplete,  // `request` holds it, `consumed` bytes of `bytes` were it
  kRefused,   // no request can come of these bytes: `why` says what is wrong
};

// The request at the start of the `length` bytes received so far.
Parse parse_request(const uint8_t* bytes, size_t length, Request* request, size_t* consumed, std::string* why);

}  // namespace quillmar::owserver

#endif
