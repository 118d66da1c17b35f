#include "protocol/handshake.h"
#include "protocol/version_line.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <span>
#include <string>

#include "tests/protocol/wire_fixture.h"

namespace mirrane::testing {
namespace {

using handshake::StatusResult;
using wire::ParseVersionLine;

// 11 characters and 8 zero bytes, 19 in all. The zeros are appended as a counted string because a
// literal would be cut at its first NUL.
const std::string kGreeting = std::string("ZOLAN MSP P") + std::string(8, '\0');
const std::string kLibraryVersion = "ZOLAN MSP 01.02\n";
const std::string kAccepted = Bytes({0x00, 0x01, 0x00});

// Each test starts with a connected session whose values show up in the expected bytes: block size
// 2048 as 08 00, and 0x00041EAF as the last four bytes.
class HandshakeTest : public WireTest {
 protected:
  void SetUp() override {
    WireTest::SetUp();
    // The CD-ROM drive of the announcement example.
    UseDrive(0, 2048, 0x00041EAF);
    session.virtualDrive = 1;
    // Without write support the announcement carries a read-only flag of 1; tests that set this to
    // true expect 0 there.
    session.writeSupport = false;
    Connect();
  }
};

// ---- version line ----

struct VersionCase {
  const char* line;  // 16 characters
  bool parses;
  // Compared when parses is true; the failing cases leave both numbers at 0 as fillers.
  int major;
  int minor;
};

// Printed as hex because the lines contain tabs and line ends. The explicit 16 matches the length
// handed to the parser.
std::ostream& operator<<(std::ostream& out, const VersionCase& c) {
  return out << Hex(std::string_view(c.line, 16));
}

class VersionLineTest : public ::testing::TestWithParam<VersionCase> {};

TEST_P(VersionLineTest, ParsesAsFormattedInput) {
  const VersionCase& c = GetParam();
  // Starts at a value no case expects, so an output the parser failed to set is noticed. -1 would
  // not do, as one case really parses to it.
  int major = -100;
  int minor = -100;
  EXPECT_EQ(ParseVersionLine(c.line, 16, &major, &minor), c.parses) << c.line;
  if (c.parses) {
    EXPECT_EQ(major, c.major);
    EXPECT_EQ(minor, c.minor);
  }
}

// Two digits at most means that "123.4" reads 12 and then finds 3 where the dot must be, so it
// fails. After the dot, "01.023" reads 02 and stops, which is enough. In "01.\n  " the white space
// is skipped up to the end and no digit is left for the second number.
INSTANTIATE_TEST_SUITE_P(Lines, VersionLineTest,
                         ::testing::Values(VersionCase{"ZOLAN MSP 01.01\n", true, 1, 1},
                                           VersionCase{"ZOLAN MSP 01.02\n", true, 1, 2},
                                           VersionCase{"ZOLAN MSP 02.00\n", true, 2, 0},
                                           // A blank matches any run of white space, also none.
                                           VersionCase{"ZOLAN   MSP 1.2\n", true, 1, 2},
                                           VersionCase{"ZOLANMSP1.2\n    ", true, 1, 2},
                                           VersionCase{"ZOLAN MSP\t\t3.45\n", true, 3, 45},
                                           // Numbers skip leading white space and may carry a sign.
                                           VersionCase{"ZOLAN MSP  1. 2 ", true, 1, 2},
                                           VersionCase{"ZOLAN MSP -1.99\n", true, -1, 99},
                                           // What follows the second number is not examined.
                                           VersionCase{"ZOLAN MSP 01.02X", true, 1, 2},
                                           VersionCase{"ZOLAN MSP 01.023", true, 1, 2},
                                           // Each number has at most two digits.
                                           VersionCase{"ZOLAN MSP 123.4\n", false, 0, 0},
                                           VersionCase{"ABCDEFGHIJKLMNOP", false, 0, 0},
                                           VersionCase{"zolan msp 01.02\n", false, 0, 0},
                                           VersionCase{"ZOLAN MSP 01-02\n", false, 0, 0},
                                           VersionCase{"ZOLAN MSP 01.\n  ", false, 0, 0},
                                           VersionCase{"ZOLAN MSP x1.02\n", false, 0, 0}));

// The 16 bytes are full and have no terminator of their own, so the length bounds the text. The
// NUL after "01" ends it earlier: the ".02" behind it must not be used, and the line fails for
// want of a dot.
TEST(VersionLineNul, EndsTheText) {
  const char line[16] = {'Z', 'O', 'L', 'A', 'N',  ' ', 'M', 'S',
                         'P', ' ', '0', '1', '\0', '.', '0', '2'};
  int major = 0;
  int minor = 0;
  EXPECT_FALSE(ParseVersionLine(line, sizeof(line), &major, &minor));
}

// ---- whole handshake ----

struct LayoutCase {
  const char* deviceVersion;
  bool extended;
  std::string announcement;
};

// Prints 15 of the 16 characters, leaving out the line end that would break up the test's name.
std::ostream& operator<<(std::ostream& out, const LayoutCase& c) {
  return out << std::string_view(c.deviceVersion, 15);
}

// Joins the connected fixture with a parameter, so each version gets its own session and peer.
class HandshakeLayoutTest : public HandshakeTest,
                            public ::testing::WithParamInterface<LayoutCase> {};

// Follows one successful handshake from end to end. Each Receive must finish before the next Send,
// which pins the order: the library does not send its version before it has the device's, nor the
// announcement before the login is accepted.
TEST_P(HandshakeLayoutTest, AnswersOwnVersionAndAnnouncesInTheDevicesLayout) {
  const LayoutCase& c = GetParam();
  auto call = Async([&] { return Handshake(&session, L"alice", L"secret"); });

  EXPECT_EQ(Hex(peer.Receive(19)), Hex(kGreeting));
  ASSERT_TRUE(peer.Send(c.deviceVersion));
  EXPECT_EQ(peer.Receive(16), kLibraryVersion);
  // The login header is 6 bytes: two zeros, then the lengths of user and password as 16-bit
  // big-endian numbers. 0, 5 and 0, 6 stand for "alice" and "secret", which follow with no
  // separator.
  EXPECT_EQ(Hex(peer.Receive(6 + 5 + 6)), Hex(Bytes({0, 0, 0, 5, 0, 6}) + "alice" + "secret"));
  ASSERT_TRUE(peer.Send(kAccepted));
  EXPECT_EQ(Hex(peer.Receive(12)), Hex(c.announcement));
  // The call must still be waiting once the announcement is out; returning here would leave the
  // second status unread in the stream.
  EXPECT_TRUE(StillRunning(call, 100)) << "the announcement's status is read";
  ASSERT_TRUE(peer.Send(kAccepted));

  EXPECT_EQ(ResultOf(call), 0);
  EXPECT_EQ(session.extendedAnnouncement, c.extended);
  EXPECT_EQ(session.mediumChangeAllowed, c.extended);
  EXPECT_TRUE(peer.Silent(100));
}

// Extended layout: the read-only flag is at byte 3, the kind at byte 4, the block size at bytes 6
// and 7 and the last block at bytes 8 to 11, high byte first.
const std::string kExtendedExample =
    Bytes({0x01, 0x01, 0x00, 0x01, 0x00, 0x00, 0x08, 0x00, 0x00, 0x04, 0x1E, 0xAF});
// Older layout: the kind moves to byte 3 and the block size to bytes 4 and 5, while the last block
// stays at bytes 8 to 11. Both layouts are 12 bytes long, so a mix-up shows in the content and not
// in the length.
const std::string kClearExample =
    Bytes({0x01, 0x00, 0x01, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00, 0x04, 0x1E, 0xAF});

// 01.01 and 01.02 lie on the two sides of the change of layout. 02.00 has a lower minor number
// than 01.02 and still counts as newer, so the major number must be weighed first.
INSTANTIATE_TEST_SUITE_P(Versions, HandshakeLayoutTest,
                         ::testing::Values(LayoutCase{"ZOLAN MSP 01.01\n", false, kClearExample},
                                           LayoutCase{"ZOLAN MSP 01.02\n", true, kExtendedExample},
                                           LayoutCase{"ZOLAN MSP 02.00\n", true,
                                                      kExtendedExample}));

// A 01.01 device does not clear flags that are already set. A session that should start without
// them must have them false before the exchange.
TEST_F(HandshakeTest, OlderDeviceLeavesFlagsAsTheyWere) {
  session.extendedAnnouncement = true;
  session.mediumChangeAllowed = true;
  auto call = Async([&] { return ExchangeVersion(&session); });
  ASSERT_TRUE(peer.Send("ZOLAN MSP 01.01\n"));
  EXPECT_EQ(peer.Receive(16), kLibraryVersion);
  EXPECT_EQ(ResultOf(call), 0);
  EXPECT_TRUE(session.extendedAnnouncement);
  EXPECT_TRUE(session.mediumChangeAllowed);
}

// The line is judged once all 16 bytes have arrived, even if the first one already rules it out.
// The result is a protocol error, unlike the missing or incomplete lines below, which count as an
// unsupported device.
TEST_F(HandshakeTest, SixteenLettersAreAProtocolErrorOnceAllAreRead) {
  auto call = Async([&] { return Handshake(&session, L"alice", L""); });
  EXPECT_EQ(peer.Receive(19).size(), 19u);
  ASSERT_TRUE(peer.Send("ABCDEFGHIJKLMNO"));
  EXPECT_TRUE(StillRunning(call, 300)) << "the library waits for the 16th byte";
  ASSERT_TRUE(peer.Send("P"));
  EXPECT_EQ(ResultOf(call), code::kProtocolError);
  EXPECT_FALSE(session.extendedAnnouncement);
  EXPECT_TRUE(peer.Silent(100)) << "nothing is sent after a bad version line";
}

// Runs with the default wait. The lower bound leaves half a second for timer differences and the
// upper one is wide for slow machines; ResultOf gets 30 seconds so that it does not give up first.
TEST_F(HandshakeTest, SilentDeviceIsNotSupportedAfterFiveSeconds) {
  const auto start = std::chrono::steady_clock::now();
  auto call = Async([&] { return Handshake(&session, L"alice", L""); });
  EXPECT_EQ(peer.Receive(19).size(), 19u);
  EXPECT_EQ(ResultOf(call, 30000), code::kDeviceNotSupported);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(4500));
  EXPECT_LT(waited, std::chrono::seconds(20));
}

// The other waits of the handshake are the session's: a shorter one gives the same verdicts.
TEST_F(HandshakeTest, SessionsWaitAppliesToVersionLineAndStatus) {
  session.handshakeWait = std::chrono::milliseconds(200);
  // The same timeout has two names: ReadStatus reports it as it is, while in the version exchange
  // a silent device becomes kDeviceNotSupported.
  EXPECT_EQ(ReadStatus(&session), code::kReadTimeout);
  auto call = Async([&] { return Handshake(&session, L"alice", L""); });
  EXPECT_EQ(peer.Receive(19).size(), 19u);
  EXPECT_EQ(ResultOf(call), code::kDeviceNotSupported);
}

// 9 of the 16 bytes arrive before the close. The verdict is the same as for silence; a connection
// closed during a status reply keeps the transport's code instead.
TEST_F(HandshakeTest, DeviceClosingDuringVersionLineIsNotSupported) {
  auto call = Async([&] { return Handshake(&session, L"alice", L""); });
  EXPECT_EQ(peer.Receive(19).size(), 19u);
  ASSERT_TRUE(peer.Send("ZOLAN MSP"));
  peer.Close();
  EXPECT_EQ(ResultOf(call), code::kDeviceNotSupported);
}

// ---- login ----

struct LoginCase {
  const wchar_t* user;
  const wchar_t* password;
  std::string bytes;
};

std::ostream& operator<<(std::ostream& out, const LoginCase& c) {
  return out << Hex(c.bytes);
}

class LoginTest : public HandshakeTest, public ::testing::WithParamInterface<LoginCase> {};

// SendLogin does not wait for a status, so the call ends without any reply. Its result is
// collected first, and ReceiveAvailable then takes all that was sent, so extra bytes would fail
// the comparison too.
TEST_P(LoginTest, SendsHeaderAndStrings) {
  const LoginCase& c = GetParam();
  auto call = Async([&] { return SendLogin(&session, c.user, c.password); });
  EXPECT_EQ(ResultOf(call), 0);
  EXPECT_EQ(Hex(peer.ReceiveAvailable()), Hex(c.bytes));
}

// A null user or password is sent like an empty one, with length 0. Even with both missing, the
// 6-byte header goes out.
INSTANTIATE_TEST_SUITE_P(
    Strings, LoginTest,
    ::testing::Values(LoginCase{L"alice", L"", Bytes({0, 0, 0, 5, 0, 0}) + "alice"},
                      LoginCase{L"alice", nullptr, Bytes({0, 0, 0, 5, 0, 0}) + "alice"},
                      LoginCase{L"", L"pw", Bytes({0, 0, 0, 0, 0, 2}) + "pw"},
                      LoginCase{L"bob", L"s3cr3t", Bytes({0, 0, 0, 3, 0, 6}) + "bob" + "s3cr3t"},
                      LoginCase{nullptr, nullptr, Bytes({0, 0, 0, 0, 0, 0})}));

// 65535 is the largest length that the 16-bit field can hold, sent as FF FF. The peer reads before
// the result is collected, because that many bytes may fill the socket's buffers and hold up the
// sender.
TEST_F(HandshakeTest, LoginOfFullLengthFieldIsSent) {
  const std::wstring user(65535, L'u');
  auto call = Async([&] { return SendLogin(&session, user.c_str(), L""); });
  const std::string bytes = peer.Receive(6 + 65535);
  EXPECT_EQ(ResultOf(call), 0);
  ASSERT_EQ(bytes.size(), 6u + 65535u);
  EXPECT_EQ(Hex(bytes.substr(0, 6)), Hex(Bytes({0, 0, 0xFF, 0xFF, 0, 0})));
  EXPECT_EQ(bytes.substr(6), std::string(65535, 'u'));
}

// 65536 is 0x10000, whose low 16 bits are 0, so the field would announce an empty string.
// Handshake checks both credentials before even the greeting, which is why these calls need no
// Async and the peer stays silent.
TEST_F(HandshakeTest, CredentialTooLongIsRefusedBeforeAnythingIsSent) {
  const std::wstring tooLong(65536, L'x');
  EXPECT_EQ(Handshake(&session, tooLong.c_str(), L"pw"), code::kCredentialTooLong);
  EXPECT_EQ(Handshake(&session, L"alice", tooLong.c_str()), code::kCredentialTooLong);
  EXPECT_EQ(SendLogin(&session, L"alice", tooLong.c_str()), code::kCredentialTooLong);
  EXPECT_TRUE(peer.Silent(200));
}

// ---- status replies ----

struct StatusCase {
  std::string reply;
  ResultCode result;
};

std::ostream& operator<<(std::ostream& out, const StatusCase& c) {
  return out << Hex(c.reply) << " -> " << c.result;
}

class StatusTest : public ::testing::TestWithParam<StatusCase> {};

TEST_P(StatusTest, MapsReasonToResult) {
  const StatusCase& c = GetParam();
  wire::Status status;
  ASSERT_EQ(
      wire::Decode(std::span(reinterpret_cast<const std::uint8_t*>(c.reply.data()), c.reply.size()),
                   &status),
      wire::Decoded::kOk);
  EXPECT_EQ(StatusResult(status), c.result) << Hex(c.reply);
}

// Reasons 2 and 3 share one result. 4, 7, 0A and FF end as kNotAvailable, as does 00 00 00.
INSTANTIATE_TEST_SUITE_P(
    Replies, StatusTest,
    ::testing::Values(StatusCase{Bytes({0x00, 0x01, 0x00}), code::kOk},
                      StatusCase{Bytes({0xFF, 0x7F, 0x00}), code::kOk},
                      StatusCase{Bytes({0x00, 0x00, 0x00}), code::kNotAvailable},
                      StatusCase{Bytes({0x00, 0x01, 0x05}), code::kAuthenticationFailed},
                      StatusCase{Bytes({0x00, 0x00, 0x09}), code::kWriteNotAllowed},
                      StatusCase{Bytes({0x00, 0x00, 0x01}), code::kDisabledForDevice},
                      StatusCase{Bytes({0x00, 0x00, 0x02}), code::kOtherEmulationSet},
                      StatusCase{Bytes({0x00, 0x01, 0x03}), code::kOtherEmulationSet},
                      StatusCase{Bytes({0x00, 0x00, 0x04}), code::kNotAvailable},
                      StatusCase{Bytes({0x00, 0x00, 0x06}), code::kNoPermission},
                      StatusCase{Bytes({0x00, 0x00, 0x07}), code::kNotAvailable},
                      StatusCase{Bytes({0x00, 0x01, 0x08}), code::kNoSuchStorageNumber},
                      StatusCase{Bytes({0x00, 0x00, 0x0A}), code::kNotAvailable},
                      StatusCase{Bytes({0x00, 0x01, 0xFF}), code::kNotAvailable}));

// All replies travel over one connection, so ReadStatus must take exactly 3 bytes each time; one
// more or one less would shift the following cases.
TEST_F(HandshakeTest, StatusRepliesOverTheWire) {
  const StatusCase cases[] = {{Bytes({0x00, 0x01, 0x00}), code::kOk},
                              {Bytes({0x00, 0x00, 0x00}), code::kNotAvailable},
                              {Bytes({0x00, 0x01, 0x05}), code::kAuthenticationFailed},
                              {Bytes({0x00, 0x00, 0x09}), code::kWriteNotAllowed}};
  for (const StatusCase& c : cases) {
    ASSERT_TRUE(peer.Send(c.reply));
    EXPECT_EQ(ReadStatus(&session), c.result) << Hex(c.reply);
  }
}

// Two of the three bytes arrive, and no result is made up from them: the 00 01 alone must not pass
// for success.
TEST_F(HandshakeTest, StatusCutShortGivesTheTransportsCode) {
  ASSERT_TRUE(peer.Send(Bytes({0x00, 0x01})));
  peer.Close();
  EXPECT_EQ(ReadStatus(&session), code::kConnectionClosed);
}

TEST_F(HandshakeTest, RefusedLoginEndsBeforeTheAnnouncement) {
  auto call = Async([&] { return Handshake(&session, L"alice", L"wrong"); });
  peer.Receive(19);
  ASSERT_TRUE(peer.Send("ZOLAN MSP 01.02\n"));
  // Takes the version answer (16), the login header (6), "alice" (5) and "wrong" (5). With those
  // 32 bytes gone, anything that Silent sees later would be an announcement.
  peer.Receive(16 + 6 + 5 + 5);
  ASSERT_TRUE(peer.Send(Bytes({0x00, 0x00, 0x05})));
  EXPECT_EQ(ResultOf(call), code::kAuthenticationFailed);
  EXPECT_TRUE(peer.Silent(100)) << "no announcement after a refused login";
}

TEST_F(HandshakeTest, RefusedAnnouncementGivesItsReason) {
  session.writeSupport = true;
  auto call = Async([&] { return Handshake(&session, L"alice", L""); });
  peer.Receive(19);
  ASSERT_TRUE(peer.Send("ZOLAN MSP 01.02\n"));
  peer.Receive(16 + 6 + 5);
  ASSERT_TRUE(peer.Send(kAccepted));
  // Write support clears the read-only flag.
  EXPECT_EQ(Hex(peer.Receive(12)), "01 01 00 00 00 00 08 00 00 04 1E AF");
  ASSERT_TRUE(peer.Send(Bytes({0x00, 0x00, 0x09})));
  EXPECT_EQ(ResultOf(call), code::kWriteNotAllowed);
}

// ---- announcement ----

TEST_F(HandshakeTest, AnnouncementOfTheExampleInBothLayouts) {
  // Sets the flag directly in place of a version exchange. AnnounceDrive sends and returns without
  // waiting, so it runs on the test's own thread and the peer reads afterwards.
  session.extendedAnnouncement = true;
  EXPECT_EQ(AnnounceDrive(&session, false), 0);
  EXPECT_EQ(Hex(peer.Receive(12)), Hex(kExtendedExample));
  session.extendedAnnouncement = false;
  EXPECT_EQ(AnnounceDrive(&session, false), 0);
  EXPECT_EQ(Hex(peer.Receive(12)), Hex(kClearExample));
  EXPECT_TRUE(peer.Silent(100)) << "no status is read or awaited";
}

// The second argument replaces the kind by FF, at byte 4 in the extended layout and byte 3 in the
// older one. The other bytes equal those of the plain announcement, block size and last block
// included.
TEST_F(HandshakeTest, RemovedMediumAnnouncesKindFF) {
  session.extendedAnnouncement = true;
  EXPECT_EQ(AnnounceDrive(&session, true), 0);
  EXPECT_EQ(Hex(peer.Receive(12)),
            Hex(Bytes({0x01, 0x01, 0x00, 0x01, 0xFF, 0x00, 0x08, 0x00, 0x00, 0x04, 0x1E, 0xAF})));
  session.extendedAnnouncement = false;
  EXPECT_EQ(AnnounceDrive(&session, true), 0);
  EXPECT_EQ(Hex(peer.Receive(12)),
            Hex(Bytes({0x01, 0x00, 0x01, 0xFF, 0x08, 0x00, 0x00, 0x00, 0x00, 0x04, 0x1E, 0xAF})));
}

// The fields are cut to their width without an error: block size 0x12345 is sent as 23 45 and
// drive number 0x1F3 as F3. The last block has four bytes and keeps 0xFFFFFFFE whole. The values
// are changed after the fixture connected, so they must be read at the time of the call.
TEST_F(HandshakeTest, AnnouncementTakesTheDriveAsItIsNow) {
  auto& drive = static_cast<MemoryDrive&>(*session.drive);
  drive.set_blockSize(0x12345);  // only the lowest 16 bits fit
  drive.set_lastBlock(0xFFFFFFFE);
  session.virtualDrive = 0x1F3;  // the lowest byte
  session.writeSupport = true;
  session.extendedAnnouncement = true;
  EXPECT_EQ(AnnounceDrive(&session, false), 0);
  EXPECT_EQ(Hex(peer.Receive(12)),
            Hex(Bytes({0x01, 0xF3, 0x00, 0x00, 0x00, 0x00, 0x23, 0x45, 0xFF, 0xFF, 0xFF, 0xFE})));
}

// A drive that is open but cannot tell its kind: GetDeviceKind returns an error code in place of a
// kind, and AnnounceDrive has to tell the two apart. The reads and writes fail too, so a test
// would notice if the announcement relied on them.
class FailingKindDrive final : public RedirectedObject {
 public:
  FailingKindDrive() : RedirectedObject(L"failing") {}
  bool IsOpen() override { return true; }
  ResultCode UpdateCapacity() override { return code::kOk; }
  ResultCode ReadBlocks(std::uint32_t, std::uint32_t, void*) override {
    return code::kDriveIoError;
  }
  ResultCode WriteBlocks(std::uint32_t, std::uint32_t, const void*) override {
    return code::kDriveIoError;
  }
  bool SupportsMediumChange() override { return false; }
  int GetDeviceKind() override { return code::kDriveTypeNotSupported; }
};

// The kind is asked for before anything is sent, so the error leaves no partial announcement in
// the stream. The removal then works on the same drive because FF is sent whatever the kind is.
TEST_F(HandshakeTest, FailingDeviceKindIsReturnedAndNothingSent) {
  SetDrive(std::make_unique<FailingKindDrive>());
  EXPECT_EQ(AnnounceDrive(&session, false), code::kDriveTypeNotSupported);
  EXPECT_TRUE(peer.Silent(100));
  // A removal needs no kind.
  EXPECT_EQ(AnnounceDrive(&session, true), 0);
  EXPECT_EQ(peer.Receive(12).size(), 12u);
}

}  // namespace
}  // namespace mirrane::testing
