// End to end: the library shares an image with a reference device on loopback, serves it on
// its worker thread and closes the connection.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>

#include "connection_fixture.h"
#include "protocol/wire.h"

namespace mirrane::testing {
namespace {

// Exercises the library's connection calls against a device on loopback and checks both ends:
// return codes and worker notifications on the host's side, blocks and announcements on the
// device's. The usual path is to start the device, wrap a temporary image in an entry, connect,
// wait for the session, exchange requests and close. The worker-ended notification carries the
// context's ID, with 0 when the host ended the connection and 1 when the worker stopped by itself.
// The fixture holds one context at a time, so loops that connect through it release context_ and
// set it to null in each pass.
constexpr int kGenerousMilliseconds = 10000;

TEST_F(ConnectionTest, EveryBlockReadsBackAsInTheImage) {
  StartDevice();
  TempImage image("cd", 1000 * 2048);
  Entry entry = ImageEntry(image, MIRRANE_KIND_CDROM);
  ASSERT_NE(nullptr, entry);
  ASSERT_EQ(0, Connect(entry.get()));
  // The entry is not needed any more once the drive is connected.
  entry.reset();
  EXPECT_EQ(1, CDExtractionIsConnected(context_));

  auto session = device_->WaitForSession(kGenerousMilliseconds);
  ASSERT_NE(nullptr, session);
  auto drive = session->Drive(0);
  ASSERT_TRUE(drive.has_value());
  EXPECT_EQ(0, drive->deviceKind);
  EXPECT_EQ(2048, drive->blockSize);
  // The drive announces the address of its last block, not a count, so 1000 blocks give 999.
  EXPECT_EQ(999u, drive->lastBlock);
  EXPECT_TRUE(drive->readOnly);

  std::vector<std::uint8_t> served;
  for (std::uint32_t first = 0; first < 1000; first += 96) {
    // The last request is cut to what is left: at first = 960 only 40 blocks remain, and a full 96
    // would run past the end.
    std::uint16_t count = static_cast<std::uint16_t>(std::min<std::uint32_t>(96, 1000 - first));
    device::ReadReply reply;
    ASSERT_TRUE(session->Read(first, count, &reply)) << session->error();
    ASSERT_EQ(0, reply.status);
    ASSERT_EQ(count, reply.count);
    served.insert(served.end(), reply.data.begin(), reply.data.end());
  }
  EXPECT_TRUE(served == image.original());
  EXPECT_TRUE(session->Ping());

  MirraneStatistics statistics;
  ASSERT_EQ(0, CDExtractionGetStatistics(context_, &statistics));
  // Ten requests of 96 blocks and one of 40 make 11. The ping before this is not counted as a
  // read.
  EXPECT_EQ(11u, statistics.readRequests);
  EXPECT_EQ(1000u * 2048u, statistics.bytesRead);

  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(0, CDExtractionCloseConnection(context_));
  // The worker has no request to serve at this point, so the limit shows that closing does not sit
  // out a long wait for the next one.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  Notification ended;
  ASSERT_TRUE(probe_->Wait(kGenerousMilliseconds, &ended));
  EXPECT_EQ(unsigned{MIRRANE_WM_WORKER_ENDED}, ended.message);
  EXPECT_EQ(0u, ended.wParam);
  // The ID can still be asked for after closing, because the context lives until
  // CDExtractionCleanup.
  EXPECT_EQ(CDExtractionGetID(context_), ended.lParam);
  EXPECT_EQ(0, CDExtractionIsConnected(context_));
  EXPECT_TRUE(session->WaitForClose(kGenerousMilliseconds));
  // Closing a connection that is already closed succeeds and changes nothing the caller has to
  // handle.
  EXPECT_EQ(0, CDExtractionCloseConnection(context_));
}

TEST_F(ConnectionTest, WritesLandInTheImageOnlyWithWriteSupport) {
  StartDevice();
  for (bool writeSupport : {false, true}) {
    SCOPED_TRACE(writeSupport);
    TempImage image("disk", 64 * 512);
    // Declared after the image, so the entry is released before the file is removed at the end of
    // each pass.
    Entry entry = ImageEntry(image, MIRRANE_KIND_REMOVABLE);
    ASSERT_NE(nullptr, entry);
    ASSERT_EQ(0, Connect(entry.get(), writeSupport));
    auto session = device_->WaitForSession(kGenerousMilliseconds);
    ASSERT_NE(nullptr, session);
    EXPECT_EQ(!writeSupport, session->Drive(0)->readOnly);

    std::vector<std::uint8_t> blocks(3 * 512);
    for (std::size_t i = 0; i < blocks.size(); ++i) blocks[i] = static_cast<std::uint8_t>(i * 7);
    bool written = false;
    // The return value says that the exchange completed, and written says whether the blocks were
    // accepted. A refusal is an ordinary reply, so the session stays usable for the reads that
    // follow.
    ASSERT_TRUE(session->Write(10, blocks.data(), blocks.size(), &written));
    EXPECT_EQ(writeSupport, written);
    device::ReadReply reply;
    ASSERT_TRUE(session->Read(10, 3, &reply));
    ASSERT_EQ(0, reply.status);
    // A refused write and a read past the last block are the requests that failed.
    device::ReadReply pastTheEnd;
    // The image has 64 blocks, numbered 0 to 63, so 64 is the first address beyond it.
    ASSERT_TRUE(session->Read(64, 1, &pastTheEnd));
    EXPECT_NE(0, pastTheEnd.status);
    std::uint64_t failed = 0;
    ASSERT_EQ(0, CDExtractionGetFailedRequests(context_, &failed));
    EXPECT_EQ(writeSupport ? 1u : 2u, failed);
    EXPECT_EQ(MIRRANE_E_INVALID_ARGUMENT, CDExtractionGetFailedRequests(context_, nullptr));

    ASSERT_EQ(0, CDExtractionCloseConnection(context_));
    CDExtractionCleanup(context_);
    // The fixture must not reach the released context again, neither in the next pass nor in its
    // teardown.
    context_ = nullptr;

    std::vector<std::uint8_t> expected = image.original();
    // Block 10 starts at byte 5120, and the three blocks written end before byte 6656. Everything
    // outside that range must keep its original bytes, which the comparison of the whole file
    // checks.
    if (writeSupport) std::memcpy(expected.data() + 10 * 512, blocks.data(), blocks.size());
    EXPECT_TRUE(image.Contents() == expected);
    // The same expectation serves both passes: the new bytes with write support, the original ones
    // without it.
    EXPECT_TRUE(reply.data == std::vector<std::uint8_t>(expected.begin() + 10 * 512,
                                                        expected.begin() + 13 * 512));
  }
}

TEST_F(ConnectionTest, DeviceQuittingEndsTheWorkerByItself) {
  auto session = ServeImage(MIRRANE_KIND_CDROM, 16 * 2048);
  ASSERT_NE(nullptr, session);
  ASSERT_TRUE(session->Quit());
  Notification ended;
  ASSERT_TRUE(probe_->Wait(kGenerousMilliseconds, &ended));
  EXPECT_EQ(1u, ended.wParam);
  EXPECT_EQ(CDExtractionGetID(context_), ended.lParam);
  // The worker leaves the transport to closing.
  EXPECT_EQ(1, CDExtractionIsConnected(context_));
  EXPECT_EQ(0, CDExtractionCloseConnection(context_));
  EXPECT_EQ(0, CDExtractionIsConnected(context_));
  // The worker has already reported its end, so closing afterwards must not post a second
  // notification.
  EXPECT_EQ(0, probe_->Pending(100));
}

TEST_F(ConnectionTest, WrongPasswordIsRefused) {
  StartDevice();
  TempImage image("cd", 16 * 2048);
  Entry entry = ImageEntry(image, MIRRANE_KIND_CDROM);
  EXPECT_EQ(-1005, Connect(entry.get(), false, L"wrong"));
  auto connection = device_->WaitForConnection(kGenerousMilliseconds);
  ASSERT_NE(nullptr, connection);
  // The device keeps the refused login as a connection with its handshake details, which shows
  // that the password was the reason and not a failure to connect.
  EXPECT_FALSE(connection->handshake.credentialsValid);
  EXPECT_EQ(0, CDExtractionCloseConnection(context_));
  EXPECT_EQ(0, CDExtractionIsConnected(context_));
  // No worker ran, so nothing is posted.
  EXPECT_EQ(0, probe_->Pending(100));
}

// Credentials that cannot reach the device as the host gave them (a narrow byte that is not
// UTF-8, a wide character with no narrow form, more than the login's length field holds) are
// refused before any connection is made, over TCP as over TLS, not sent with a replacement
// character after a connection and a handshake were begun.
TEST_F(ConnectionTest, CredentialsThatCannotBeSentAreRefusedBeforeConnecting) {
  StartDevice();
  TempImage image("cd", 16 * 2048);
  Entry entry = ImageEntry(image, MIRRANE_KIND_CDROM);
  // 70000 characters exceed 65535, the largest value a 16-bit length can express.
  const std::wstring tooLong(70000, L'p');
  // Each row fills either the narrow pair or the wide pair; a non-null wideUser selects the W form
  // below.
  struct Case {
    const char* what;
    const char* narrowUser;  // the A form with these, or
    const char* narrowPassword;
    const wchar_t* wideUser;  // the W form with these
    const wchar_t* widePassword;
    int expected;
  };
  // The narrow rows rest on narrow strings being UTF-8, which is not the convention on Windows. A
  // hex escape swallows every hex digit after it, so these end correctly only because h and i are
  // not hex digits. The wide row uses half of a surrogate pair, which has no valid UTF-8 form by
  // itself.
  const Case cases[] = {
#ifndef _WIN32
      {"narrow password not UTF-8", kUser, "correct\xFFhorse", nullptr, nullptr,
       MIRRANE_E_INVALID_ARGUMENT},
      {"narrow user not UTF-8", "al\xC3ice", kPassword, nullptr, nullptr,
       MIRRANE_E_INVALID_ARGUMENT},
#endif
      {"wide user without a narrow form", nullptr, nullptr, L"al\xD800ice", L"correct horse",
       MIRRANE_E_INVALID_ARGUMENT},
      {"wide password too long", nullptr, nullptr, L"alice", tooLong.c_str(),
       MIRRANE_E_CREDENTIAL_TOO_LONG},
  };
  for (const Case& c : cases) {
    for (const int secure : {0, 1}) {
      SCOPED_TRACE(std::string(c.what) + (secure ? ", TLS" : ", TCP"));
      // Each pass has a context of its own, outside the fixture, so it has to be released here as
      // well.
      ExtractionContext* context = CDExtractionInit();
      const int result = c.wideUser != nullptr
                             ? CDExtractionEstablishConnectionW(
                                   context, L"127.0.0.1", device_->port(), secure, c.wideUser,
                                   c.widePassword, 0, entry.get(), 0, probe_->window())
                             : CDExtractionEstablishConnectionA(
                                   context, "127.0.0.1", device_->port(), secure, c.narrowUser,
                                   c.narrowPassword, 0, entry.get(), 0, probe_->window());
      EXPECT_EQ(result, c.expected);
      EXPECT_EQ(0, CDExtractionIsConnected(context));
      EXPECT_EQ(0, CDExtractionCloseConnection(context));
      CDExtractionCleanup(context);
      // No connection is expected, so this wait runs its full time in each pass and is kept short.
      EXPECT_EQ(nullptr, device_->WaitForConnection(200));
      EXPECT_EQ(0, device_->accepted());
    }
  }
}

TEST_F(ConnectionTest, ConnectingBeforeInitTouchesNoDevice) {
  StartDevice();
  // Undoes the fixture's initialisation, so the connection attempt below meets an uninitialised
  // library.
  CDExtractionCleanupLibrary();
  TempImage image("cd", 16 * 2048);
  Entry entry = ImageEntry(image, MIRRANE_KIND_CDROM);
  EXPECT_EQ(-1001, Connect(entry.get()));
  EXPECT_EQ(0, CDExtractionIsConnected(context_));
  EXPECT_EQ(nullptr, device_->WaitForConnection(200));
  EXPECT_EQ(0, device_->accepted());
  // Puts the library back as the fixture set it up, for the teardown that follows.
  ASSERT_EQ(0, CDExtractionInitLibrary(1, 1));
}

TEST_F(ConnectionTest, CloseEndsAWorkerInsideAnUnfinishedMessage) {
  auto session = ServeImage(MIRRANE_KIND_CDROM, 16 * 2048);
  ASSERT_NE(nullptr, session);
  // The type byte and half of a read request, then nothing.
  ASSERT_TRUE(session->SendRaw(std::string("\x81\x00\x00", 3)));
  // Used as a pause, with its result ignored: the worker gets time to take the bytes and wait for
  // the rest of the message before the close.
  probe_->Pending(100);
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(0, CDExtractionCloseConnection(context_));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2500));
  Notification ended;
  ASSERT_TRUE(probe_->Wait(kGenerousMilliseconds, &ended));
  EXPECT_EQ(0u, ended.wParam);
}

TEST_F(ConnectionTest, CleanupOfAServingContextStopsItsWorker) {
  auto session = ServeImage(MIRRANE_KIND_CDROM, 16 * 2048);
  ASSERT_NE(nullptr, session);
  // Read before the cleanup, since the context cannot be asked for its ID afterwards.
  int id = CDExtractionGetID(context_);
  CDExtractionCleanup(context_);
  context_ = nullptr;
  Notification ended;
  ASSERT_TRUE(probe_->Wait(kGenerousMilliseconds, &ended));
  EXPECT_EQ(0u, ended.wParam);
  EXPECT_EQ(id, ended.lParam);
  EXPECT_TRUE(session->WaitForClose(kGenerousMilliseconds));
}

TEST_F(ConnectionTest, MediumChangeNeedsAVersion102Device) {
  struct Case {
    int major, minor, kind;
    int supported;
  };
  constexpr Case kCases[] = {
      {1, 1, MIRRANE_KIND_CDROM, 0},
      {1, 2, MIRRANE_KIND_CDROM, 1},
      {2, 0, MIRRANE_KIND_REMOVABLE, 1},
      {1, 2, MIRRANE_KIND_HARD_DISK, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.major << "." << c.minor << " kind " << c.kind);
    device::DeviceConfig config;
    config.versionLine = device::VersionLine(c.major, c.minor);
    StartDevice(config);
    TempImage image("medium", 32 * 2048);
    Entry entry = ImageEntry(image, c.kind);
    ASSERT_EQ(0, Connect(entry.get()));
    auto session = device_->WaitForSession(kGenerousMilliseconds);
    ASSERT_NE(nullptr, session);
    EXPECT_EQ(c.supported, CDExtractionMediumChangeSupported(context_));
    // Folds the version into one number so that a higher major wins: 1.1 gives 101, 1.2 gives 102
    // and 2.0 gives 200.
    EXPECT_EQ(c.major * 100 + c.minor >= 102, session->extendedLayout());
    ASSERT_EQ(0, CDExtractionCloseConnection(context_));
    CDExtractionCleanup(context_);
    context_ = nullptr;
    // The next pass needs a device with another version line, so this one has to stop first.
    device_->Stop();
  }
}

TEST_F(ConnectionTest, MediumChangeAnnouncesRemovalAndTheNewMedium) {
  StartDevice();
  TempImage image("medium", 100 * 2048);
  Entry entry = ImageEntry(image, MIRRANE_KIND_CDROM);
  // The last argument is the virtual drive number, which must come back in the announcement of the
  // removal.
  ASSERT_EQ(0, Connect(entry.get(), false, nullptr, 1));
  auto session = device_->WaitForSession(kGenerousMilliseconds);
  ASSERT_NE(nullptr, session);
  EXPECT_EQ(0, CDExtractionMediumChangeState(context_));
  EXPECT_EQ(0, CDExtractionMediumChangeState(nullptr));

  ASSERT_EQ(0, CDExtractionMediumRemovedForChange(context_));
  device::Announcement removed;
  ASSERT_TRUE(session->WaitForAnnouncement(kGenerousMilliseconds, &removed));
  EXPECT_TRUE(removed.noMedium());
  EXPECT_EQ(1, removed.virtualDrive);
  // The removal still carries the old medium's last block, so noMedium() is what tells it from an
  // ordinary announcement.
  EXPECT_EQ(99u, removed.lastBlock);
  device::ReadReply reply;
  ASSERT_TRUE(session->Read(0, 4, &reply));
  // While the medium is out, a read gets a reply with status 2 and no blocks but still the block
  // size, and the connection goes on.
  EXPECT_EQ(2, reply.status);
  EXPECT_EQ(0, reply.count);
  EXPECT_EQ(2048, reply.blockSize);

  // Another disc, of another size.
  image.Resize(250 * 2048);
  ASSERT_EQ(0, CDExtractionMediumInsertedAfterChange(context_));
  device::Announcement inserted;
  ASSERT_TRUE(session->WaitForAnnouncement(kGenerousMilliseconds, &inserted));
  EXPECT_EQ(0, inserted.deviceKind);
  EXPECT_EQ(249u, inserted.lastBlock);
  // Blocks 200 to 203 lie beyond the old medium's last block, 99, so this read can succeed only if
  // the new size is in force.
  ASSERT_TRUE(session->Read(200, 4, &reply));
  EXPECT_EQ(0, reply.status);
  EXPECT_EQ(4, reply.count);
}

// A device that stops in the middle of a write request (its data never all comes) is found by
// the dead-peer check like a silent one: the worker ends within about that time.
TEST_F(ConnectionTest, DeviceStoppingInsideAWriteRequestIsFoundByTheDeadPeerCheck) {
  StartDevice();
  TempImage image("disk", 64 * 512);
  Entry entry = ImageEntry(image, MIRRANE_KIND_HARD_DISK);
  // The context is made here rather than left to Connect, because the time-out has to be set on it
  // before connecting.
  context_ = CDExtractionInit();
  ASSERT_EQ(0, CDExtractionSetDeadPeerTimeout(context_, 2));
  ASSERT_EQ(0, Connect(entry.get(), true));
  auto session = device_->WaitForSession(kGenerousMilliseconds);
  ASSERT_NE(nullptr, session);
  // Four blocks announced, one and a bit sent.
  const auto header = wire::Encode(wire::WriteRequestHeader{4, 512, 0});
  std::string request(reinterpret_cast<const char*>(header.data()), header.size());
  // The header promises 4 * 512 = 2048 bytes. These 600 cover one block and 88 bytes of the next,
  // so the worker is left waiting for 1448 more.
  request += std::string(600, 'w');
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(session->SendRaw(request));
  Notification ended;
  ASSERT_TRUE(probe_->Wait(kGenerousMilliseconds, &ended)) << "the worker still waits";
  EXPECT_EQ(1u, ended.wParam);
  // The limit is below the ten seconds allowed for the notification, so a late end is reported as
  // too slow and not only as missing.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
  EXPECT_EQ(0, CDExtractionCloseConnection(context_));
}

}  // namespace
}  // namespace mirrane::testing
