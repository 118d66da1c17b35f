// Byte order and framing helpers of the device protocol: every multi-byte number on the wire is
// big-endian.
#ifndef MIRRANE_PROTOCOL_WIRE_H_
#define MIRRANE_PROTOCOL_WIRE_H_

#include <cstddef>
#include <cstdint>

namespace mirrane::wire {

inline void Put16(std::uint8_t* out, std::uint32_t value) {
  out[0] = static_cast<std::uint8_t>(value >> 8);
  out[1] = static_cast<std::uint8_t>(value);
}

inline void Put32(std::uint8_t* out, std::uint32_t value) {
  out[0] = static_cast<std::uint8_t>(value >> 24);
  out[1] = static_cast<std::uint8_t>(value >> 16);
  out[2] = static_cast<std::uint8_t>(value >> 8);
  out[3] = static_cast<std::uint8_t>(value);
}

inline std::uint16_t Get16(const std::uint8_t* in) {
  return static_cast<std::uint16_t>((in[0] << 8) | in[1]);
}

inline std::uint32_t Get32(const std::uint8_t* in) {
  return (std::uint32_t{in[0]} << 24) | (std::uint32_t{in[1]} << 16) | (std::uint32_t{in[2]} << 8) |
         std::uint32_t{in[3]};
}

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
