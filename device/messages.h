// The messages of the device side of the protocol.
#ifndef MIRRANE_DEVICE_MESSAGES_H_
#define MIRRANE_DEVICE_MESSAGES_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "device/device.h"

namespace mirrane::device {

inline constexpr std::size_t kGreetingLength = 19;
inline constexpr std::size_t kVersionLineLength = 16;
inline constexpr std::size_t kLoginHeaderLength = 6;
inline constexpr std::size_t kAnnouncementLength = 12;
inline constexpr std::size_t kReadReplyHeaderLength = 12;

// Types of the messages from the library.
inline constexpr std::uint8_t kTypeLogin = 0x00;
inline constexpr std::uint8_t kTypeAnnouncement = 0x01;
inline constexpr std::uint8_t kTypeReadReply = 0x02;
inline constexpr std::uint8_t kTypePong = 0x05;
inline constexpr std::uint8_t kTypeWriteReply = 0x82;
// Types of the messages to the library.
inline constexpr std::uint8_t kTypeWriteRequest = 0x02;
inline constexpr std::uint8_t kTypeQuit = 0x03;
inline constexpr std::uint8_t kTypePing = 0x04;
inline constexpr std::uint8_t kTypeReadRequest = 0x81;

inline std::uint16_t Get16(const std::uint8_t* in) {
  return static_cast<std::uint16_t>((in[0] << 8) | in[1]);
}
inline std::uint32_t Get32(const std::uint8_t* in) {
  return (std::uint32_t{in[0]} << 24) | (std::uint32_t{in[1]} << 16) | (std::uint32_t{in[2]} << 8) |
         std::uint32_t{in[3]};
}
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

// Whether the library reads a reply as accepting.
inline bool Accepts(const StatusReply& reply) {
  return reply.accepted != 0 && reply.reason == 0;
}

// Whether a version line offers 1.02 or later, read as the library reads it.
bool OffersExtendedLayout(std::string_view versionLine);

// The 12 bytes of an announcement (type byte included) in the given layout.
Announcement DecodeAnnouncement(const std::uint8_t* bytes, bool extendedLayout);

// Whether the name and password match one of the users; the time taken does not depend on
// where or whether they match.
bool CredentialsMatch(const std::vector<User>& users, std::string_view name,
                      std::string_view password);

}  // namespace mirrane::device

#endif  // MIRRANE_DEVICE_MESSAGES_H_
