// The framing of the device protocol: message types and sizes. Every multi-byte number on the
// wire is big-endian (base/byte_order.h).
#ifndef MIRRANE_PROTOCOL_WIRE_H_
#define MIRRANE_PROTOCOL_WIRE_H_

#include <cstddef>
#include <cstdint>

#include "base/byte_order.h"

namespace mirrane::wire {

// Message types of the request service.
inline constexpr std::uint8_t kWriteRequest = 0x02;
inline constexpr std::uint8_t kReadReply = 0x02;
inline constexpr std::uint8_t kQuit = 0x03;
inline constexpr std::uint8_t kPing = 0x04;
inline constexpr std::uint8_t kPong = 0x05;
inline constexpr std::uint8_t kReadRequest = 0x81;
inline constexpr std::uint8_t kWriteReply = 0x82;

// Message types and sizes of the handshake.
inline constexpr std::uint8_t kLogin = 0x00;
inline constexpr std::uint8_t kAnnouncement = 0x01;
inline constexpr std::size_t kGreetingLength = 19;
inline constexpr std::size_t kVersionLineLength = 16;
inline constexpr std::size_t kLoginHeaderLength = 6;
inline constexpr std::size_t kStatusLength = 3;
inline constexpr std::size_t kAnnouncementLength = 12;

inline constexpr std::size_t kReadRequestLength = 8;
inline constexpr std::size_t kReadReplyHeaderLength = 12;
inline constexpr std::size_t kWriteRequestHeaderLength = 12;
inline constexpr std::size_t kWriteReplyLength = 2;
inline constexpr std::size_t kQuitLength = 2;

// The device kind announced while no medium is present.
inline constexpr std::uint8_t kKindNoMedium = 0xFF;

}  // namespace mirrane::wire

#endif  // MIRRANE_PROTOCOL_WIRE_H_
