// The bytes of every message, written out by hand from the protocol's layouts: each message
// encodes to exactly these bytes and decodes back to its fields, fields that are not examined are
// ignored, and a message cut short or of another type is reported, never read past.
#include "protocol/wire.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <ostream>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "protocol/version_line.h"

namespace mirrane::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;

// "81 00 00 10" as bytes.
Bytes FromHex(const char* text) {
  Bytes bytes;
  unsigned value = 0;
  int used = 0;
  while (std::sscanf(text, " %2x%n", &value, &used) == 1) {
    bytes.push_back(static_cast<std::uint8_t>(value));
    text += used;
  }
  return bytes;
}

std::string ToHex(std::span<const std::uint8_t> bytes) {
  std::string text;
  char digits[4];
  for (std::uint8_t byte : bytes) {
    std::snprintf(digits, sizeof(digits), "%02X", byte);
    if (!text.empty()) text.push_back(' ');
    text += digits;
  }
  return text;
}

using Message = std::variant<wire::ReadRequest, wire::ReadReplyHeader, wire::WriteRequestHeader,
                             wire::WriteReply, wire::Quit, wire::Ping, wire::Pong,
                             wire::LoginHeader, wire::Status, wire::Announcement>;

// Decodes `bytes` as a message of `like`'s kind (and, for an announcement, its layout).
template <typename Fields>
wire::Decoded DecodeLike(const Fields&, std::span<const std::uint8_t> bytes, Fields* out) {
  return wire::Decode(bytes, out);
}
wire::Decoded DecodeLike(const wire::Announcement& like, std::span<const std::uint8_t> bytes,
                         wire::Announcement* out) {
  return wire::Decode(bytes, like.layout, out);
}

// Encodes the message and decodes `bytes` back into one of the same kind.
struct Outcome {
  Bytes encoded;
  wire::Decoded decoded;
  Message fields;
};
Outcome EncodeAndDecode(const Message& message, std::span<const std::uint8_t> bytes) {
  return std::visit(
      [&](const auto& fields) {
        using Fields = std::decay_t<decltype(fields)>;
        const auto encoded = wire::Encode(fields);
        Fields back;
        const wire::Decoded decoded = DecodeLike(fields, bytes, &back);
        return Outcome{Bytes(encoded.begin(), encoded.end()), decoded, Message(back)};
      },
      message);
}

std::size_t LengthOf(const Message& message) {
  return std::visit([](const auto& fields) { return std::decay_t<decltype(fields)>::kLength; },
                    message);
}

struct LayoutCase {
  const char* name;
  Message message;
  const char* bytes;  // as the protocol lays them out
};

std::ostream& operator<<(std::ostream& out, const LayoutCase& c) {
  return out << c.name;
}

wire::Announcement CdRom(wire::Layout layout, std::uint8_t kind = 0) {
  // A CD-ROM drive with 2048-byte blocks, last block 0x00041EAF, position 1, read-only.
  return wire::Announcement{layout, 1, true, kind, 2048, 0x00041EAF};
}

const LayoutCase kLayouts[] = {
    {"ReadRequest", wire::ReadRequest{16, 0x10}, "81 00 00 10 00 00 00 10"},
    {"ReadRequestLargest", wire::ReadRequest{0xFFFF, 0xFFFFFFFF}, "81 00 FF FF FF FF FF FF"},
    {"ReadReplyOk", wire::ReadReplyHeader{wire::kReadOk, 16, 2048},
     "02 00 00 10 08 00 00 00 00 00 00 00"},
    {"ReadReplyNothingAsked", wire::ReadReplyHeader{wire::kReadFailed, 0, 2048},
     "02 02 00 00 08 00 00 00 00 00 00 00"},
    {"ReadReplyNoMemory", wire::ReadReplyHeader{wire::kReadNoMemory, 0, 0},
     "02 01 00 00 00 00 00 00 00 00 00 00"},
    {"ReadReplyLargest", wire::ReadReplyHeader{wire::kReadOk, 0xFFFF, 0xFFFF},
     "02 00 FF FF FF FF 00 00 00 00 00 00"},
    {"WriteRequest", wire::WriteRequestHeader{3, 512, 0x12345678},
     "02 00 00 03 02 00 00 00 12 34 56 78"},
    {"WriteRequestLargest", wire::WriteRequestHeader{0xFFFF, 0xFFFF, 0xFFFFFFFF},
     "02 00 FF FF FF FF 00 00 FF FF FF FF"},
    {"WriteReplyWritten", wire::WriteReply{wire::kWritten}, "82 01"},
    {"WriteReplyRefused", wire::WriteReply{wire::kWriteRefused}, "82 00"},
    {"Quit", wire::Quit{7}, "03 07"},
    {"Ping", wire::Ping{}, "04"},
    {"Pong", wire::Pong{}, "05"},
    {"LoginFiveLettersNoPassword", wire::LoginHeader{5, 0}, "00 00 00 05 00 00"},
    {"LoginLongest", wire::LoginHeader{0xFFFF, 0x0102}, "00 00 FF FF 01 02"},
    {"StatusAccepted", wire::Status{0, 1, wire::kReasonNone}, "00 01 00"},
    {"StatusWriteNotAllowed", wire::Status{0, 0, wire::kReasonWriteNotAllowed}, "00 00 09"},
    {"StatusFirstByteCarried", wire::Status{0xA5, 1, wire::kReasonAuthenticationFailed},
     "A5 01 05"},
    {"AnnouncementExtended", CdRom(wire::Layout::kExtended), "01 01 00 01 00 00 08 00 00 04 1E AF"},
    {"AnnouncementClear", wire::Announcement{wire::Layout::kClear, 0, true, 0, 2048, 0x00041EAF},
     "01 00 01 00 08 00 00 00 00 04 1E AF"},
    {"AnnouncementNoMedium", CdRom(wire::Layout::kExtended, wire::kKindNoMedium),
     "01 01 00 01 FF 00 08 00 00 04 1E AF"},
    {"AnnouncementWritableDisk",
     wire::Announcement{wire::Layout::kExtended, 0xFE, false, 3, 512, 0xFFFFFFFF},
     "01 FE 00 00 03 00 02 00 FF FF FF FF"},
    {"AnnouncementClearWritableDisk",
     wire::Announcement{wire::Layout::kClear, 0, false, 2, 4096, 0x01020304},
     "01 00 00 02 10 00 00 00 01 02 03 04"},
};

class ProtocolWireLayoutTest : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(ProtocolWireLayoutTest, EncodesToTheProtocolsBytesAndDecodesBack) {
  const LayoutCase& c = GetParam();
  const Bytes bytes = FromHex(c.bytes);
  ASSERT_EQ(bytes.size(), LengthOf(c.message));
  const Outcome outcome = EncodeAndDecode(c.message, bytes);
  EXPECT_EQ(ToHex(outcome.encoded), ToHex(bytes));
  ASSERT_EQ(outcome.decoded, wire::Decoded::kOk);
  EXPECT_TRUE(outcome.fields == c.message);
}

TEST_P(ProtocolWireLayoutTest, DecodesAHeaderWithItsDataBehind) {
  const LayoutCase& c = GetParam();
  Bytes bytes = FromHex(c.bytes);
  bytes.insert(bytes.end(), {0xDE, 0xAD, 0xBE, 0xEF});
  const Outcome outcome = EncodeAndDecode(c.message, bytes);
  ASSERT_EQ(outcome.decoded, wire::Decoded::kOk);
  EXPECT_TRUE(outcome.fields == c.message);
}

TEST_P(ProtocolWireLayoutTest, ReportsEveryShorterMessageWithoutReadingPastIt) {
  const LayoutCase& c = GetParam();
  const Bytes bytes = FromHex(c.bytes);
  for (std::size_t length = 0; length < bytes.size(); ++length) {
    // A copy of exactly `length` bytes, so that a read past it is seen by the sanitizers.
    const Bytes cut(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length));
    EXPECT_EQ(EncodeAndDecode(c.message, cut).decoded, wire::Decoded::kShort) << length << " bytes";
  }
}

INSTANTIATE_TEST_SUITE_P(Messages, ProtocolWireLayoutTest, ::testing::ValuesIn(kLayouts),
                         [](const auto& info) { return std::string(info.param.name); });

// Bytes that are not examined, and type bytes of other messages.
struct DecodeCase {
  const char* name;
  Message expected;  // its kind is the kind decoded
  const char* bytes;
  wire::Decoded decoded;
};

std::ostream& operator<<(std::ostream& out, const DecodeCase& c) {
  return out << c.name;
}

const DecodeCase kDecodes[] = {
    {"ReadRequestIgnoresByteOne", wire::ReadRequest{2, 0x100}, "81 7F 00 02 00 00 01 00",
     wire::Decoded::kOk},
    {"ReadReplyIgnoresPadding", wire::ReadReplyHeader{wire::kReadOk, 1, 512},
     "02 00 00 01 02 00 11 22 33 44 55 66", wire::Decoded::kOk},
    {"WriteRequestIgnoresBytesOneSixSeven", wire::WriteRequestHeader{1, 2048, 9},
     "02 FF 00 01 08 00 AB CD 00 00 00 09", wire::Decoded::kOk},
    {"WriteReplyByteAsItCame", wire::WriteReply{0x7E}, "82 7E", wire::Decoded::kOk},
    {"LoginIgnoresByteOne", wire::LoginHeader{1, 2}, "00 09 00 01 00 02", wire::Decoded::kOk},
    {"ClearAnnouncementHasNoPosition",
     wire::Announcement{wire::Layout::kClear, 0, false, 1, 512, 7},
     "01 05 00 01 02 00 00 00 00 00 00 07", wire::Decoded::kOk},
    {"AnnouncementReadOnlyIsAnyNonzero",
     wire::Announcement{wire::Layout::kExtended, 2, true, 0, 2048, 0},
     "01 02 00 80 00 00 08 00 00 00 00 00", wire::Decoded::kOk},
    {"ReadRequestOfWriteRequestType", wire::ReadRequest{}, "02 00 00 01 00 00 00 00",
     wire::Decoded::kWrongType},
    {"ReadReplyOfAnnouncementType", wire::ReadReplyHeader{}, "01 00 00 00 00 00 00 00 00 00 00 00",
     wire::Decoded::kWrongType},
    {"WriteRequestOfReadRequestType", wire::WriteRequestHeader{},
     "81 00 00 01 00 00 00 00 00 00 00 00", wire::Decoded::kWrongType},
    {"WriteReplyOfReadReplyType", wire::WriteReply{}, "02 01", wire::Decoded::kWrongType},
    {"QuitOfPingType", wire::Quit{}, "04 00", wire::Decoded::kWrongType},
    {"PingOfPongType", wire::Ping{}, "05", wire::Decoded::kWrongType},
    {"PongOfPingType", wire::Pong{}, "04", wire::Decoded::kWrongType},
    {"LoginOfAnnouncementType", wire::LoginHeader{}, "01 00 00 05 00 00",
     wire::Decoded::kWrongType},
    {"AnnouncementOfLoginType", wire::Announcement{}, "00 01 00 01 00 00 08 00 00 04 1E AF",
     wire::Decoded::kWrongType},
};

class ProtocolWireDecodeTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(ProtocolWireDecodeTest, TakesOnlyTheFieldsThatMeanSomething) {
  const DecodeCase& c = GetParam();
  const Outcome outcome = EncodeAndDecode(c.expected, FromHex(c.bytes));
  ASSERT_EQ(outcome.decoded, c.decoded);
  if (c.decoded == wire::Decoded::kOk) {
    EXPECT_TRUE(outcome.fields == c.expected);
  }
}

INSTANTIATE_TEST_SUITE_P(Messages, ProtocolWireDecodeTest, ::testing::ValuesIn(kDecodes),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ProtocolWireStatusTest, AcceptsOnlyWithTheAcceptedByteAndNoReason) {
  EXPECT_TRUE((wire::Status{0, 1, wire::kReasonNone}.accepts()));
  EXPECT_TRUE((wire::Status{0xFF, 0x80, wire::kReasonNone}.accepts()));
  EXPECT_FALSE((wire::Status{0, 0, wire::kReasonNone}.accepts()));
  EXPECT_FALSE((wire::Status{0, 1, wire::kReasonWriteNotAllowed}.accepts()));
}

TEST(ProtocolWireDataLengthTest, FollowsTheCountAndOnlyASuccessfulReadCarriesData) {
  EXPECT_EQ(wire::DataLength(wire::ReadReplyHeader{wire::kReadOk, 16, 2048}, 2048), 32768u);
  EXPECT_EQ(wire::DataLength(wire::ReadReplyHeader{wire::kReadFailed, 16, 2048}, 2048), 0u);
  EXPECT_EQ(wire::DataLength(wire::ReadReplyHeader{wire::kReadNoMemory, 16, 0}, 2048), 0u);
  // The largest write cannot overflow: 65535 blocks of 65535 bytes.
  EXPECT_EQ(wire::DataLength(wire::WriteRequestHeader{0xFFFF, 0xFFFF, 0}), 0xFFFE0001u);
}

TEST(ProtocolWireGreetingTest, IsTheTextAndEightZeros) {
  const auto greeting = wire::Greeting();
  EXPECT_EQ(ToHex(greeting), ToHex(FromHex("5A 4F 4C 41 4E 20 4D 53 50 20 50 "
                                           "00 00 00 00 00 00 00 00")));
  EXPECT_TRUE(wire::IsGreeting(greeting));
  Bytes changed(greeting.begin(), greeting.end());
  changed.back() = 1;
  EXPECT_FALSE(wire::IsGreeting(changed));
  changed.back() = 0;
  changed[0] = 'z';
  EXPECT_FALSE(wire::IsGreeting(changed));
  EXPECT_FALSE(wire::IsGreeting(std::span(greeting).first(wire::kGreetingLength - 1)));
}

}  // namespace
}  // namespace mirrane::testing
