// The system's half of PeekGreeting (greeting.h): one plain TCP connection of the tool's own and
// what the peer sends on it unasked. Called from any thread; it holds no state.
#pragma once

#include <cstddef>
#include <string>

struct addrinfo;

namespace mirrane::share {

// Connects to `address` within `connectMs` and reads what the peer sends unasked, at most `most`
// bytes, each wait for them at most `greetingMs`, into `*bytes` (empty when it sent nothing).
// False when no connection was made. Closes the connection before it returns. On Windows,
// Winsock must be running (the library starts it for the life of the command).
bool ReadUnasked(const addrinfo& address, int connectMs, int greetingMs, std::size_t most,
                 std::string* bytes);

}  // namespace mirrane::share
