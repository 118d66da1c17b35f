// A device at the byte level for tests: listens on loopback, accepts the library's connection and
// sends and receives exactly the bytes a test scripts, so that a test can check every byte the
// library sends and play a device that misbehaves.
#ifndef MIRRANE_TESTS_SUPPORT_SCRIPTED_PEER_H_
#define MIRRANE_TESTS_SUPPORT_SCRIPTED_PEER_H_

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "platform/socket.h"

namespace mirrane::testing {

// Bytes written as numbers: Bytes({0x00, 0x01, 0x00}).
std::string Bytes(std::initializer_list<int> values);
// "02 00 00 10 ..." for readable comparisons; at most `limit` bytes, then "...".
std::string Hex(std::string_view bytes, std::size_t limit = 64);

class ScriptedPeer {
 public:
  // Listens on 127.0.0.1 with a free port.
  ScriptedPeer();
  ~ScriptedPeer();
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  std::uint16_t port() const { return port_; }
  bool listening() const { return listener_ != platform::kInvalidSocket; }
  bool connected() const { return connection_ != platform::kInvalidSocket; }

  // Accepts the library's connection; false when none comes within the time.
  bool Accept(int timeoutMilliseconds = 10000);
  // Receives exactly `length` bytes; what came before a time-out or a close when fewer.
  std::string Receive(std::size_t length, int timeoutMilliseconds = 10000);
  // Receives whatever arrives within the time, up to `limit` bytes, until the stream pauses for
  // `quietMilliseconds`.
  std::string ReceiveAvailable(int quietMilliseconds = 200, std::size_t limit = 1 << 20);
  // True when no byte arrives within the time (and the connection stays open).
  bool Silent(int milliseconds);
  // True when the library closes its side within the time (remaining bytes are dropped).
  bool WaitForClose(int timeoutMilliseconds = 10000);
  bool Send(std::string_view bytes);
  // Closes the connection (the listener stays).
  void Close();

 private:
  platform::SocketHandle listener_ = platform::kInvalidSocket;
  platform::SocketHandle connection_ = platform::kInvalidSocket;
  std::uint16_t port_ = 0;
};

}  // namespace mirrane::testing

#endif  // MIRRANE_TESTS_SUPPORT_SCRIPTED_PEER_H_
