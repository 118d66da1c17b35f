// The image of a shared image entry is changed while connected (multi-disc installs): the device
// sees the medium go and the new one come with its own size, and serves the new image's bytes.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "api/context.h"
#include "connection_fixture.h"
#include "drives/drive_entry.h"
#include "drives/drive_kinds.h"
#include "tests/support/scripted_block_device.h"

namespace mirrane::testing {
namespace {

// Exercises CDExtractionChangeImageA and CDExtractionChangeImageW on a context and checks the
// outcome from the device's side, through announcements and block reads. The usual path is
// ServeImage for a session, a change request, ExpectRemovalThenMedium for the two announcements,
// then ExpectBlocks against the bytes of a TempImage. A file that cannot be served still causes a
// removal followed by the old medium, while a null or empty path, a hard disk image or a drive
// that is no image gives an error and no announcement. Announcements are taken in order, so those
// of one change must be drained before the next change is checked.
constexpr int kWait = 10000;

class ImageChangeTest : public ConnectionTest {
 protected:
  // Reads `count` blocks from `first` and checks them against `expected`, the served image.
  static void ExpectBlocks(device::DeviceSession& session, std::uint32_t first, std::uint16_t count,
                           std::uint32_t blockSize, const std::vector<std::uint8_t>& expected) {
    device::ReadReply reply;
    // A failed ASSERT leaves only this helper, not the calling test, which carries on with its
    // next statement.
    ASSERT_TRUE(session.Read(first, count, &reply)) << session.error();
    ASSERT_EQ(0, reply.status);
    ASSERT_EQ(blockSize, reply.blockSize);
    ASSERT_EQ(std::size_t{count} * blockSize, reply.data.size());
    // Keeps the comparison below inside `expected`. Blocks 250 to 299 of a 300-block image end
    // exactly at its size, hence less-or-equal.
    ASSERT_LE(std::size_t{first + count} * blockSize, expected.size());
    EXPECT_TRUE(
        std::equal(reply.data.begin(), reply.data.end(),
                   expected.begin() + static_cast<std::ptrdiff_t>(std::size_t{first} * blockSize)));
  }

  // The two announcements of a change: the removal, then the medium that is in afterwards.
  static device::Announcement ExpectRemovalThenMedium(device::DeviceSession& session) {
    device::Announcement removed;
    device::Announcement inserted;
    // EXPECT is used because gtest's ASSERT macros need a function returning void. After a timeout
    // the helper goes on and returns a default-constructed announcement for the caller's checks to
    // judge.
    EXPECT_TRUE(session.WaitForAnnouncement(kWait, &removed));
    EXPECT_TRUE(removed.noMedium());
    EXPECT_TRUE(session.WaitForAnnouncement(kWait, &inserted));
    EXPECT_FALSE(inserted.noMedium());
    return inserted;
  }
};

// One drive kind with the block size it is announced with. Image lengths and read offsets in the
// test are multiples of blockSize, so the two must match. narrowPath selects the A function
// instead of the W one.
struct KindCase {
  int kind;
  std::uint32_t blockSize;
  bool narrowPath;
};

class ImageChangeOfKind : public ImageChangeTest, public ::testing::WithParamInterface<KindCase> {};

TEST_P(ImageChangeOfKind, SecondDiscOfAnotherSizeIsAnnouncedAndServed) {
  const KindCase& c = GetParam();
  auto session = ServeImage(c.kind, 100 * c.blockSize);
  ASSERT_NE(nullptr, session);
  // Copied before the change, so the new medium can be compared with what was announced at connect
  // time. 100 blocks give last block 99.
  const device::Announcement first = *session->Drive(0);
  ASSERT_EQ(99u, first.lastBlock);
  TempImage disc2("disc2", 300 * c.blockSize);

  // The temporary strings behind c_str() live until the end of this whole statement, so the
  // pointers stay valid during the call.
  const int result = c.narrowPath
                         ? CDExtractionChangeImageA(context_, disc2.path().string().c_str())
                         : CDExtractionChangeImageW(context_, disc2.path().wstring().c_str());
  ASSERT_EQ(0, result);
  const device::Announcement inserted = ExpectRemovalThenMedium(*session);
  EXPECT_EQ(first.deviceKind, inserted.deviceKind);  // the same kind of drive
  EXPECT_EQ(c.blockSize, inserted.blockSize);
  EXPECT_EQ(299u, inserted.lastBlock);
  // Blocks 250 to 299 lie beyond the first image's 100 blocks, so this read succeeds only if the
  // new size is in force.
  ExpectBlocks(*session, 250, 50, c.blockSize, disc2.original());
  ExpectBlocks(*session, 0, 8, c.blockSize, disc2.original());

  // And back to a smaller one.
  TempImage disc3("disc3", 40 * c.blockSize);
  ASSERT_EQ(0, CDExtractionChangeImageW(context_, disc3.path().wstring().c_str()));
  EXPECT_EQ(39u, ExpectRemovalThenMedium(*session).lastBlock);
  // The last eight blocks of the 40-block image: 32 + 8 = 40.
  ExpectBlocks(*session, 32, 8, c.blockSize, disc3.original());
  device::ReadReply pastTheEnd;
  // Block 100 is past the end of disc 3 but was valid on disc 2, so a size left over from disc 2
  // would show here. The exchange itself succeeds; the refusal is carried in the status.
  ASSERT_TRUE(session->Read(100, 1, &pastTheEnd));
  EXPECT_NE(0, pastTheEnd.status);
}

INSTANTIATE_TEST_SUITE_P(Kinds, ImageChangeOfKind,
                         ::testing::Values(KindCase{MIRRANE_KIND_CDROM, 2048, false},
                                           KindCase{MIRRANE_KIND_CDROM, 2048, true},
                                           KindCase{MIRRANE_KIND_REMOVABLE, 512, false}),
                         [](const ::testing::TestParamInfo<KindCase>& info) {
                           // gtest needs a unique name for each case. The path suffix separates
                           // the two CD-ROM cases, giving CdRomWidePath and CdRomNarrowPath.
                           return std::string(info.param.kind == MIRRANE_KIND_CDROM ? "CdRom"
                                                                                    : "Removable") +
                                  (info.param.narrowPath ? "NarrowPath" : "WidePath");
                         });

// What cannot be served leaves the old image in: it is announced again and serves its bytes.
struct BadImageCase {
  const char* name;
  int expected;
  // Puts the bad file at `path`, which has just been cleared. A plain function pointer is enough
  // because the lambdas below capture nothing.
  void (*make)(const std::filesystem::path& path);
};

class ImageChangeToBadFile : public ImageChangeTest,
                             public ::testing::WithParamInterface<BadImageCase> {};

TEST_P(ImageChangeToBadFile, OldImageStaysIn) {
  auto session = ServeImage(MIRRANE_KIND_CDROM, 100 * 2048);
  ASSERT_NE(nullptr, session);
  const std::filesystem::path bad =
      std::filesystem::temp_directory_path() /
      ("mirrane-bad-" + std::string(GetParam().name) + "-" + std::to_string(context_->id));
  std::error_code ignored;
  // Clears leftovers of an earlier run, so that "missing" really is missing. The error_code
  // overload reports a failure through its argument instead of throwing.
  std::filesystem::remove_all(bad, ignored);
  GetParam().make(bad);

  EXPECT_EQ(GetParam().expected, CDExtractionChangeImageW(context_, bad.wstring().c_str()));
  // The removal is announced even though the change fails, so both announcements must be taken
  // here or they would be mistaken for those of the later change.
  const device::Announcement again = ExpectRemovalThenMedium(*session);
  EXPECT_EQ(0, again.deviceKind);
  EXPECT_EQ(2048, again.blockSize);
  EXPECT_EQ(99u, again.lastBlock);
  ExpectBlocks(*session, 90, 10, 2048, image_->original());
  std::filesystem::remove_all(bad, ignored);

  // A later change to a good image still works.
  TempImage disc2("disc2", 20 * 2048);
  ASSERT_EQ(0, CDExtractionChangeImageW(context_, disc2.path().wstring().c_str()));
  EXPECT_EQ(19u, ExpectRemovalThenMedium(*session).lastBlock);
  ExpectBlocks(*session, 0, 20, 2048, disc2.original());
}

INSTANTIATE_TEST_SUITE_P(Files, ImageChangeToBadFile,
                         ::testing::Values(BadImageCase{"missing", MIRRANE_E_CANNOT_OPEN_DRIVE,
                                                        [](const std::filesystem::path&) {}},
                                           BadImageCase{"directory", MIRRANE_E_CANNOT_OPEN_DRIVE,
                                                        [](const std::filesystem::path& path) {
                                                          std::filesystem::create_directory(path);
                                                        }},
                                           BadImageCase{"empty", MIRRANE_E_NO_MEDIUM,
                                                        [](const std::filesystem::path& path) {
                                                          // The temporary stream closes at the end of this
                                                          // statement, leaving a file of zero bytes. That case
                                                          // expects the no-medium error, not the cannot-open
                                                          // one.
                                                          std::ofstream{path};
                                                        }},
                                           BadImageCase{"one-block", MIRRANE_E_CANNOT_OPEN_DRIVE,
                                                        [](const std::filesystem::path& path) {
                                                          std::ofstream out(path, std::ios::binary);
                                                          // Exactly one full 2048-byte CD-ROM block, which is
                                                          // still expected to be refused. The stream is
                                                          // flushed and closed when the lambda returns, before
                                                          // the change is requested.
                                                          out << std::string(2048, 'x');
                                                        }}),
                         [](const ::testing::TestParamInfo<BadImageCase>& info) {
                           std::string name = info.param.name;
                           for (char& c : name) {
                             // gtest parameter names may not contain dashes, so "one-block"
                             // becomes "one_block".
                             if (c == '-') c = '_';
                           }
                           return name;
                         });

TEST_F(ImageChangeTest, WithoutAConnection) {
  TempImage disc2("disc2", 20 * 2048);
  const std::wstring path = disc2.path().wstring();
  // A null context counts as not connected, not as an invalid argument.
  EXPECT_EQ(MIRRANE_E_NOT_CONNECTED, CDExtractionChangeImageW(nullptr, path.c_str()));
  EXPECT_EQ(MIRRANE_E_NOT_CONNECTED, CDExtractionChangeImageA(nullptr, "x.iso"));
  context_ = CDExtractionInit();
  ASSERT_NE(nullptr, context_);
  // A context that exists but has not been connected gives the same answer as a null one.
  EXPECT_EQ(MIRRANE_E_NOT_CONNECTED, CDExtractionChangeImageW(context_, path.c_str()));

  auto session = ServeImage(MIRRANE_KIND_CDROM, 30 * 2048);
  ASSERT_NE(nullptr, session);
  ASSERT_EQ(0, CDExtractionCloseConnection(context_));
  // Closing leaves the context in existence but without a connection, so the change is refused
  // again.
  EXPECT_EQ(MIRRANE_E_NOT_CONNECTED, CDExtractionChangeImageW(context_, path.c_str()));
}

TEST_F(ImageChangeTest, NullOrEmptyPathChangesNothing) {
  auto session = ServeImage(MIRRANE_KIND_CDROM, 30 * 2048);
  ASSERT_NE(nullptr, session);
  EXPECT_EQ(MIRRANE_E_INVALID_ARGUMENT, CDExtractionChangeImageW(context_, nullptr));
  EXPECT_EQ(MIRRANE_E_INVALID_ARGUMENT, CDExtractionChangeImageA(context_, nullptr));
  EXPECT_EQ(MIRRANE_E_INVALID_ARGUMENT, CDExtractionChangeImageA(context_, ""));
  device::Announcement none;
  // Silence is the passing result, so the whole wait is spent on each good run; that is why it is
  // far shorter than kWait.
  EXPECT_FALSE(session->WaitForAnnouncement(200, &none));
  ExpectBlocks(*session, 0, 30, 2048, image_->original());
}

TEST_F(ImageChangeTest, HardDiskImageHasNoMediumToChange) {
  auto session = ServeImage(MIRRANE_KIND_HARD_DISK, 64 * 512);
  ASSERT_NE(nullptr, session);
  // A well-formed image of twice the size, so the refusal comes from the drive kind and not from
  // the file.
  TempImage disc2("disc2", 128 * 512);
  EXPECT_EQ(MIRRANE_E_DRIVE_TYPE_NOT_SUPPORTED,
            CDExtractionChangeImageW(context_, disc2.path().wstring().c_str()));
  device::Announcement none;
  EXPECT_FALSE(session->WaitForAnnouncement(200, &none));
}

TEST_F(ImageChangeTest, OlderDeviceCannotTakeANewMedium) {
  device::DeviceConfig config;
  // The medium change tests use this same version line for a device on which
  // CDExtractionMediumChangeSupported returns 0.
  config.versionLine = device::VersionLine(1, 1);
  StartDevice(config);
  auto session = ServeImage(MIRRANE_KIND_CDROM, 30 * 2048);
  ASSERT_NE(nullptr, session);
  TempImage disc2("disc2", 60 * 2048);
  EXPECT_EQ(MIRRANE_E_DEVICE_NOT_SUPPORTED,
            CDExtractionChangeImageW(context_, disc2.path().wstring().c_str()));
  // Reading all 30 blocks shows that the refusal left both the session and the old image working.
  ExpectBlocks(*session, 0, 30, 2048, image_->original());
}

// A CD-ROM drive that is no image: the scripted device double behind the real drive class.
class ScriptedCdRomEntry final : public RedirectableObject {
 public:
  explicit ScriptedCdRomEntry(ScriptedBlockDevice* devices)
      : RedirectableObject(L"X:", MIRRANE_KIND_CDROM, L"\\\\.\\X:"), devices_(devices) {}
  // The clone shares the device pointer, so clones and the drives they create all talk to the same
  // double, which must outlive them.
  RedirectableObject* Clone() const override { return new ScriptedCdRomEntry(devices_); }
  std::unique_ptr<RedirectedObject> CreateRedirectedObject() const override {
    return std::make_unique<RedirectedCdRomDrive>(devicePath().c_str(), devices_);
  }

 private:
  ScriptedBlockDevice* devices_;
};

// The devices outlive the connection, which the fixture closes.
class ImageChangeOfDrive : public ImageChangeTest {
 protected:
  // Declared before entry_, whose initializer takes its address; members are destroyed in reverse
  // order, so the entry goes first.
  ScriptedBlockDevice devices_;
  ScriptedCdRomEntry entry_{&devices_};
};

TEST_F(ImageChangeOfDrive, DriveThatIsNoImage) {
  devices_.SetPatternMedium(100, 2048);
  StartDevice();
  ASSERT_EQ(0, Connect(&entry_));
  auto session = device_->WaitForSession(kWait);
  ASSERT_NE(nullptr, session);
  TempImage disc2("disc2", 60 * 2048);
  EXPECT_EQ(MIRRANE_E_DRIVE_TYPE_NOT_SUPPORTED,
            CDExtractionChangeImageW(context_, disc2.path().wstring().c_str()));
  device::Announcement none;
  EXPECT_FALSE(session->WaitForAnnouncement(200, &none));
  // The context still has the drive it was connected with, not one opened on disc2's path.
  EXPECT_EQ(L"\\\\.\\X:", context_->drive->devicePath());
}

// A read that waits for the drive while the image is switched is served whole from the new
// image, never from a half-switched drive.
TEST_F(ImageChangeTest, ReadWaitingThroughTheSwitchIsRefusedOrGetsTheNewImage) {
  auto session = ServeImage(MIRRANE_KIND_CDROM, 100 * 2048);
  ASSERT_NE(nullptr, session);
  TempImage disc2("disc2", 200 * 2048);
  // From here on, work that needs the drive's lock has to wait until this thread releases it.
  RedirectedObject::Hold hold(context_->drive->lock());
  // Starts at a value other than 0, so success can only come from the call's own result.
  std::atomic<int> changed{1};
  // The change runs on a thread of its own so that it has to compete for the lock held by this
  // one.
  std::thread changer(
      [&] { changed = CDExtractionChangeImageW(context_, disc2.path().wstring().c_str()); });
  // The removal goes out before the switch waits for the drive.
  device::Announcement removed;
  ASSERT_TRUE(session->WaitForAnnouncement(kWait, &removed));
  EXPECT_TRUE(removed.noMedium());
  device::ReadReply reply;
  std::atomic<bool> answered{false};
  std::thread reader([&] {
    // Blocks 150 to 157 do not exist on the 100-block first image, so a successful answer cannot
    // have come from it.
    session->Read(150, 8, &reply);
    answered = true;
  });
  // Gives the read 100 milliseconds in which a wrong early answer would show; the returned count
  // is not needed.
  probe_->Pending(100);
  EXPECT_FALSE(answered.load());
  hold.Release();
  changer.join();
  // `reply` is a plain object written by the reader thread, so it may be examined only after this
  // join.
  reader.join();
  EXPECT_EQ(0, changed.load());
  // Which of the two waiting for the drive goes first is not fixed: a read that gets the drive
  // before the switch is refused (the medium is changing); one that gets it after reads disc 2.
  // Never does it read a drive that is half switched, or disc 1.
  if (reply.status != 0) {
    EXPECT_EQ(2, reply.status);
    EXPECT_TRUE(reply.data.empty());
  } else {
    // Eight blocks of 2048 bytes make 16384, and the comparison starts at byte 150 * 2048 = 307200
    // of disc 2. The size is asserted first because an empty reply would compare as equal.
    ASSERT_EQ(8u * 2048u, reply.data.size());
    EXPECT_TRUE(
        std::equal(reply.data.begin(), reply.data.end(), disc2.original().begin() + 150 * 2048));
  }
}

}  // namespace
}  // namespace mirrane::testing
