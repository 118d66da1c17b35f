// The messages of the device protocol, for both sides: their types, lengths and layouts, and
// small functions that turn each one into its bytes and back. Every field offset of the protocol
// is written in wire.cc and nowhere else; every multi-byte number is big-endian.
// The version lines that open the conversation are text, in protocol/version_line.h.
//
// Each message is a struct of its fields. EncodeTo writes exactly the message's length into the
// buffer it is given (fields that are not examined, and the padding, as zeros); Encode returns
// the same bytes in an array. Decode reads a message from the front of `bytes` (which may hold
// more: the data behind a header), taking only the fields that mean something, and reports a
// message shorter than its layout, or one whose type byte is another, rather than reading past
// the bytes it was given. Nothing here keeps state; every function may be called from any thread.
#ifndef MIRRANE_PROTOCOL_WIRE_H_
#define MIRRANE_PROTOCOL_WIRE_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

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
inline constexpr std::size_t kPingLength = 1;
inline constexpr std::size_t kPongLength = 1;

// The device kind announced while no medium is present.
inline constexpr std::uint8_t kKindNoMedium = 0xFF;

// The status of a read reply. Only kReadOk carries data.
inline constexpr std::uint8_t kReadOk = 0;
inline constexpr std::uint8_t kReadNoMemory = 1;
inline constexpr std::uint8_t kReadFailed = 2;  // the drive failed, or no block was asked for

// The byte of a write reply: the opposite sense to the read status.
inline constexpr std::uint8_t kWriteRefused = 0;  // not allowed, or the drive failed
inline constexpr std::uint8_t kWritten = 1;

// Reason codes of a status reply; 0 with the accepted byte set accepts.
inline constexpr std::uint8_t kReasonNone = 0;
inline constexpr std::uint8_t kReasonDisabled = 1;
inline constexpr std::uint8_t kReasonOtherEmulation = 2;
inline constexpr std::uint8_t kReasonOtherEmulationAlt = 3;  // read as kReasonOtherEmulation
inline constexpr std::uint8_t kReasonAuthenticationFailed = 5;
inline constexpr std::uint8_t kReasonNoPermission = 6;
inline constexpr std::uint8_t kReasonNotAvailable = 7;
inline constexpr std::uint8_t kReasonNoSuchDrive = 8;
inline constexpr std::uint8_t kReasonWriteNotAllowed = 9;

// What Decode found.
enum class Decoded : std::uint8_t {
  kOk,
  kShort,      // fewer bytes than the message's layout
  kWrongType,  // the type byte is not the message's
};

// Device to library: blocks to read. Byte 1 is not examined.
struct ReadRequest {
  static constexpr std::size_t kLength = kReadRequestLength;
  std::uint16_t count = 0;
  std::uint32_t firstBlock = 0;

  bool operator==(const ReadRequest&) const = default;
};

// Library to device: the header of a read reply; count × the drive's block size bytes follow
// when the status is kReadOk. The block size field is the lowest 16 bits of the drive's.
struct ReadReplyHeader {
  static constexpr std::size_t kLength = kReadReplyHeaderLength;
  std::uint8_t status = kReadOk;
  std::uint16_t count = 0;
  std::uint16_t blockSize = 0;

  bool operator==(const ReadReplyHeader&) const = default;
};

// Device to library: the header of a write request; count × blockSize bytes follow. Bytes 1, 6
// and 7 are not examined.
struct WriteRequestHeader {
  static constexpr std::size_t kLength = kWriteRequestHeaderLength;
  std::uint16_t count = 0;
  std::uint16_t blockSize = 0;
  std::uint32_t firstBlock = 0;

  bool operator==(const WriteRequestHeader&) const = default;
};

// Library to device: kWritten or kWriteRefused (any other byte decodes as it came).
struct WriteReply {
  static constexpr std::size_t kLength = kWriteReplyLength;
  std::uint8_t result = kWriteRefused;

  bool operator==(const WriteReply&) const = default;
};

// Device to library: the end of the conversation; the reason is not examined.
struct Quit {
  static constexpr std::size_t kLength = kQuitLength;
  std::uint8_t reason = 0;

  bool operator==(const Quit&) const = default;
};

// Either way: the single type byte.
struct Ping {
  static constexpr std::size_t kLength = kPingLength;

  bool operator==(const Ping&) const = default;
};
struct Pong {
  static constexpr std::size_t kLength = kPongLength;

  bool operator==(const Pong&) const = default;
};

// Library to device: the header of a login; the user name and then the password follow, each
// without a terminator. Byte 1 is 0.
struct LoginHeader {
  static constexpr std::size_t kLength = kLoginHeaderLength;
  std::uint16_t userLength = 0;
  std::uint16_t passwordLength = 0;

  bool operator==(const LoginHeader&) const = default;
};

// Device to library: the verdict on a login or an announcement. It has no type byte; byte 0 is
// not examined by the library and is carried as it is.
struct Status {
  static constexpr std::size_t kLength = kStatusLength;
  std::uint8_t first = 0;
  std::uint8_t accepted = 1;  // nonzero: accepted
  std::uint8_t reason = kReasonNone;

  // Whether the library takes the verdict as accepting: a nonzero reason refuses even when
  // `accepted` is set.
  bool accepts() const { return accepted != 0 && reason == kReasonNone; }

  bool operator==(const Status&) const = default;
};

// The two layouts of an announcement: the extended one (devices of version 1.02 and later)
// carries the virtual drive position, the clear one does not.
enum class Layout : std::uint8_t { kClear, kExtended };

// Library to device: the drive and its medium. The block size field is the lowest 16 bits of
// the drive's. The clear layout has no virtual drive: it is not sent, and decodes as 0.
struct Announcement {
  static constexpr std::size_t kLength = kAnnouncementLength;
  Layout layout = Layout::kExtended;
  std::uint8_t virtualDrive = 0;
  bool readOnly = true;
  std::uint8_t deviceKind = 0;
  std::uint16_t blockSize = 0;
  std::uint32_t lastBlock = 0;

  bool operator==(const Announcement&) const = default;
};

void EncodeTo(const ReadRequest& message, std::span<std::uint8_t, kReadRequestLength> out);
void EncodeTo(const ReadReplyHeader& message, std::span<std::uint8_t, kReadReplyHeaderLength> out);
void EncodeTo(const WriteRequestHeader& message,
              std::span<std::uint8_t, kWriteRequestHeaderLength> out);
void EncodeTo(const WriteReply& message, std::span<std::uint8_t, kWriteReplyLength> out);
void EncodeTo(const Quit& message, std::span<std::uint8_t, kQuitLength> out);
void EncodeTo(const Ping& message, std::span<std::uint8_t, kPingLength> out);
void EncodeTo(const Pong& message, std::span<std::uint8_t, kPongLength> out);
void EncodeTo(const LoginHeader& message, std::span<std::uint8_t, kLoginHeaderLength> out);
void EncodeTo(const Status& message, std::span<std::uint8_t, kStatusLength> out);
void EncodeTo(const Announcement& message, std::span<std::uint8_t, kAnnouncementLength> out);

// The message's bytes.
template <typename Message>
std::array<std::uint8_t, Message::kLength> Encode(const Message& message) {
  std::array<std::uint8_t, Message::kLength> out{};
  EncodeTo(message, out);
  return out;
}

[[nodiscard]] Decoded Decode(std::span<const std::uint8_t> bytes, ReadRequest* out);
[[nodiscard]] Decoded Decode(std::span<const std::uint8_t> bytes, ReadReplyHeader* out);
[[nodiscard]] Decoded Decode(std::span<const std::uint8_t> bytes, WriteRequestHeader* out);
[[nodiscard]] Decoded Decode(std::span<const std::uint8_t> bytes, WriteReply* out);
[[nodiscard]] Decoded Decode(std::span<const std::uint8_t> bytes, Quit* out);
[[nodiscard]] Decoded Decode(std::span<const std::uint8_t> bytes, Ping* out);
[[nodiscard]] Decoded Decode(std::span<const std::uint8_t> bytes, Pong* out);
[[nodiscard]] Decoded Decode(std::span<const std::uint8_t> bytes, LoginHeader* out);
[[nodiscard]] Decoded Decode(std::span<const std::uint8_t> bytes, Status* out);
// An announcement in the given layout (which the version line chose; the bytes do not tell).
[[nodiscard]] Decoded Decode(std::span<const std::uint8_t> bytes, Layout layout, Announcement* out);

// The bytes that follow a read reply header or a write request header: count × block size.
inline std::uint64_t DataLength(const ReadReplyHeader& header, std::uint32_t blockSize) {
  return header.status == kReadOk ? std::uint64_t{header.count} * blockSize : 0;
}
inline std::uint64_t DataLength(const WriteRequestHeader& header) {
  return std::uint64_t{header.count} * header.blockSize;
}

// The greeting: kGreetingText (protocol/version_line.h) and zeros up to 19 bytes.
std::array<std::uint8_t, kGreetingLength> Greeting();
// Whether `bytes` is exactly the greeting.
bool IsGreeting(std::span<const std::uint8_t> bytes);

}  // namespace mirrane::wire

#endif  // MIRRANE_PROTOCOL_WIRE_H_
