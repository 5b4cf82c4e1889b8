// The owserver protocol's bytes, the tree and its values, and the answers
// to each message type, without sockets: the replies are compared with
// what OWFS's owserver 3.2 sends for the same bus.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "net/listen_address.h"
#include "owserver/answers.h"
#include "owserver/protocol.h"
#include "owserver/tree.h"

namespace {

using namespace quillmar::owserver;

// Builds the raw bytes of one client message: the encoded header, then the path, its NUL and any
// data. The defaults make a well-formed request, so a test passes just what it wants to vary, such
// as version 1 for a refusal.
std::string request_bytes(int32_t type, const std::string& path, uint32_t flags = 0x100, const std::string& data = "",
                          int32_t version = 0) {
  // The NUL is appended as a char; the literal "\0" would count as an empty string and add
  // nothing. The path "/" without data thus gives a payload of 2 bytes.
  std::string payload = path + '\0' + data;
  Header header;
  header.version = version;
  header.payload = static_cast<int32_t>(payload.size());
  header.type = type;
  header.flags = flags;
  // For a write, size counts the data alone while payload also counts the path and its NUL:
  // writing "1" to /simultaneous/temperature gives size 1 and payload 27.
  header.size = type == kWrite ? static_cast<int32_t>(data.size()) : 65536;
  uint8_t bytes[kHeaderSize];
  encode_header(header, bytes);
  return std::string(reinterpret_cast<char*>(bytes), kHeaderSize) + payload;
}

// One message from the server: its decoded header and the payload bytes as sent, including a
// trailing NUL where there is one.
struct Reply {
  Header header;
  std::string data;
};

// Splits a byte stream into its messages by walking from header to header, each payload length
// giving the place of the next. A tail shorter than a header is dropped without a failure, so
// tests check the number of replies as well.
std::vector<Reply> replies_of(const std::string& bytes) {
  std::vector<Reply> replies;
  size_t at = 0;
  while (at + kHeaderSize <= bytes.size()) {
    Reply reply;
    reply.header = decode_header(reinterpret_cast<const uint8_t*>(bytes.data() + at));
    at += kHeaderSize;
    // A zero or negative payload length means that no bytes follow the header; without this check
    // a negative one would turn into a huge count and swallow the remaining replies. substr also
    // stops at the end of the bytes if the payload is cut short.
    reply.data = bytes.substr(at, reply.header.payload > 0 ? reply.header.payload : 0);
    at += reply.data.size();
    replies.push_back(reply);
  }
  return replies;
}

// Makes a sensor that is present, powered and successfully read. rom and scratch must hold at
// least kRomSize and kScratchpadSize bytes, since memcpy does not look at the vectors' lengths.
// celsius is stored as given and not worked out from scratch, so a caller that changes one has to
// change the other.
Sensor sensor_of(const std::vector<uint8_t>& rom, const std::vector<uint8_t>& scratch, float celsius) {
  Sensor sensor;
  memcpy(sensor.rom, rom.data(), quillmar::kRomSize);
  memcpy(sensor.scratch, scratch.data(), quillmar::kScratchpadSize);
  sensor.celsius = celsius;
  sensor.has_reading = true;
  sensor.power = 1;
  return sensor;
}

// A DS18B20 at 23.5625 C (0x0179, 12 bits, TH 75, TL 70), a DS1820 at
// 21.1875 C, a MAX31850 at 250.25 C and a DS1822 that is absent.
Snapshot bus() {
  // The order of these sensors is the order the listing tests expect, and sensors[0], the DS18B20,
  // is the one other tests alter. The scratch bytes are low byte first: 0x79, 0x01 is 0x0179 = 377
  // sixteenths = 23.5625, and 0xA4, 0x0F is 0x0FA4 = 4004 sixteenths = 250.25.
  Snapshot snapshot;
  snapshot.sensors.push_back(sensor_of({0x28, 0xA2, 0xD9, 0x84, 0x00, 0x00, 0x02, 0xEA},
                                       {0x79, 0x01, 0x4B, 0x46, 0x7F, 0xFF, 0x07, 0x10, 0x00}, 23.5625f));
  snapshot.sensors.push_back(sensor_of({0x10, 0x5A, 0x3C, 0x21, 0x07, 0x00, 0x00, 0x3A},
                                       {0x2A, 0x00, 0x4B, 0x46, 0xFF, 0xFF, 0x0D, 0x10, 0x00}, 21.1875f));
  snapshot.sensors.push_back(sensor_of({0x3B, 0x99, 0x88, 0x77, 0x66, 0x55, 0x44, 0x85},
                                       {0xA4, 0x0F, 0x90, 0x01, 0xF0, 0xFF, 0xFF, 0xFF, 0x00}, 250.25f));
  Sensor absent = sensor_of({0x22, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0xDD}, std::vector<uint8_t>(9, 0), 0);
  absent.absent = true;
  snapshot.sensors.push_back(absent);
  return snapshot;
}

// Takes a request the whole way: encoded, parsed, answered from the snapshot and split into
// replies. It suits requests that the snapshot alone can answer; one that needs the bus fails the
// check below and has to call answer() itself. Each call without a snapshot gets a fresh bus().
std::vector<Reply> ask(int32_t type, const std::string& path, uint32_t flags = 0x100, const std::string& data = "",
                       const Snapshot& snapshot = bus()) {
  Request request;
  size_t consumed = 0;
  std::string why;
  const std::string bytes = request_bytes(type, path, flags, data);
  // EXPECT and not ASSERT, because GoogleTest's fatal assertions can only be used in functions
  // that return void.
  EXPECT_EQ(parse_request(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &request, &consumed, &why),
            Parse::kComplete);
  const Answer result = answer(request, snapshot);
  EXPECT_FALSE(result.needs_bus) << path;
  return replies_of(result.replies);
}

// Tells apart input that may still become a request, which asks for more bytes, from input that no
// further bytes can mend, which is refused. The READ has no data, so its last byte is the path's
// NUL: cutting it leaves the payload one byte short, while replacing it with x keeps the length
// right and the path unterminated.
TEST(OwserverParser, RequestsWholeShortAndRefused) {
  const std::string read = request_bytes(kRead, "/28.A2D984000002/temperature");
  struct Case {
    const char* what;
    std::string bytes;
    Parse expected;
  } cases[] = {
      {"a whole READ", read, Parse::kComplete},
      {"a truncated header", read.substr(0, 23), Parse::kNeedMore},
      {"a payload still to come", read.substr(0, read.size() - 1), Parse::kNeedMore},
      {"a version other than 0", request_bytes(kRead, "/", 0x100, "", 1), Parse::kRefused},
      {"a path without its NUL", read.substr(0, read.size() - 1) + "x", Parse::kRefused},
  };
  for (const Case& c : cases) {
    Request request;
    size_t consumed = 0;
    std::string why;
    EXPECT_EQ(parse_request(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size(), &request, &consumed,
                            &why),
              c.expected)
        << c.what;
  }
}

// The lengths are one above the limit, a negative one and the largest int32_t. Just the header is
// passed in, so an answer of kNeedMore would mean waiting for a payload that should never be
// accepted.
TEST(OwserverParser, AHugePayloadIsRefusedFromItsHeaderAlone) {
  for (const int32_t payload : {kMaxPayload + 1, -2, 0x7FFFFFFF}) {
    Header header;
    header.payload = payload;
    header.type = kRead;
    uint8_t bytes[kHeaderSize];
    encode_header(header, bytes);
    Request request;
    size_t consumed = 0;
    std::string why;
    EXPECT_EQ(parse_request(bytes, kHeaderSize, &request, &consumed, &why), Parse::kRefused) << payload;
    EXPECT_FALSE(why.empty());
  }
}

TEST(OwserverParser, AWriteCarriesItsDataAfterThePath) {
  const std::string bytes = request_bytes(kWrite, "/simultaneous/temperature", 0x100, "1");
  Request request;
  size_t consumed = 0;
  std::string why;
  ASSERT_EQ(parse_request(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size() + 0, &request, &consumed, &why),
            Parse::kComplete);
  EXPECT_EQ(request.path, "/simultaneous/temperature");
  EXPECT_EQ(request.data, "1");
  // consumed covers the header, the path, its NUL and the data, so a following request in the same
  // buffer would begin right there.
  EXPECT_EQ(consumed, bytes.size());
}

// Numbers are right-aligned in 12 characters with six significant digits, text is sent bare. Bits
// 16 and 17 of the flags choose the scale: 0 Celsius, 1 Fahrenheit, 2 Kelvin, 3 Rankine. So
// 23.5625 C is 74.4125 F, and 296.7125 K loses its last digit to become 296.712. The scale applies
// to the limits too: 75 C is 167 F. The r_ names give the same bytes in reverse order, and a
// device is found with or without dots, with its CRC and in lower case.
TEST(OwserverTree, ValuesAsOwserverFormatsThem) {
  struct Case {
    std::string path;
    uint32_t flags;
    std::string value;
  } cases[] = {
      {"/28.A2D984000002/temperature", 0x100, "     23.5625"},
      {"/28.A2D984000002/temperature", 0x10100, "     74.4125"},
      {"/28.A2D984000002/temperature", 0x20100, "     296.712"},
      {"/28.A2D984000002/temperature", 0x30100, "     534.082"},
      {"/28.A2D984000002/temperature9", 0x100, "        23.5"},
      {"/28.A2D984000002/temperature10", 0x100, "        23.5"},
      {"/28.A2D984000002/temperature11", 0x100, "        23.5"},
      {"/28.A2D984000002/temphigh", 0x100, "          75"},
      {"/28.A2D984000002/temphigh", 0x10100, "         167"},
      {"/28.A2D984000002/templow", 0x100, "          70"},
      {"/28.A2D984000002/family", 0x100, "28"},
      {"/28.A2D984000002/type", 0x100, "DS18B20"},
      {"/28.A2D984000002/id", 0x100, "A2D984000002"},
      {"/28.A2D984000002/address", 0x100, "28A2D984000002EA"},
      {"/28.A2D984000002/r_address", 0x100, "EA02000084D9A228"},
      {"/28.A2D984000002/r_id", 0x100, "02000084D9A2"},
      {"/28.A2D984000002/crc8", 0x100, "EA"},
      {"/28.A2D984000002/locator", 0x100, "FFFFFFFFFFFFFFFF"},
      {"/28.A2D984000002/present", 0x100, "1"},
      {"/28.A2D984000002/power", 0x100, "1"},
      {"/uncached/28.A2D984000002/family", 0x100, "28"},
      {"/28A2D984000002EA/family", 0x100, "28"},
      {"/28.a2d984000002.ea/family", 0x100, "28"},
      {"/10.5A3C21070000/type", 0x100, "DS18S20"},
      {"/10.5A3C21070000/temperature", 0x100, "     21.1875"},
      {"/3B.998877665544/type", 0x100, "MAX31850"},
      {"/3B.998877665544/temperature", 0x100, "      250.25"},
  };
  for (const Case& c : cases) {
    const std::vector<Reply> replies = ask(kRead, c.path, c.flags);
    // ASSERT, since the lines below index replies[0], which must exist.
    ASSERT_EQ(replies.size(), 1u) << c.path;
    EXPECT_EQ(replies[0].data, c.value) << c.path << " flags " << std::hex << c.flags;
    // For a successful read the type field of the reply holds the return value, the length of the
    // text: 12 for a temperature, 2 for a family.
    EXPECT_EQ(replies[0].header.type, static_cast<int32_t>(c.value.size())) << c.path;
    EXPECT_EQ(replies[0].header.size, static_cast<int32_t>(c.value.size())) << c.path;
  }
}

// Each resolution below 12 bits clears one more low bit of the raw value. 0x017B is 379
// sixteenths: 11 bits give 0x017A = 23.625, while 10 and 9 bits both give 0x0178 = 23.5, because
// the next bit is already 0.
TEST(OwserverTree, TheCoarserTemperaturesAreTheSameReadingMasked) {
  // 0x0179 plus the sixteenth that 12 bits keep and 11 do not: 23.5625 C.
  Snapshot snapshot = bus();
  snapshot.sensors[0].scratch[0] = 0x7B;  // 23.6875 at 12 bits
  snapshot.sensors[0].celsius = 23.6875f;
  const char* expected[] = {"        23.5", "        23.5", "      23.625", "     23.6875"};
  for (int bits = 9; bits <= 12; ++bits) {
    const std::vector<Reply> replies =
        ask(kRead, "/28.A2D984000002/temperature" + std::to_string(bits), 0x100, "", snapshot);
    // at(0) throws if there is no reply, which fails the test instead of reading past the end of
    // the vector.
    EXPECT_EQ(replies.at(0).data, expected[bits - 9]) << bits;
  }
  // A sensor at 10 bits gives no finer value than it measured.
  snapshot.sensors[0].scratch[4] = 0x3F;
  EXPECT_EQ(ask(kRead, "/28.A2D984000002/temperature12", 0x100, "", snapshot).at(0).data, "        23.5");
}

// Errors come back as a negative number in the type field with no payload. A name that is not
// found gives -1, whereas a name that exists but is used wrongly gives its errno: reading a
// directory -EISDIR, listing a value -ENOTDIR, writing what cannot be written -EACCES. An
// unsupported message type gives -ENOMSG.
TEST(OwserverTree, ErrorsAsOwserverGivesThem) {
  struct Case {
    int32_t type;
    std::string path;
    int32_t ret;
  } cases[] = {
      {kRead, "/28.000000000000/temperature", -1},
      {kRead, "/28.A2D984000002/nothing", -1},
      {kRead, "/22.112233445566/temperature", -1},  // absent: as a missing device
      {kPresence, "/22.112233445566", -1},
      {kPresence, "/28.A2D984000002", 0},
      {kRead, "/28.A2D984000002", -EISDIR},
      {kRead, "/", -EISDIR},
      {kDirAll, "/28.A2D984000002/family", -ENOTDIR},
      {kRead, "/10.5A3C21070000/temperature12", -1},  // no resolutions on a DS1820
      {kRead, "/3B.998877665544/temphigh", -1},      // the MAX31850 has no limits
      {kError, "/", -ENOMSG},
      {5, "/", -ENOMSG},
      {kWrite, "/28.A2D984000002/temphigh", -EACCES},
      {kWrite, "/simultaneous/temperature", -EACCES},  // written with 0 below
      {kWrite, "/nothing", -1},
  };
  for (const Case& c : cases) {
    // The data matters for /simultaneous/temperature: "0" is refused from the snapshot, while "1"
    // would ask for the bus and fail the check in ask().
    const std::vector<Reply> replies = ask(c.type, c.path, 0x100, c.type == kWrite ? "0" : "");
    ASSERT_EQ(replies.size(), 1u) << c.path;
    EXPECT_EQ(replies[0].header.type, c.ret) << c.type << " " << c.path;
    EXPECT_EQ(replies[0].header.payload, 0) << c.path;
  }
}

// Without a reading the temperature is -EIO rather than an old value, though celsius is still set
// in the snapshot. What comes from the ROM code, such as the family, is still answered. A power of
// -1 is likewise an error and not sent as a value.
TEST(OwserverTree, AFailedLatestReadingHasNoTemperature) {
  Snapshot snapshot = bus();
  snapshot.sensors[0].has_reading = false;
  EXPECT_EQ(ask(kRead, "/28.A2D984000002/temperature", 0x100, "", snapshot).at(0).header.type, -EIO);
  EXPECT_EQ(ask(kRead, "/28.A2D984000002/family", 0x100, "", snapshot).at(0).data, "28");
  snapshot.sensors[0].power = -1;
  EXPECT_EQ(ask(kRead, "/28.A2D984000002/power", 0x100, "", snapshot).at(0).header.type, -EIO);
}

// The top byte of the flags chooses how a device is named: 0 to 5 place or omit the dots and the
// CRC. Flag 0x02 adds /uncached/ and /simultaneous/ to the root. The absent DS1822 is in none of
// the listings, and a listing below /uncached keeps that prefix on every entry.
TEST(OwserverTree, ListingsInEveryNameFormat) {
  struct Case {
    int32_t type;
    std::string path;
    uint32_t flags;
    std::string listing;
  } cases[] = {
      {kDirAll, "/", 0x100, "/28.A2D984000002,/10.5A3C21070000,/3B.998877665544"},
      {kDirAllSlash, "/", 0x100, "/28.A2D984000002/,/10.5A3C21070000/,/3B.998877665544/"},
      {kGetSlash, "/", 0x100, "/28.A2D984000002/,/10.5A3C21070000/,/3B.998877665544/"},
      {kDirAll, "/", 0x01000100, "/28A2D984000002,/105A3C21070000,/3B998877665544"},
      {kDirAll, "/", 0x02000100, "/28.A2D984000002.EA,/10.5A3C21070000.3A,/3B.998877665544.85"},
      {kDirAll, "/", 0x03000100, "/28.A2D984000002EA,/10.5A3C210700003A,/3B.99887766554485"},
      {kDirAll, "/", 0x04000100, "/28A2D984000002.EA,/105A3C21070000.3A,/3B998877665544.85"},
      {kDirAll, "/", 0x05000100, "/28A2D984000002EA,/105A3C210700003A,/3B99887766554485"},
      {kDirAllSlash, "/", 0x102,
       "/28.A2D984000002/,/10.5A3C21070000/,/3B.998877665544/,/uncached/,/simultaneous/"},
      {kDirAllSlash, "/uncached", 0x100,
       "/uncached/28.A2D984000002/,/uncached/10.5A3C21070000/,/uncached/3B.998877665544/"},
      {kDirAll, "/10.5A3C21070000", 0x100,
       "/10.5A3C21070000/address,/10.5A3C21070000/crc8,/10.5A3C21070000/family,/10.5A3C21070000/id,"
       "/10.5A3C21070000/locator,/10.5A3C21070000/power,/10.5A3C21070000/r_address,/10.5A3C21070000/r_id,"
       "/10.5A3C21070000/r_locator,/10.5A3C21070000/temperature,/10.5A3C21070000/temphigh,"
       "/10.5A3C21070000/templow,/10.5A3C21070000/type"},
      {kDirAll, "/simultaneous", 0x100, "/simultaneous/temperature"},
  };
  for (const Case& c : cases) {
    const std::vector<Reply> replies = ask(c.type, c.path, c.flags);
    ASSERT_EQ(replies.size(), 1u) << c.path;
    // The payload ends in a NUL that the size field leaves out: "/simultaneous/temperature" is 26
    // bytes of data with a size of 25.
    EXPECT_EQ(replies[0].data, c.listing + '\0') << c.path << " flags " << std::hex << c.flags;
    EXPECT_EQ(replies[0].header.size, static_cast<int32_t>(c.listing.size())) << c.path;
    EXPECT_EQ(replies[0].header.type, 0);
  }
}

// Three present sensors give four replies; the last one, with no payload and type 0, marks the end
// of the list.
TEST(OwserverTree, DirSendsOneReplyPerEntryThenAnEmptyOne) {
  const std::vector<Reply> replies = ask(kDir, "/");
  ASSERT_EQ(replies.size(), 4u);
  EXPECT_EQ(replies[0].data, std::string("/28.A2D984000002") + '\0');
  EXPECT_EQ(replies[2].data, std::string("/3B.998877665544") + '\0');
  EXPECT_EQ(replies[3].header.payload, 0);
  EXPECT_EQ(replies[3].header.type, 0);
}

// Answering takes two passes: the first returns a job and no replies, the second, after the job,
// returns the replies. /uncached leads to a job for a temperature but not for a family, which the
// bus cannot change. The write needs exactly "1", with or without a newline; "2" starts nothing.
// Where needs_bus is false, the kind in the table is not checked.
TEST(OwserverAnswers, TheBusIsAskedOnlyForUncachedReadingsAndTheOneWrite) {
  struct Case {
    int32_t type;
    std::string path;
    std::string data;
    bool needs_bus;
    FreshJob::Kind kind;
  } cases[] = {
      {kRead, "/uncached/28.A2D984000002/temperature", "", true, FreshJob::kSensor},
      {kGet, "/uncached/28.A2D984000002/temperature10", "", true, FreshJob::kSensor},
      {kRead, "/uncached/28.A2D984000002/family", "", false, FreshJob::kSensor},
      {kRead, "/28.A2D984000002/temperature", "", false, FreshJob::kSensor},
      {kWrite, "/simultaneous/temperature", "1", true, FreshJob::kBus},
      {kWrite, "/uncached/simultaneous/temperature", "1\n", true, FreshJob::kBus},
      {kWrite, "/simultaneous/temperature", "2", false, FreshJob::kBus},
  };
  for (const Case& c : cases) {
    Request request;
    size_t consumed = 0;
    std::string why;
    const std::string bytes = request_bytes(c.type, c.path, 0x104, c.data);
    ASSERT_EQ(parse_request(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &request, &consumed, &why),
              Parse::kComplete);
    // answer() is called directly because ask() expects that no bus is needed.
    const Answer first = answer(request, bus());
    EXPECT_EQ(first.needs_bus, c.needs_bus) << c.path;
    if (!c.needs_bus) continue;
    EXPECT_EQ(first.job.kind, c.kind) << c.path;
    EXPECT_TRUE(first.replies.empty());
    // Once the bus is done: answered, persistence not granted.
    const std::vector<Reply> done = replies_of(answer(request, bus(), true, true).replies);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_GE(done[0].header.type, 0) << c.path;
    EXPECT_EQ(done[0].header.flags, 0x100u);
    // The last argument tells whether the job succeeded. A failed one gives -EIO even though the
    // snapshot still holds a good reading.
    EXPECT_EQ(replies_of(answer(request, bus(), true, false).replies).at(0).header.type, -EIO) << c.path;
  }
}

// A port by itself listens on loopback, so reaching other machines takes a written address. Host
// names are refused, an IPv6 address needs brackets to set its colons apart from the port's, and
// the port must be a whole number from 1 to 65535. The 0 passed as default port means that there
// is none.
TEST(ListenAddress, LoopbackUnlessAnAddressIsWritten) {
  struct Case {
    const char* text;
    bool ok;
    const char* host;
    int port;
  } cases[] = {
      {"4304", true, "127.0.0.1", 4304},
      {"127.0.0.1:4304", true, "127.0.0.1", 4304},
      {"0.0.0.0:4304", true, "0.0.0.0", 4304},
      {"[::1]:4304", true, "::1", 4304},
      {"192.168.1.5", false, "", 0},  // a port is needed where there is no default
      {"localhost:4304", false, "", 0},
      {"::1:4304", false, "", 0},
      {"127.0.0.1:0", false, "", 0},
      {"127.0.0.1:65536", false, "", 0},
      {"127.0.0.1:43x", false, "", 0},
      {"", false, "", 0},
  };
  for (const Case& c : cases) {
    quillmar::net::ListenAddress address;
    std::string why;
    EXPECT_EQ(quillmar::net::parse_listen_address(c.text, 0, &address, &why), c.ok) << c.text;
    if (!c.ok) {
      // Each refusal must come with a reason, even that of an empty text.
      EXPECT_FALSE(why.empty()) << c.text;
      continue;
    }
    EXPECT_EQ(address.host, c.host) << c.text;
    EXPECT_EQ(address.port, c.port) << c.text;
  }
  quillmar::net::ListenAddress address;
  std::string why;
  // With a default port the same address that was refused above is accepted and takes 19434.
  ASSERT_TRUE(quillmar::net::parse_listen_address("192.168.1.5", 19434, &address, &why));
  EXPECT_EQ(quillmar::net::listen_text(address), "192.168.1.5:19434");
  ASSERT_TRUE(quillmar::net::parse_listen_address("[::1]:80", 0, &address, &why));
  // host is stored without brackets, as "::1", so listen_text has to put them back for the text to
  // be parsed again.
  EXPECT_EQ(quillmar::net::listen_text(address), "[::1]:80");
}

}  // namespace
