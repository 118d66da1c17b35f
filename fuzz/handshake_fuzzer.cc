// The library's side of the handshake, fed the input as everything the device sends: its version
// line and the status replies to the login and to the drive announcement. Checks what the library
// sends at each step and the result it reaches.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include "base/result_code.h"
#include "fuzz/memory_transport.h"
#include "protocol/handshake.h"
#include "protocol/session.h"
#include "protocol/version_line.h"
#include "protocol/wire.h"
#include "tests/protocol/memory_drive.h"

namespace mirrane::fuzzing {
namespace {

// Plain ASCII, because CheckLogin compares the login's text with the narrow string "alicesecret";
// the two lengths below have to change along with these texts.
constexpr wchar_t kUser[] = L"alice";
constexpr wchar_t kPassword[] = L"secret";
constexpr std::size_t kUserLength = 5;
constexpr std::size_t kPasswordLength = 6;
// Not zero, so that CheckAnnouncement can tell a layout that carries the position (3) from one
// that leaves it out (0).
constexpr std::int32_t kVirtualDrive = 3;
constexpr int kDriveKind = 0;
constexpr std::uint32_t kBlockSize = 2048;
constexpr std::uint32_t kLastBlock = 0x00041EAF;

// Aborting is what makes the fuzzing engine keep the input as a crash.
[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "handshake fuzzer: %s\n", what);
  std::abort();
}

void Expect(bool condition, const char* what) {
  if (!condition) Fail(what);
}

// The verdict of a 3-byte status reply, from the reason table of the protocol.
ResultCode ExpectedStatus(const std::uint8_t* bytes) {
  wire::Status reply;
  if (wire::Decode(std::span(bytes, wire::kStatusLength), &reply) != wire::Decoded::kOk) {
    Fail("a status reply of 3 bytes does not decode");
  }
  if (reply.accepted != 0 && reply.reason == wire::kReasonNone) return code::kOk;
  switch (reply.reason) {
    case wire::kReasonDisabled:
      return code::kDisabledForDevice;
    case wire::kReasonOtherEmulation:
    case wire::kReasonOtherEmulationAlt:
      return code::kOtherEmulationSet;
    case wire::kReasonAuthenticationFailed:
      return code::kAuthenticationFailed;
    case wire::kReasonNoPermission:
      return code::kNoPermission;
    case wire::kReasonNoSuchDrive:
      return code::kNoSuchStorageNumber;
    case wire::kReasonWriteNotAllowed:
      return code::kWriteNotAllowed;
    default:
      return code::kNotAvailable;
  }
}

using Message = std::vector<std::uint8_t>;

// Whether `bytes` are exactly the bytes of `fields`: what is not a field is zero.
template <typename Fields>
bool Canonical(const Fields& fields, std::span<const std::uint8_t> bytes) {
  // Encoding the decoded fields again gives the expected padding, so a stray byte between fields
  // shows up as a difference. Only the encoded length is compared: the login's text after its
  // header passes here and is checked by CheckLogin itself.
  const auto encoded = wire::Encode(fields);
  return bytes.size() >= encoded.size() &&
         std::memcmp(encoded.data(), bytes.data(), encoded.size()) == 0;
}

void CheckGreeting(const Message& greeting) {
  Expect(greeting.size() == wire::kGreetingLength, "the greeting is not 19 bytes");
  Expect(wire::IsGreeting(greeting), "greeting text and zeros");
}

void CheckLogin(const Message& login) {
  // Comes first because the text comparison below indexes past the header and relies on all 11
  // text bytes being there.
  Expect(login.size() == wire::kLoginHeaderLength + kUserLength + kPasswordLength, "login length");
  wire::LoginHeader header;
  Expect(wire::Decode(login, &header) == wire::Decoded::kOk, "login type");
  Expect(Canonical(header, login), "login header padding");
  Expect(header.userLength == kUserLength, "user name length field");
  Expect(header.passwordLength == kPasswordLength, "password length field");
  // User name and password follow the header back to back, with no separator or terminator; only
  // the lengths 5 and 6 in the header tell where one ends.
  Expect(std::memcmp(&login[wire::kLoginHeaderLength], "alicesecret",
                     kUserLength + kPasswordLength) == 0,
         "login text");
}

// The announcement's fields, once its bytes are checked to be exactly them in the session's
// layout.
wire::Announcement CheckedAnnouncement(const Message& message, const ProtocolSession& session) {
  Expect(message.size() == wire::kAnnouncementLength, "the announcement is not 12 bytes");
  // The layout comes from the session and is handed to Decode, so the message has to fit what the
  // handshake settled on.
  const wire::Layout layout =
      session.extendedAnnouncement ? wire::Layout::kExtended : wire::Layout::kClear;
  wire::Announcement announcement;
  Expect(wire::Decode(message, layout, &announcement) == wire::Decoded::kOk, "announcement type");
  Expect(Canonical(announcement, message), "announcement padding");
  return announcement;
}

void CheckAnnouncement(const Message& message, const ProtocolSession& session) {
  const wire::Announcement announcement = CheckedAnnouncement(message, session);
  Expect(announcement.readOnly == !session.writeSupport, "announcement read-only flag");
  Expect(announcement.virtualDrive == (session.extendedAnnouncement ? kVirtualDrive : 0),
         "announcement position");
  Expect(announcement.deviceKind == kDriveKind && announcement.blockSize == kBlockSize,
         "announcement fields");
  Expect(announcement.lastBlock == kLastBlock, "announcement last block");
}

void Run(const std::uint8_t* data, std::size_t size) {
  // One entry for each send, in order: 0 greeting, 1 version line, 2 login, 3 announcement, 4
  // removal. The checks below rely on these positions and on the count.
  std::vector<Message> sent;
  MemoryTransport transport(data, size, [&](const std::uint8_t* bytes, std::size_t length) {
    sent.emplace_back(bytes, bytes + length);
  });
  testing::MemoryDrive drive(kDriveKind, kBlockSize, kLastBlock);
  ProtocolSession session;
  session.transport = &transport;
  session.drive = &drive;
  session.virtualDrive = kVirtualDrive;
  // The parity of the size picks write support, so both settings are reached without taking a byte
  // from the device's stream.
  session.writeSupport = size % 2 == 0;
  session.handshakeWait = std::chrono::milliseconds(1);

  // The handshake runs to its end first; the checks below then walk through the same input from
  // the start and work out where it had to stop.
  const ResultCode result = Handshake(&session, kUser, kPassword);

  // The steps move strictly forward: each message goes out only after the step before it.
  Expect(!sent.empty(), "no greeting");
  CheckGreeting(sent[0]);
  // Checked before parsing, which reads a whole version line from data. Input that ends here gives
  // kDeviceNotSupported, while input that ends in a later reply gives kConnectionClosed.
  if (size < wire::kVersionLineLength) {
    Expect(result == code::kDeviceNotSupported && sent.size() == 1, "a short version line");
    return;
  }
  int major = 0;
  int minor = 0;
  if (!wire::ParseVersionLine(reinterpret_cast<const char*>(data), wire::kVersionLineLength, &major,
                              &minor)) {
    Expect(result == code::kProtocolError && sent.size() == 1, "a malformed version line");
    return;
  }
  // Expected from the version in the input itself, not from what the session recorded.
  Expect(session.extendedAnnouncement == wire::IsExtendedVersion(major, minor),
         "the layout does not follow the device's version");
  Expect(session.mediumChangeAllowed == session.extendedAnnouncement, "medium changes");
  // At least three, since an accepted login adds the announcement; the branches below check the
  // exact count.
  Expect(sent.size() >= 3, "no version line or login after a valid version line");
  Expect(std::string_view(reinterpret_cast<const char*>(sent[1].data()), sent[1].size()) ==
             wire::kLibraryVersionLine,
         "the library's version line");
  CheckLogin(sent[2]);

  const std::uint8_t* loginStatus = data + wire::kVersionLineLength;
  // The login is already out when its reply is found to be cut short, hence three messages. The
  // pointer above may sit at the very end of the input and is not read before this check.
  if (size < wire::kVersionLineLength + wire::kStatusLength) {
    Expect(result == code::kConnectionClosed && sent.size() == 3, "a short login status");
    return;
  }
  // A refusal has to end the handshake with the reply's own code and without announcing the drive.
  if (ExpectedStatus(loginStatus) != code::kOk) {
    Expect(result == ExpectedStatus(loginStatus) && sent.size() == 3, "a refused login");
    return;
  }
  Expect(sent.size() == 4, "no announcement after an accepted login");
  CheckAnnouncement(sent[3], session);

  const std::uint8_t* announcementStatus = loginStatus + wire::kStatusLength;
  if (size < wire::kVersionLineLength + 2 * wire::kStatusLength) {
    Expect(result == code::kConnectionClosed, "a short announcement status");
    return;
  }
  // Covers acceptance and refusal alike, since ExpectedStatus gives kOk for an accepted
  // announcement.
  Expect(result == ExpectedStatus(announcementStatus), "the announcement's verdict");
  // Input left after the second reply belongs to the session that follows; a handshake that read
  // further would swallow the start of its messages.
  Expect(transport.consumed() == wire::kVersionLineLength + 2 * wire::kStatusLength,
         "the handshake read past its replies");
  if (result != code::kOk) return;

  // A medium removed later: the same layout, kind FF, and no status read.
  Expect(AnnounceDrive(&session, true) == code::kOk && sent.size() == 5, "removal announcement");
  wire::Announcement removal = CheckedAnnouncement(sent[4], session);
  Expect(removal.deviceKind == wire::kKindNoMedium, "removal kind");
  // With the kind put back, one comparison of the whole structure shows that the removal differs
  // from the first announcement in nothing but the kind.
  removal.deviceKind = kDriveKind;
  Expect(removal == CheckedAnnouncement(sent[3], session), "removal fields");
  // The same count as after the handshake, although the input may hold more bytes that could have
  // been taken for a reply.
  Expect(transport.consumed() == wire::kVersionLineLength + 2 * wire::kStatusLength,
         "an announcement read from the stream");
}

}  // namespace
}  // namespace mirrane::fuzzing

// Called over and over in one process; transport, drive and session are made anew in Run, so no
// input sees the session of another.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  mirrane::fuzzing::Run(data, size);
  return 0;
}
