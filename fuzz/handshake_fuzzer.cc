// The library's side of the handshake, fed the input as everything the device sends: its version
// line and the status replies to the login and to the drive announcement. Checks what the library
// sends at each step and the result it reaches.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "base/byte_order.h"
#include "base/result_code.h"
#include "fuzz/memory_transport.h"
#include "protocol/handshake.h"
#include "protocol/session.h"
#include "protocol/version_line.h"
#include "protocol/wire.h"
#include "tests/protocol/memory_drive.h"

namespace mirrane::fuzzing {
namespace {

// The lengths below count these characters, and CheckLogin compares against both texts joined, so
// all of them must change together.
constexpr wchar_t kUser[] = L"alice";
constexpr wchar_t kPassword[] = L"secret";
constexpr std::size_t kUserLength = 5;
constexpr std::size_t kPasswordLength = 6;
// Nonzero, so that the extended layout, which carries it in byte 1, differs there from the clear
// layout, which has 0.
constexpr std::int32_t kVirtualDrive = 3;
constexpr int kDriveKind = 0;
constexpr std::uint32_t kBlockSize = 2048;
constexpr std::uint32_t kLastBlock = 0x00041EAF;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "handshake fuzzer: %s\n", what);
  // The abort makes the fuzzing engine record the input as a crash.
  std::abort();
}

void Expect(bool condition, const char* what) {
  if (!condition) Fail(what);
}

// The verdict of a 3-byte status reply, from the reason table of the protocol.
ResultCode ExpectedStatus(const std::uint8_t* reply) {
  // Acceptance needs both a nonzero byte 1 and a zero reason. So 00 01 00 is accepted, 00 01 05 is
  // a failed authentication, and 00 00 00 falls through to kNotAvailable. Byte 0 is not looked at.
  if (reply[1] != 0 && reply[2] == 0) return code::kOk;
  switch (reply[2]) {
    case 1:
      return code::kDisabledForDevice;
    case 2:
    case 3:
      return code::kOtherEmulationSet;
    case 5:
      return code::kAuthenticationFailed;
    case 6:
      return code::kNoPermission;
    case 8:
      return code::kNoSuchStorageNumber;
    case 9:
      return code::kWriteNotAllowed;
    default:
      return code::kNotAvailable;
  }
}

using Message = std::vector<std::uint8_t>;

// The size is checked first, which keeps the reads below within the message. The text is compared
// without its terminating zero, and the bytes after it must be zero.
void CheckGreeting(const Message& greeting) {
  Expect(greeting.size() == wire::kGreetingLength, "the greeting is not 19 bytes");
  const std::size_t text = sizeof(wire::kGreetingText) - 1;
  Expect(std::memcmp(greeting.data(), wire::kGreetingText, text) == 0, "greeting text");
  for (std::size_t i = text; i < greeting.size(); ++i) Expect(greeting[i] == 0, "greeting zeros");
}

// The name and the password follow the header with no separator, so only the two length fields
// tell them apart: 00 05 and 00 06 here. Each wide character goes out as one byte.
void CheckLogin(const Message& login) {
  Expect(login.size() == wire::kLoginHeaderLength + kUserLength + kPasswordLength, "login length");
  Expect(login[0] == wire::kLogin && login[1] == 0, "login type");
  Expect(base::GetBigEndian16(&login[2]) == kUserLength, "user name length field");
  Expect(base::GetBigEndian16(&login[4]) == kPasswordLength, "password length field");
  Expect(std::memcmp(&login[6], "alicesecret", kUserLength + kPasswordLength) == 0, "login text");
}

// The two layouts place the same values differently: the block size 2048 is 08 00 at bytes 6 and 7
// when extended, at 4 and 5 when clear. The last block is 00 04 1E AF at byte 8 in both.
void CheckAnnouncement(const Message& message, const ProtocolSession& session) {
  Expect(message.size() == wire::kAnnouncementLength, "the announcement is not 12 bytes");
  Expect(message[0] == wire::kAnnouncement, "announcement type");
  const std::uint8_t readOnly = session.writeSupport ? 0 : 1;
  if (session.extendedAnnouncement) {
    Expect(message[1] == kVirtualDrive && message[2] == 0 && message[3] == readOnly &&
               message[4] == kDriveKind && message[5] == 0 &&
               base::GetBigEndian16(&message[6]) == kBlockSize,
           "extended announcement fields");
  } else {
    Expect(message[1] == 0 && message[2] == readOnly && message[3] == kDriveKind &&
               base::GetBigEndian16(&message[4]) == kBlockSize &&
               base::GetBigEndian16(&message[6]) == 0,
           "clear announcement fields");
  }
  Expect(base::GetBigEndian32(&message[8]) == kLastBlock, "announcement last block");
}

// Runs one handshake to its end, then walks the same input again to work out where it had to stop,
// which result that gives and how many messages must have gone out.
void Run(const std::uint8_t* data, std::size_t size) {
  std::vector<Message> sent;
  MemoryTransport transport(data, size, [&](const std::uint8_t* bytes, std::size_t length) {
    // Copies each send as one message, so the indexes below rely on every message going out in a
    // single Send.
    sent.emplace_back(bytes, bytes + length);
  });
  testing::MemoryDrive drive(kDriveKind, kBlockSize, kLastBlock);
  ProtocolSession session;
  session.transport = &transport;
  session.drive = &drive;
  session.virtualDrive = kVirtualDrive;
  // The parity of the size picks write support, which covers both settings without using up an
  // input byte: 24 bytes allow writing, 25 do not.
  session.writeSupport = size % 2 == 0;
  session.handshakeWait = std::chrono::milliseconds(1);

  const ResultCode result = Handshake(&session, kUser, kPassword);

  // The steps move strictly forward: each message goes out only after the step before it.
  Expect(!sent.empty(), "no greeting");
  CheckGreeting(sent[0]);
  // An empty input ends here too, before `data` is read.
  if (size < wire::kVersionLineLength) {
    Expect(result == code::kDeviceNotSupported && sent.size() == 1, "a short version line");
    return;
  }
  int major = 0;
  int minor = 0;
  // Parses the input's own bytes again, so the expected layout does not depend on what the
  // handshake stored in the session.
  if (!wire::ParseVersionLine(reinterpret_cast<const char*>(data), wire::kVersionLineLength, &major,
                              &minor)) {
    Expect(result == code::kProtocolError && sent.size() == 1, "a malformed version line");
    return;
  }
  Expect(session.extendedAnnouncement == wire::IsExtendedVersion(major, minor),
         "the layout does not follow the device's version");
  Expect(session.mediumChangeAllowed == session.extendedAnnouncement, "medium changes");
  // Guards the indexes 1 and 2 below. The count is exact only in the later checks, since an
  // accepted login adds the announcement.
  Expect(sent.size() >= 3, "no version line or login after a valid version line");
  Expect(std::string_view(reinterpret_cast<const char*>(sent[1].data()), sent[1].size()) ==
             wire::kLibraryVersionLine,
         "the library's version line");
  CheckLogin(sent[2]);

  const std::uint8_t* loginStatus = data + wire::kVersionLineLength;
  // The version line is complete here, so a missing or partial status must count as a closed
  // connection, with nothing sent after the login.
  if (size < wire::kVersionLineLength + wire::kStatusLength) {
    Expect(result == code::kConnectionClosed && sent.size() == 3, "a short login status");
    return;
  }
  // A refusal must end the exchange: the count of 3 proves that no announcement followed it.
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
  Expect(result == ExpectedStatus(announcementStatus), "the announcement's verdict");
  // Input left over after the second status must stay unread, since it would belong to the session
  // that follows. consumed() leaves out what the transport has merely buffered.
  Expect(transport.consumed() == wire::kVersionLineLength + 2 * wire::kStatusLength,
         "the handshake read past its replies");
  if (result != code::kOk) return;

  // A medium removed later: the same layout, kind FF, and no status read.
  Expect(AnnounceDrive(&session, true) == code::kOk && sent.size() == 5, "removal announcement");
  // The kind sits at byte 4 in the extended layout and at byte 3 in the clear one.
  Message removal = sent[4];
  Expect(removal[session.extendedAnnouncement ? 4 : 3] == wire::kKindNoMedium, "removal kind");
  // The same total as before the removal shows that AnnounceDrive did not wait for a reply.
  Expect(transport.consumed() == wire::kVersionLineLength + 2 * wire::kStatusLength,
         "an announcement read from the stream");
}

}  // namespace
}  // namespace mirrane::fuzzing

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  mirrane::fuzzing::Run(data, size);
  return 0;
}
