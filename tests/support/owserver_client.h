// A client of the owserver protocol for the tests, written from the
// protocol's description as pyownet speaks it: one request per connection,
// keep-alive replies (payload -1) counted and waited through, a listing of
// DIR read up to its empty reply.
#ifndef QUILLMAR_TESTS_SUPPORT_OWSERVER_CLIENT_H
#define QUILLMAR_TESTS_SUPPORT_OWSERVER_CLIENT_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace quillmar::test {

constexpr int32_t kOwNop = 1;
constexpr int32_t kOwRead = 2;
constexpr int32_t kOwWrite = 3;
constexpr int32_t kOwDir = 4;
constexpr int32_t kOwPresence = 6;
constexpr int32_t kOwDirAll = 7;
constexpr int32_t kOwGet = 8;
constexpr int32_t kOwDirAllSlash = 9;
constexpr uint32_t kOwFlags = 0x100;  // ownet, as every client sends it
constexpr uint32_t kOwPersistence = 0x4;

struct OwReply {
  int32_t version = 0, payload = 0, ret = 0;
  uint32_t flags = 0;
  int32_t size = 0, offset = 0;
  std::string data;  // the payload
  // The value as a client takes it: the first `size` bytes.
  std::string value() const { return data.substr(0, size > 0 ? static_cast<size_t>(size) : 0); }
};

struct OwExchange {
  bool answered = false;  // a whole reply came
  std::vector<OwReply> replies;
  int keep_alives = 0;
  bool closed_after = false;  // the server closed the connection after its reply
  double seconds = 0;
  const OwReply& reply() const { return replies.at(0); }
};

inline int ow_connect(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

inline void ow_put32(std::string* bytes, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) bytes->push_back(static_cast<char>(value >> shift));
}

inline std::string ow_request_bytes(int32_t type, const std::string& path, uint32_t flags = kOwFlags,
                                    const std::string& data = "") {
  const std::string payload = path + '\0' + data;
  std::string bytes;
  ow_put32(&bytes, 0);
  ow_put32(&bytes, static_cast<uint32_t>(payload.size()));
  ow_put32(&bytes, static_cast<uint32_t>(type));
  ow_put32(&bytes, flags);
  ow_put32(&bytes, type == kOwWrite ? static_cast<uint32_t>(data.size()) : 65536u);
  ow_put32(&bytes, 0);
  return bytes + payload;
}

// Reads exactly `count` bytes within the time left; false when the
// connection ended or the time ran out first.
inline bool ow_read_exactly(int fd, size_t count, std::string* into, std::chrono::steady_clock::time_point until) {
  while (count > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd entry = {fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&entry, 1, static_cast<int>(left.count())) != 1) return false;
    char buffer[4096];
    const ssize_t got = read(fd, buffer, count < sizeof buffer ? count : sizeof buffer);
    if (got <= 0) return false;
    into->append(buffer, static_cast<size_t>(got));
    count -= static_cast<size_t>(got);
  }
  return true;
}

inline int32_t ow_get32(const std::string& bytes, size_t at) {
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint8_t>(bytes[at])) << 24 |
                              static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 1])) << 16 |
                              static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 2])) << 8 |
                              static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 3])));
}

// The replies to what `request` holds, sent on a connection of its own.
inline OwExchange ow_exchange_bytes(int port, const std::string& request, bool listing,
                                    std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  OwExchange exchange;
  const auto start = std::chrono::steady_clock::now();
  const auto until = start + limit;
  const int fd = ow_connect(port);
  if (fd < 0) return exchange;
  if (write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
    close(fd);
    return exchange;
  }
  for (;;) {
    std::string header;
    if (!ow_read_exactly(fd, 24, &header, until)) break;
    OwReply reply;
    reply.version = ow_get32(header, 0);
    reply.payload = ow_get32(header, 4);
    reply.ret = ow_get32(header, 8);
    reply.flags = static_cast<uint32_t>(ow_get32(header, 12));
    reply.size = ow_get32(header, 16);
    reply.offset = ow_get32(header, 20);
    if (reply.payload == -1) {
      ++exchange.keep_alives;
      continue;
    }
    if (reply.payload < 0 || reply.payload > 65536) break;
    if (!ow_read_exactly(fd, static_cast<size_t>(reply.payload), &reply.data, until)) break;
    exchange.replies.push_back(reply);
    // A listing of DIR ends with its empty reply, or an error.
    if (!listing || reply.payload == 0 || reply.ret < 0) {
      exchange.answered = true;
      break;
    }
  }
  exchange.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (exchange.answered) {
    pollfd entry = {fd, POLLIN, 0};
    char byte;
    exchange.closed_after = poll(&entry, 1, 2000) == 1 && read(fd, &byte, 1) == 0;
  }
  close(fd);
  return exchange;
}

inline OwExchange ow_exchange(int port, int32_t type, const std::string& path, uint32_t flags = kOwFlags,
                              const std::string& data = "") {
  return ow_exchange_bytes(port, ow_request_bytes(type, path, flags, data), type == kOwDir);
}

}  // namespace quillmar::test

#endif
