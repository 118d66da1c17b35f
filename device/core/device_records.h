// The records of the handshake and of announcements: what the device answers (StatusReply and
// its refusal reasons), a drive as the library announced it (Announcement), and how far one
// connection's handshake got (HandshakeRecord).
//
// Thread rules: plain values, copied freely; whoever holds one owns it.
#ifndef MIRRANE_DEVICE_DEVICE_RECORDS_H_
#define MIRRANE_DEVICE_DEVICE_RECORDS_H_

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace mirrane::device {

// A 3-byte status reply of the device.
struct StatusReply {
  std::uint8_t first = 0;     // not examined by the library
  std::uint8_t accepted = 1;  // nonzero: accepted
  std::uint8_t reason = 0;    // a nonzero reason refuses even when `accepted` is set
};
inline constexpr StatusReply kAccept{0, 1, 0};
inline constexpr StatusReply Refusal(std::uint8_t reason) {
  return StatusReply{0, 0, reason};
}

// Reason codes of a refusal.
inline constexpr std::uint8_t kReasonDisabled = 1;
inline constexpr std::uint8_t kReasonOtherEmulation = 2;
inline constexpr std::uint8_t kReasonAuthenticationFailed = 5;
inline constexpr std::uint8_t kReasonNoPermission = 6;
inline constexpr std::uint8_t kReasonNotAvailable = 7;
inline constexpr std::uint8_t kReasonNoSuchDrive = 8;
inline constexpr std::uint8_t kReasonWriteNotAllowed = 9;

// The device kind announced while no medium is present.
inline constexpr std::uint8_t kKindNoMedium = 0xFF;

// A drive announcement as the device read it.
struct Announcement {
  std::array<std::uint8_t, 12> bytes{};
  bool extendedLayout = false;
  std::uint8_t virtualDrive = 0;  // 0 in the clear layout, which carries none
  bool readOnly = true;
  std::uint8_t deviceKind = 0;
  std::uint16_t blockSize = 0;
  std::uint32_t lastBlock = 0;

  bool noMedium() const { return deviceKind == kKindNoMedium; }
  // Blocks of the medium: lastBlock + 1 (0 while no medium is present).
  std::uint64_t blockCount() const { return noMedium() ? 0 : std::uint64_t{lastBlock} + 1; }
};

// How far the handshake of one connection got, and what it saw.
struct HandshakeRecord {
  std::string peer;                // "address:port" of the library, "[address]:port" for IPv6
  std::string greeting;            // the 19 bytes received
  bool greetingValid = false;      // "ZOLAN MSP P" and eight zero bytes
  std::string libraryVersionLine;  // the 16 bytes the library answered
  bool extendedLayout = false;     // the layout the offered version selects
  bool loginReceived = false;
  std::string user;               // the user name of the login (the password is not kept)
  bool credentialsValid = false;  // the login matched a configured user
  StatusReply loginReply{};
  bool loginAccepted = false;  // the reply sent accepts the login
  std::optional<Announcement> announcement;
  StatusReply announcementReply{};
  bool announcementAccepted = false;
};

}  // namespace mirrane::device

#endif  // MIRRANE_DEVICE_DEVICE_RECORDS_H_
