// The messages of the device side of the protocol.
#ifndef MIRRANE_DEVICE_MESSAGES_H_
#define MIRRANE_DEVICE_MESSAGES_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "device/device.h"
#include "protocol/wire.h"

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

// Numbers on the wire are big-endian.
using base::GetBigEndian16;
using base::GetBigEndian32;
using base::PutBigEndian16;
using base::PutBigEndian32;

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
