// Addresses as the tools and the device take and print them: "HOST", "HOST:PORT" or
// "[ADDRESS]:PORT". Text alone (no lookup, no sockets): every function is pure and may be called
// from any thread.
#ifndef MIRRANE_BASE_HOST_PORT_H_
#define MIRRANE_BASE_HOST_PORT_H_

#include <cstdint>
#include <cstdlib>
#include <string>

namespace mirrane::base {

struct HostPort {
  std::string host;  // empty when the text gives none
  std::string port;  // empty when the text gives none
};

// Splits `text` at the port's colon: "HOST", "HOST:PORT", "[ADDRESS]" or "[ADDRESS]:PORT", where
// a bracketed IPv6 address may hold colons and a zone ("[fe80::1%eth0]:443"). The port is not
// checked here (ParsePortNumber). False, with the reason in `error`, for a text of another form:
// an IPv6 address without brackets, a missing ']', or a ':' without a port.
inline bool SplitHostPort(const std::string& text, HostPort* out, std::string* error) {
  out->host = text;
  out->port.clear();
  if (!text.empty() && text[0] == '[') {
    std::size_t close = text.find(']');
    if (close == std::string::npos) {
      *error = "missing ']' in \"" + text + "\"";
      return false;
    }
    out->host = text.substr(1, close - 1);
    if (close + 1 < text.size()) {
      if (text[close + 1] != ':') {
        *error = "expected ':' after ']' in \"" + text + "\"";
        return false;
      }
      out->port = text.substr(close + 2);
      if (out->port.empty()) {
        *error = "missing port after ':' in \"" + text + "\"";
        return false;
      }
    }
  } else if (std::size_t colon = text.rfind(':'); colon != std::string::npos) {
    if (text.find(':') != colon) {
      *error = "write an IPv6 address as [ADDRESS]:PORT: \"" + text + "\"";
      return false;
    }
    out->host = text.substr(0, colon);
    out->port = text.substr(colon + 1);
    if (out->port.empty()) {
      *error = "missing port after ':' in \"" + text + "\"";
      return false;
    }
  }
  return true;
}

// The address as the tools print it and read it back: an IPv6 address in brackets.
inline std::string JoinHostPort(const std::string& host, std::uint16_t port) {
  const bool bracket = host.find(':') != std::string::npos && host.front() != '[';
  return (bracket ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// A TCP port from `lowest` to 65535, written in decimal digits only (a listening tool may accept
// 0, which picks a free port).
inline bool ParsePortNumber(const std::string& text, long lowest, std::uint16_t* port) {
  if (text.empty() || text.size() > 5) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  long value = std::strtol(text.c_str(), nullptr, 10);
  if (value < lowest || value > 65535) return false;
  *port = static_cast<std::uint16_t>(value);
  return true;
}

}  // namespace mirrane::base

#endif  // MIRRANE_BASE_HOST_PORT_H_
