// What the protocol works on for one connection: the transport and the drive it serves (both
// owned elsewhere), the announcement's parameters, the device's capabilities learnt from its
// version line, the counters of the request service, the flag that stops it and the buffer of its
// messages.
#ifndef MIRRANE_PROTOCOL_SESSION_H_
#define MIRRANE_PROTOCOL_SESSION_H_

#include <atomic>
#include <chrono>
#include <cstdint>

#include "protocol/request_buffer.h"

namespace mirrane {

class IOManager;
class RedirectedObject;

// How long each receive of the handshake waits for the device.
inline constexpr std::chrono::milliseconds kHandshakeWait{5000};

struct ProtocolSession {
  // The connected byte stream and the opened drive; neither is owned.
  IOManager* transport = nullptr;
  RedirectedObject* drive = nullptr;

  // The announcement: the device's virtual drive number and whether writes are allowed.
  std::int32_t virtualDrive = 0;
  bool writeSupport = false;
  // Set by the version exchange when the device speaks the extended layout (version 1.02 on),
  // which also allows medium changes.
  bool extendedAnnouncement = false;
  bool mediumChangeAllowed = false;
  // The wait of each handshake receive; tests shorten it.
  std::chrono::milliseconds handshakeWait = kHandshakeWait;

  // Raised by the host's thread to stop the request service; read by the worker.
  std::atomic<bool> stopRequested{false};
  // Written by the worker, read by the host's thread.
  std::atomic<std::uint64_t> readRequests{0};
  std::atomic<std::uint64_t> writeRequests{0};
  std::atomic<std::uint64_t> bytesRead{0};
  std::atomic<std::uint64_t> bytesWritten{0};
  // Requests answered with a failure: a read or write the drive could not carry out, a write the
  // share does not allow, a read past the end or beyond memory.
  std::atomic<std::uint64_t> failedRequests{0};

  // Used by the worker alone; given back when the request service ends.
  RequestBuffer buffer;
};

}  // namespace mirrane

#endif  // MIRRANE_PROTOCOL_SESSION_H_
