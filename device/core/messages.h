// The messages of the device side of the protocol. The device is the other side of the same
// protocol and speaks it from the library's own definitions: message types and sizes from
// protocol/wire.h (which also encodes and decodes them), the greeting and version lines from
// protocol/version_line.h. Only what the device alone needs is kept here.
#ifndef MIRRANE_DEVICE_MESSAGES_H_
#define MIRRANE_DEVICE_MESSAGES_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "device/core/device_config.h"
#include "device/core/device_records.h"

namespace mirrane::device {

// Whether the library reads a reply as accepting.
inline bool Accepts(const StatusReply& reply) {
  return reply.accepted != 0 && reply.reason == 0;
}

// Whether a version line offers 1.02 or later, read as the library reads it.
bool OffersExtendedLayout(std::string_view versionLine);

// The 12 bytes of an announcement (type byte included) in the given layout; false, leaving
// `announcement` as it was, when `bytes` is shorter or of another type.
bool DecodeAnnouncement(std::span<const std::uint8_t> bytes, bool extendedLayout,
                        Announcement* announcement);

// Whether the name and password match one of the users; the time taken does not depend on
// where or whether they match.
bool CredentialsMatch(const std::vector<User>& users, std::string_view name,
                      std::string_view password);

}  // namespace mirrane::device

#endif  // MIRRANE_DEVICE_MESSAGES_H_
