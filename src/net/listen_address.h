// Where a server of the program listens: a numeric address and a port, as
// quillmar.cfg gives them. Only loopback unless the user writes another
// address: nothing listens on every interface by default.
#ifndef QUILLMAR_NET_LISTEN_ADDRESS_H
#define QUILLMAR_NET_LISTEN_ADDRESS_H

#include <string>

namespace quillmar::net {

struct ListenAddress {
  std::string host;  // numeric IPv4 or IPv6, without brackets
  int port = 0;
};

constexpr const char* kLoopback = "127.0.0.1";

// "ADDRESS:PORT", "[IPV6]:PORT", or "PORT" alone (on 127.0.0.1); with a
// `default_port` above 0 also "ADDRESS" alone. Names are not looked up:
// a server address from a resolver could change under the user. False,
// with `why` saying what is wrong, for anything else.
bool parse_listen_address(const std::string& text, int default_port, ListenAddress* address, std::string* why);

// As quillmar.cfg writes it back: "ADDRESS:PORT", IPv6 in brackets.
std::string listen_text(const ListenAddress& address);

}  // namespace quillmar::net

#endif
