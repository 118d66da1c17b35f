/*
 * Plays the device's side of a TCP conversation on loopback, one connection at a time. The
 * constructor opens the listener on port 0 and keeps the port that the system chose. Accept fills
 * connection_, on which the receiving, sending and waiting methods then work, and Close sets it
 * back to kInvalidSocket. Reads first wait until the socket is readable, so a peer that says
 * nothing ends in a time-out and not in a hung test.
 */
#include "tests/support/scripted_peer.h"

#include <chrono>
#include <cstdio>

#include "platform/socket_library.h"

namespace mirrane::testing {
namespace {

using Clock = std::chrono::steady_clock;

int RemainingMilliseconds(Clock::time_point deadline) {
  // The cast drops fractions of a millisecond, and a deadline already passed gives 0, so that
  // WaitReadable is never handed a negative time.
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

bool WaitReadable(platform::SocketHandle socket, int milliseconds) {
  // The platform call takes seconds and microseconds: 1500 ms becomes 1 and 500000. Time-outs and
  // errors both count as not readable.
  return platform::WaitReadable(socket, milliseconds / 1000, (milliseconds % 1000) * 1000) > 0;
}

}  // namespace

std::string Bytes(std::initializer_list<int> values) {
  std::string bytes;
  for (int value : values) bytes.push_back(static_cast<char>(value));
  return bytes;
}

std::string Hex(std::string_view bytes, std::size_t limit) {
  std::string text;
  char digits[4];
  for (std::size_t i = 0; i < bytes.size() && i < limit; ++i) {
    // Without the cast a byte such as 0xFF could be sign-extended and print more than two digits.
    std::snprintf(digits, sizeof(digits), "%02X", static_cast<unsigned char>(bytes[i]));
    if (!text.empty()) text.push_back(' ');
    text += digits;
  }
  if (bytes.size() > limit) text += " ...";
  return text;
}

ScriptedPeer::ScriptedPeer() {
  platform::StartSockets();
  listener_ = platform::Listen("127.0.0.1", 0, &port_);
}

ScriptedPeer::~ScriptedPeer() {
  Close();
  if (listener_ != platform::kInvalidSocket) platform::CloseSocket(listener_);
  platform::CleanupSockets();
}

bool ScriptedPeer::Accept(int timeoutMilliseconds) {
  if (!listening()) return false;
  // The previous connection goes before the wait, so after a time-out connected() is false.
  Close();
  if (!WaitReadable(listener_, timeoutMilliseconds)) return false;
  connection_ = platform::Accept(listener_);
  if (connection_ == platform::kInvalidSocket) return false;
  platform::SetNoDelay(connection_);
  return true;
}

std::string ScriptedPeer::Receive(std::size_t length, int timeoutMilliseconds) {
  std::string bytes;
  if (!connected()) return bytes;
  bytes.resize(length);
  std::size_t done = 0;
  // One deadline covers the whole length; bytes that trickle in do not extend it.
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMilliseconds);
  while (done < length) {
    if (!WaitReadable(connection_, RemainingMilliseconds(deadline))) break;
    // The platform call takes an int, so a larger remainder is cut to 1 GiB per call.
    const int chunk = length - done > (1u << 30) ? (1 << 30) : static_cast<int>(length - done);
    const int received = platform::Receive(connection_, &bytes[done], chunk);
    if (received <= 0) break;
    done += static_cast<std::size_t>(received);
  }
  bytes.resize(done);
  return bytes;
}

std::string ScriptedPeer::ReceiveAvailable(int quietMilliseconds, std::size_t limit) {
  std::string bytes;
  char chunk[65536];
  // The quiet time starts afresh for each chunk, unlike the fixed deadline in Receive.
  while (connected() && bytes.size() < limit && WaitReadable(connection_, quietMilliseconds)) {
    const int received = platform::Receive(connection_, chunk, sizeof(chunk));
    if (received <= 0) break;
    bytes.append(chunk, static_cast<std::size_t>(received));
  }
  return bytes;
}

bool ScriptedPeer::Silent(int milliseconds) {
  if (!connected()) return false;
  // Readable means data or a close: neither is silence.
  return !WaitReadable(connection_, milliseconds);
}

bool ScriptedPeer::WaitForClose(int timeoutMilliseconds) {
  if (!connected()) return false;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMilliseconds);
  char chunk[65536];
  while (WaitReadable(connection_, RemainingMilliseconds(deadline))) {
    // Pending data also makes the socket readable, so it must be drained before the close can be
    // seen.
    if (platform::Receive(connection_, chunk, sizeof(chunk)) <= 0) return true;
  }
  return false;
}

bool ScriptedPeer::Send(std::string_view bytes) {
  if (!connected()) return false;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const std::size_t left = bytes.size() - done;
    const int chunk = left > (1u << 30) ? (1 << 30) : static_cast<int>(left);
    const int sent = platform::Send(connection_, bytes.data() + done, chunk);
    if (sent <= 0) return false;
    done += static_cast<std::size_t>(sent);
  }
  return true;
}

void ScriptedPeer::Close() {
  // Makes a second call harmless: Accept and the destructor call this whether or not a connection
  // is open.
  if (connection_ == platform::kInvalidSocket) return;
  platform::ShutdownSocket(connection_);
  platform::CloseSocket(connection_);
  connection_ = platform::kInvalidSocket;
}

}  // namespace mirrane::testing
