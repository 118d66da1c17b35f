/*
 * Turns the protocol's message structs into bytes and back. A typed message is encoded by clearing
 * its buffer and setting the type byte through Start, then placing its fields; decoding first
 * passes Check, and only then reads fields. Both directions use the same offset constants, so
 * changing one offset moves the field for writer and reader together. Status stands apart because
 * it has no type byte, and Announcement because its offsets depend on the layout.
 */
#include "protocol/wire.h"

#include <algorithm>
#include <cstring>

#include "base/byte_order.h"
#include "protocol/version_line.h"

namespace mirrane::wire {
namespace {

// Offsets of the fields, by message.
namespace read_request {
constexpr std::size_t kCount = 2;
constexpr std::size_t kFirstBlock = 4;
}  // namespace read_request
namespace read_reply {
constexpr std::size_t kStatus = 1;
constexpr std::size_t kCount = 2;
// The last field ends at byte 5, so bytes 6 to 11 of the 12-byte header stay zero.
constexpr std::size_t kBlockSize = 4;
}  // namespace read_reply
namespace write_request {
constexpr std::size_t kCount = 2;
constexpr std::size_t kBlockSize = 4;
// Bytes 6 and 7 lie between the block size and this field, unlike in a read request, where the
// first block follows the count directly at byte 4.
constexpr std::size_t kFirstBlock = 8;
}  // namespace write_request
namespace write_reply {
constexpr std::size_t kResult = 1;
}  // namespace write_reply
namespace quit {
constexpr std::size_t kReason = 1;
}  // namespace quit
namespace login {
constexpr std::size_t kUserLength = 2;
constexpr std::size_t kPasswordLength = 4;
}  // namespace login
namespace status {
constexpr std::size_t kFirst = 0;
constexpr std::size_t kAccepted = 1;
constexpr std::size_t kReason = 2;
}  // namespace status
namespace announcement {
constexpr std::size_t kLastBlock = 8;
// The fields that move with the layout.
struct Offsets {
  std::size_t readOnly;
  std::size_t deviceKind;
  std::size_t blockSize;
};
constexpr std::size_t kExtendedVirtualDrive = 1;
// The initialisers follow the member order of Offsets. Here the block size fills bytes 6 and 7,
// right before the last block at 8; in the clear layout it fills 4 and 5, leaving 6 and 7 zero.
constexpr Offsets kExtended{3, 4, 6};
constexpr Offsets kClear{2, 3, 4};
constexpr const Offsets& For(Layout layout) {
  return layout == Layout::kExtended ? kExtended : kClear;
}
}  // namespace announcement

constexpr std::size_t kType = 0;

// A typed message's start: zeros, then its type byte.
template <std::size_t N>
void Start(std::span<std::uint8_t, N> out, std::uint8_t type) {
  // Has to come before the fields are placed, since it would erase them; it keeps old contents of
  // a reused buffer out of the padding.
  std::fill(out.begin(), out.end(), std::uint8_t{0});
  out[kType] = type;
}

// The length is tested before the type byte is read, so an empty span gives kShort instead of an
// access past its end. Extra bytes are accepted. A read reply and a write request header share
// type 0x02 and length 12, so this test cannot tell them apart: the caller picks the right struct
// from the direction of the message.
Decoded Check(std::span<const std::uint8_t> bytes, std::size_t length, std::uint8_t type) {
  if (bytes.size() < length) return Decoded::kShort;
  return bytes[kType] == type ? Decoded::kOk : Decoded::kWrongType;
}

}  // namespace

// For example, count 8 and first block 0x01020304 become 81 00 00 08 01 02 03 04.
void EncodeTo(const ReadRequest& message, std::span<std::uint8_t, kReadRequestLength> out) {
  Start(out, kReadRequest);
  base::PutBigEndian16(&out[read_request::kCount], message.count);
  base::PutBigEndian32(&out[read_request::kFirstBlock], message.firstBlock);
}

void EncodeTo(const ReadReplyHeader& message, std::span<std::uint8_t, kReadReplyHeaderLength> out) {
  Start(out, kReadReply);
  out[read_reply::kStatus] = message.status;
  base::PutBigEndian16(&out[read_reply::kCount], message.count);
  base::PutBigEndian16(&out[read_reply::kBlockSize], message.blockSize);
}

void EncodeTo(const WriteRequestHeader& message,
              std::span<std::uint8_t, kWriteRequestHeaderLength> out) {
  Start(out, kWriteRequest);
  base::PutBigEndian16(&out[write_request::kCount], message.count);
  base::PutBigEndian16(&out[write_request::kBlockSize], message.blockSize);
  base::PutBigEndian32(&out[write_request::kFirstBlock], message.firstBlock);
}

void EncodeTo(const WriteReply& message, std::span<std::uint8_t, kWriteReplyLength> out) {
  Start(out, kWriteReply);
  out[write_reply::kResult] = message.result;
}

void EncodeTo(const Quit& message, std::span<std::uint8_t, kQuitLength> out) {
  Start(out, kQuit);
  out[quit::kReason] = message.reason;
}

void EncodeTo(const Ping&, std::span<std::uint8_t, kPingLength> out) {
  Start(out, kPing);
}

void EncodeTo(const Pong&, std::span<std::uint8_t, kPongLength> out) {
  Start(out, kPong);
}

void EncodeTo(const LoginHeader& message, std::span<std::uint8_t, kLoginHeaderLength> out) {
  Start(out, kLogin);
  base::PutBigEndian16(&out[login::kUserLength], message.userLength);
  base::PutBigEndian16(&out[login::kPasswordLength], message.passwordLength);
}

// Start is not used here because byte 0 carries a field instead of a type; the three assignments
// cover the whole message, so no clearing is needed.
void EncodeTo(const Status& message, std::span<std::uint8_t, kStatusLength> out) {
  out[status::kFirst] = message.first;
  out[status::kAccepted] = message.accepted;
  out[status::kReason] = message.reason;
}

// For example, virtual drive 2, read-only, kind 5, block size 512 and last block 0x1FFFF give 01
// 02 00 01 05 00 02 00 00 01 FF FF in the extended layout and 01 00 01 05 02 00 00 00 00 01 FF FF
// in the clear one.
void EncodeTo(const Announcement& message, std::span<std::uint8_t, kAnnouncementLength> out) {
  Start(out, kAnnouncement);
  const announcement::Offsets& at = announcement::For(message.layout);
  if (message.layout == Layout::kExtended) {
    out[announcement::kExtendedVirtualDrive] = message.virtualDrive;
  }
  out[at.readOnly] = message.readOnly ? 1 : 0;
  out[at.deviceKind] = message.deviceKind;
  base::PutBigEndian16(&out[at.blockSize], message.blockSize);
  base::PutBigEndian32(&out[announcement::kLastBlock], message.lastBlock);
}

// On kShort or kWrongType the function returns before touching `out`, which keeps its earlier
// values; the other overloads behave the same way.
Decoded Decode(std::span<const std::uint8_t> bytes, ReadRequest* out) {
  const Decoded found = Check(bytes, kReadRequestLength, kReadRequest);
  if (found != Decoded::kOk) return found;
  out->count = base::GetBigEndian16(&bytes[read_request::kCount]);
  out->firstBlock = base::GetBigEndian32(&bytes[read_request::kFirstBlock]);
  return Decoded::kOk;
}

Decoded Decode(std::span<const std::uint8_t> bytes, ReadReplyHeader* out) {
  const Decoded found = Check(bytes, kReadReplyHeaderLength, kReadReply);
  if (found != Decoded::kOk) return found;
  out->status = bytes[read_reply::kStatus];
  out->count = base::GetBigEndian16(&bytes[read_reply::kCount]);
  out->blockSize = base::GetBigEndian16(&bytes[read_reply::kBlockSize]);
  return Decoded::kOk;
}

// Success covers the 12 header bytes alone; the blocks behind them may not be in `bytes` yet.
Decoded Decode(std::span<const std::uint8_t> bytes, WriteRequestHeader* out) {
  const Decoded found = Check(bytes, kWriteRequestHeaderLength, kWriteRequest);
  if (found != Decoded::kOk) return found;
  out->count = base::GetBigEndian16(&bytes[write_request::kCount]);
  out->blockSize = base::GetBigEndian16(&bytes[write_request::kBlockSize]);
  out->firstBlock = base::GetBigEndian32(&bytes[write_request::kFirstBlock]);
  return Decoded::kOk;
}

Decoded Decode(std::span<const std::uint8_t> bytes, WriteReply* out) {
  const Decoded found = Check(bytes, kWriteReplyLength, kWriteReply);
  if (found != Decoded::kOk) return found;
  out->result = bytes[write_reply::kResult];
  return Decoded::kOk;
}

Decoded Decode(std::span<const std::uint8_t> bytes, Quit* out) {
  const Decoded found = Check(bytes, kQuitLength, kQuit);
  if (found != Decoded::kOk) return found;
  out->reason = bytes[quit::kReason];
  return Decoded::kOk;
}

// With no fields to fill, the result of Check is the whole answer; the pointer only selects the
// overload and is not dereferenced.
Decoded Decode(std::span<const std::uint8_t> bytes, Ping*) {
  return Check(bytes, kPingLength, kPing);
}

Decoded Decode(std::span<const std::uint8_t> bytes, Pong*) {
  return Check(bytes, kPongLength, kPong);
}

Decoded Decode(std::span<const std::uint8_t> bytes, LoginHeader* out) {
  const Decoded found = Check(bytes, kLoginHeaderLength, kLogin);
  if (found != Decoded::kOk) return found;
  out->userLength = base::GetBigEndian16(&bytes[login::kUserLength]);
  out->passwordLength = base::GetBigEndian16(&bytes[login::kPasswordLength]);
  return Decoded::kOk;
}

// Only the length can be wrong here, so kWrongType is not returned.
Decoded Decode(std::span<const std::uint8_t> bytes, Status* out) {
  if (bytes.size() < kStatusLength) return Decoded::kShort;
  out->first = bytes[status::kFirst];
  out->accepted = bytes[status::kAccepted];
  out->reason = bytes[status::kReason];
  return Decoded::kOk;
}

// A mismatched layout goes unnoticed: the extended bytes 01 02 00 01 05 00 02 00 read as clear
// give writable, kind 1 and block size 1280, still with kOk.
Decoded Decode(std::span<const std::uint8_t> bytes, Layout layout, Announcement* out) {
  const Decoded found = Check(bytes, kAnnouncementLength, kAnnouncement);
  if (found != Decoded::kOk) return found;
  const announcement::Offsets& at = announcement::For(layout);
  out->layout = layout;
  // Zero is assigned explicitly so that a reused struct does not keep the drive of an earlier
  // announcement.
  out->virtualDrive =
      layout == Layout::kExtended ? bytes[announcement::kExtendedVirtualDrive] : std::uint8_t{0};
  out->readOnly = bytes[at.readOnly] != 0;
  out->deviceKind = bytes[at.deviceKind];
  out->blockSize = base::GetBigEndian16(&bytes[at.blockSize]);
  out->lastBlock = base::GetBigEndian32(&bytes[announcement::kLastBlock]);
  return Decoded::kOk;
}

std::array<std::uint8_t, kGreetingLength> Greeting() {
  std::array<std::uint8_t, kGreetingLength> out{};
  // Subtracting 1 leaves out the string's terminator; the bytes after the text are already zero
  // from the initialisation.
  std::memcpy(out.data(), kGreetingText, sizeof(kGreetingText) - 1);
  return out;
}

bool IsGreeting(std::span<const std::uint8_t> bytes) {
  const std::array<std::uint8_t, kGreetingLength> greeting = Greeting();
  // The sizes must be compared first: std::equal walks the length of `bytes`, so a longer span
  // would read past the end of `greeting`. Unlike Decode, trailing bytes make this fail.
  return bytes.size() == greeting.size() &&
         std::equal(bytes.begin(), bytes.end(), greeting.begin());
}

}  // namespace mirrane::wire
