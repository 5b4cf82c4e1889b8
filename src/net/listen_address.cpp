/*
 * Turns the text of a listen address into a host and port, and writes such a pair back as text.
 * parse_listen_address() first splits the text by its shape, then checks the host with inet_pton
 * and the port by range, whichever shape it had. The caller's address is filled in only after
 * every check has passed, so a refusal leaves it as it was.
 */
#include "net/listen_address.h"

#include <arpa/inet.h>

#include <cctype>

namespace quillmar::net {

namespace {

bool all_digits(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text)
    if (!isdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

bool numeric_address(const std::string& host, bool ipv6) {
  unsigned char bytes[16];
  return inet_pton(ipv6 ? AF_INET6 : AF_INET, host.c_str(), bytes) == 1;
}

}  // namespace

bool parse_listen_address(const std::string& text, int default_port, ListenAddress* address, std::string* why) {
  std::string host;
  std::string port;
  bool ipv6 = false;
  if (all_digits(text)) {
    host = kLoopback;
    port = text;
  } else if (!text.empty() && text[0] == '[') {
    const size_t close = text.find(']');
    if (close == std::string::npos) {
      *why = "an IPv6 address without its closing ]";
      return false;
    }
    host = text.substr(1, close - 1);
    ipv6 = true;
    if (close + 1 < text.size()) {
      if (text[close + 1] != ':') {
        *why = "something other than :PORT after the address";
        return false;
      }
      port = text.substr(close + 2);
    }
  } else {
    const size_t colon = text.rfind(':');
    // Two different colons mean an IPv6 address without brackets, where the last group could not
    // be told from a port.
    if (colon != std::string::npos && text.find(':') != colon) {
      *why = "an IPv6 address is written in brackets, [ADDRESS]:PORT";
      return false;
    }
    host = colon == std::string::npos ? text : text.substr(0, colon);
    if (colon != std::string::npos) port = text.substr(colon + 1);
  }
  if (!numeric_address(host, ipv6)) {
    *why = "\"" + host + "\" is no numeric " + (ipv6 ? "IPv6" : "IPv4") + " address";
    return false;
  }
  if (port.empty() && default_port > 0) port = std::to_string(default_port);
  // The length is tested before std::stoi, which throws on a number too large for int. "65536"
  // passes the length and fails the range; an empty port fails all_digits.
  if (!all_digits(port) || port.size() > 5 || std::stoi(port) < 1 || std::stoi(port) > 65535) {
    *why = "the port is a number from 1 to 65535";
    return false;
  }
  address->host = host;
  address->port = std::stoi(port);
  return true;
}

std::string listen_text(const ListenAddress& address) {
  const bool ipv6 = address.host.find(':') != std::string::npos;
  return (ipv6 ? "[" + address.host + "]" : address.host) + ":" + std::to_string(address.port);
}

}  // namespace quillmar::net
