// Image files served through the drive classes by the image adapter.
#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <system_error>
#include <vector>

#include "api/volume_lock.h"
#include "base/result_code.h"
#include "drives/drive_enumeration.h"
#include "drives/drive_kinds.h"
#include "drives/image_copy.h"
#include "platform/block_device_image.h"
#include "tests/drives/test_files.h"
#include "ui/message.h"

namespace mirrane {
namespace {

using testing::TempDir;

// An ISO image made by genisoimage where it is installed, otherwise a file with a known
// pattern of whole 2048-byte blocks.
std::filesystem::path MakeDiscImage(const TempDir& directory) {
  const std::filesystem::path image = directory.Path("disc.iso");
#ifndef _WIN32
  const std::filesystem::path tree = directory.Path("tree");
  std::filesystem::create_directories(tree / "boot");
  testing::WriteWholeFile(tree / "readme.txt", testing::Pattern(5000, 2));
  testing::WriteWholeFile(tree / "boot" / "kernel.bin", testing::Pattern(300000, 3));
  // Both paths go to the shell in single quotes, so a space in the temporary directory does not
  // split them. Messages are dropped because a failure here just leads to the patterned file.
  const std::string command = "genisoimage -quiet -R -J -V MIRRANE -o '" + image.string() + "' '" +
                              tree.string() + "' 2>/dev/null";
  // A missing tool gives a nonzero exit status, and the code then falls through to the pattern.
  // The existence check also covers a run that reports success without leaving an image.
  if (std::system(command.c_str()) == 0 && std::filesystem::exists(image)) return image;
#endif
  // 400 * 2048 is 819200 bytes, a whole number of CD blocks, which the caller asserts before it
  // does its block arithmetic.
  testing::WriteWholeFile(image, testing::Pattern(400 * 2048, 4));
  return image;
}

// Takes one CD image through the whole life of a drive: open, lock, read everything, refuse a
// write, copy to a new file, release. The source is compared at the end to show that serving it
// changed nothing.
TEST(ImageEntry, DiscImageIsServedAsCdRomAndCopiedBack) {
  TempDir directory;
  const auto path = MakeDiscImage(directory);
  const auto original = testing::ReadWholeFile(path);
  ASSERT_GT(original.size(), 0u);
  // The expected last block below is a plain division, and the full read fills a buffer of exactly
  // the file's size. Both hold only for whole blocks.
  ASSERT_EQ(original.size() % 2048, 0u);
#ifndef _WIN32
  // genisoimage wrote an ISO 9660 volume descriptor at block 16 (where it is installed).
  if (original.size() > 16 * 2048 + 6 && original[16 * 2048] == 1) {
    // Byte 0 of the descriptor is its type (1 is the primary one) and bytes 1 to 5 hold the
    // standard identifier. The size test above keeps the range in bounds, since the last byte read
    // is at 32773.
    EXPECT_EQ(std::string(original.begin() + 16 * 2048 + 1, original.begin() + 16 * 2048 + 6),
              "CD001");
  } else {
    std::printf("genisoimage is not installed: serving a patterned image instead\n");
  }
#endif

  RedirectableImage entry(path.wstring(), kKindCdRom);
  // Both names are the last component of the path, without the directory.
  EXPECT_STREQ(entry.wideName(), L"disc.iso");
  EXPECT_STREQ(entry.narrowName(), "disc.iso");
  EXPECT_EQ(entry.kind(), kKindCdRom);
  auto drive = entry.CreateRedirectedObject();
  ASSERT_EQ(drive->Open(), code::kOk);
  EXPECT_EQ(drive->blockSize(), 2048u);
  // lastBlock() is the highest block number, not a count: the patterned image of 400 blocks gives
  // 399.
  EXPECT_EQ(drive->lastBlock(), original.size() / 2048 - 1);
  // The kinds reported here are numbers for the device: 0 for a CD-ROM image, and in the tests
  // below 3 for a hard disk and 2 for a removable disk.
  EXPECT_EQ(drive->GetDeviceKind(), 0);
  EXPECT_TRUE(drive->SupportsMediumChange());
  EXPECT_EQ(drive->CheckMedium(), kMediumUnchanged);
  EXPECT_EQ(drive->Lock(LockMode::kLock), code::kOk);
  EXPECT_TRUE(drive->volumeLocked());

  std::vector<std::uint8_t> all(original.size());
  // The count is one more than the last block number, so the read covers blocks 0 to lastBlock()
  // and fills the buffer exactly.
  const std::uint32_t blocks = drive->lastBlock() + 1;
  ASSERT_EQ(drive->ReadBlocks(0, blocks, all.data()), code::kOk);
  EXPECT_EQ(all, original);
  // A CD image refuses writes even for a block inside it holding the same bytes. The drive reports
  // its general I/O error.
  EXPECT_EQ(drive->WriteBlocks(0, 1, all.data()), code::kDriveIoError);

  {
    // The inner scope destroys the file object before the copy is read back below, so the
    // comparison sees a finished file.
    auto file = platform::PositionedFile::Create(directory.WidePath("copy.iso"), nullptr);
    ASSERT_TRUE(file);
    EXPECT_EQ(CopyDriveToImage(*drive, *file, 0, BlocksPerCopyRead(2048)), code::kOk);
  }
  drive->Release();
  EXPECT_EQ(testing::ReadWholeFile(directory.Path("copy.iso")), original);
  // Neither the refused write nor the copy may have touched the source.
  EXPECT_EQ(testing::ReadWholeFile(path), original);
}

// 1000 bytes at 512 per block make one full block and 488 bytes of a second. The test fixes what a
// drive does with the 24 bytes of that block which lie outside the file.
TEST(ImageEntry, RawImageWithAPartialLastBlock) {
  TempDir directory;
  const auto path = directory.Path("disk.img");
  const auto original = testing::Pattern(1000, 5);
  testing::WriteWholeFile(path, original);
  RedirectableImage entry(path.wstring(), kKindHardDisk);
  auto drive = entry.CreateRedirectedObject();
  ASSERT_EQ(drive->Open(), code::kOk);
  EXPECT_EQ(drive->blockSize(), 512u);
  // The size is rounded up to whole blocks: 1000 bytes count as 2, so the last is number 1.
  EXPECT_EQ(drive->lastBlock(), 1u);
  EXPECT_EQ(drive->GetDeviceKind(), 3);
  // An image is locked like a volume: no question.
  EXPECT_EQ(drive->Lock(LockMode::kLock), code::kOk);
  EXPECT_TRUE(drive->volumeLocked());

  // Filled with 0xEE so that zeros at the end of the block must come from the read and not from
  // the buffer's initial state.
  std::vector<std::uint8_t> block(512, 0xEE);
  ASSERT_EQ(drive->ReadBlocks(1, 1, block.data()), code::kOk);
  std::vector<std::uint8_t> expected(original.begin() + 512, original.end());
  // The range above holds the 488 bytes from 512 to 999; resizing appends the 24 zeros that stand
  // for the missing part.
  expected.resize(512, 0);
  EXPECT_EQ(block, expected);

  // The zeros past the end may be written back; anything else would grow the file.
  std::vector<std::uint8_t> update(512, 0);
  // 488 is 1000 - 512, the part of block 1 inside the file. The other 24 bytes stay zero, which
  // makes this write acceptable.
  std::fill(update.begin(), update.begin() + 488, 0x42);
  ASSERT_EQ(drive->WriteBlocks(1, 1, update.data()), code::kOk);
  // Byte 500 of block 1 would land at file offset 1012, past the end at 1000, so one nonzero byte
  // there is enough to refuse the whole write.
  update[500] = 1;
  EXPECT_EQ(drive->WriteBlocks(1, 1, update.data()), code::kDriveIoError);
  // Block 2 lies wholly past the last block.
  EXPECT_EQ(drive->WriteBlocks(2, 1, update.data()), code::kDriveIoError);
  drive->Release();
  const auto after = testing::ReadWholeFile(path);
  // The accepted write covered a full 512-byte block, yet the file must still end at 1000 and not
  // at 1024.
  ASSERT_EQ(after.size(), 1000u);
  EXPECT_TRUE(std::equal(after.begin(), after.begin() + 512, original.begin()));
  EXPECT_TRUE(
      std::all_of(after.begin() + 512, after.end(), [](std::uint8_t b) { return b == 0x42; }));
}

TEST(ImageEntry, RemovableImageIsServedInWholeBlocks) {
  TempDir directory;
  const auto path = directory.Path("stick.img");
  testing::WriteWholeFile(path, testing::Pattern(64 * 512, 6));
  RedirectableImage entry(path.wstring(), kKindRemovable);
  auto drive = entry.CreateRedirectedObject();
  ASSERT_EQ(drive->Open(), code::kOk);
  EXPECT_EQ(drive->GetDeviceKind(), 2);
  // 64 blocks of 512 bytes are numbered 0 to 63.
  EXPECT_EQ(drive->lastBlock(), 63u);
  const std::vector<std::uint8_t> data(8 * 512, 0x99);
  // Blocks 56 to 63 are the last eight, so the write ends exactly at the end of the file and must
  // not extend it.
  ASSERT_EQ(drive->WriteBlocks(56, 8, data.data()), code::kOk);
  std::vector<std::uint8_t> back(8 * 512);
  ASSERT_EQ(drive->ReadBlocks(56, 8, back.data()), code::kOk);
  EXPECT_EQ(back, data);
  drive->Release();
  EXPECT_EQ(std::filesystem::file_size(path), 64u * 512);
}

TEST(ImageEntry, MissingAndEmptyImages) {
  TempDir directory;
  RedirectableImage missing(directory.WidePath("none.iso"), kKindCdRom);
  // A file that does not exist cannot be opened at all, whereas the empty file below opens like a
  // drive with no disc in it. The two cases have different codes.
  EXPECT_EQ(missing.CreateRedirectedObject()->Open(), code::kCannotOpenDrive);
  testing::WriteWholeFile(directory.Path("empty.iso"), {});
  RedirectableImage empty(directory.WidePath("empty.iso"), kKindCdRom);
  auto drive = empty.CreateRedirectedObject();
  EXPECT_EQ(drive->Open(), code::kNoMedium);
  // Release is called here even though Open did not succeed.
  drive->Release();
}

// The lock question, answered by the test.
struct LockQuestion {
  // Number of questions put since SetUp last reset the state.
  int asked = 0;
  // The reply given to the next question. With true, LockVolume goes on without the lock; with
  // false, it fails.
  bool answer = true;
};
// The callback has no argument for its own data, so the count and the reply live at namespace
// scope, where the tests can read and change them.
LockQuestion lockQuestion;
bool AnswerLockQuestion(MirraneWindow, const wchar_t*, const wchar_t*) {
  ++lockQuestion.asked;
  return lockQuestion.answer;
}

// Falls back to "hard disk" for a kind that is neither of the two tested, so it suits just the
// three kinds used here.
const char* KindName(std::int32_t kind) {
  return kind == kKindCdRom ? "CD-ROM" : kind == kKindRemovable ? "removable disk" : "hard disk";
}

// One image served twice: the first drive takes the lock, then the second tries.
struct SharedImage {
  std::int32_t first;
  std::int32_t second;
  // True when at least one of the two drives can write. Two CD-ROM drives only read and can share
  // the lock.
  bool conflict;
};

// GoogleTest finds this function by its name and parameter types and uses it to show the parameter
// in its output.
void PrintTo(const SharedImage& c, std::ostream* os) {
  *os << KindName(c.first) << " then " << KindName(c.second);
}

// Prepares one file under two names and replaces the lock question with a scripted reply, so each
// pair of kinds can be tried without a user.
class ImageLock : public ::testing::TestWithParam<SharedImage> {
 protected:
  void SetUp() override {
    // The state is global, so counts and replies left by the previous case have to be cleared
    // first.
    lockQuestion = LockQuestion{};
    ui::SetQuestionForTesting(&AnswerLockQuestion);
    path_ = directory_.Path("shared.img");
    testing::WriteWholeFile(path_, testing::Pattern(64 * 2048, 8));
    // The second drive names the file by another path: the lock belongs to the file.
    std::error_code error;
    std::filesystem::create_hard_link(path_, directory_.Path("link.img"), error);
    // Where the file system has no hard links, both drives use the same path. The lock is still
    // contested, just not through two names.
    other_ = error ? path_ : directory_.Path("link.img");
  }
  // Removes the scripted reply so that later tests in the same program do not run into it.
  void TearDown() override { ui::SetQuestionForTesting(nullptr); }

  // The entry is a local that is gone on return, so the drive has to work without it. A failed
  // open is recorded but the drive is still returned; the test body checks IsOpen() before going
  // on.
  std::unique_ptr<RedirectedObject> Served(const std::filesystem::path& path, std::int32_t kind) {
    RedirectableImage entry(path.wstring(), kind);
    auto drive = entry.CreateRedirectedObject();
    EXPECT_EQ(drive->Open(), code::kOk);
    return drive;
  }

  TempDir directory_;
  std::filesystem::path path_;
  std::filesystem::path other_;
};

TEST_P(ImageLock, SecondHolderIsAskedUnlessBothOnlyRead) {
  const SharedImage& c = GetParam();
  auto first = Served(path_, c.first);
  auto second = Served(other_, c.second);
  ASSERT_TRUE(first->IsOpen() && second->IsOpen());
  // The first drive meets no other holder, so it gets the lock without a question even under the
  // policy that allows asking.
  ASSERT_EQ(LockVolume(*first, LockPolicy::kAskUser), code::kOk);
  EXPECT_TRUE(first->volumeLocked());
  EXPECT_EQ(lockQuestion.asked, 0);

  if (!c.conflict) {
    EXPECT_EQ(LockVolume(*second, LockPolicy::kFailIfNotLocked), code::kOk);
    EXPECT_TRUE(second->volumeLocked());
    EXPECT_EQ(lockQuestion.asked, 0);
  } else {
    // This policy reports the conflict at once and must not ask, so the count stays at zero.
    EXPECT_EQ(LockVolume(*second, LockPolicy::kFailIfNotLocked), code::kLockFailed);
    EXPECT_EQ(lockQuestion.asked, 0);
    // A refusal gives the same error as the policy that does not ask, but the count shows that the
    // question was put.
    lockQuestion.answer = false;
    EXPECT_EQ(LockVolume(*second, LockPolicy::kAskUser), code::kLockFailed);
    EXPECT_EQ(lockQuestion.asked, 1);
    lockQuestion.answer = true;
    EXPECT_EQ(LockVolume(*second, LockPolicy::kAskUser), code::kOk);
    EXPECT_EQ(lockQuestion.asked, 2);
    // Agreeing yields kOk without the lock. Callers that need to know whether the drive is really
    // locked must look at volumeLocked(), not at the result code.
    EXPECT_FALSE(second->volumeLocked());
  }
  // The lock keeps nobody from the blocks: both drives read, and a writer writes.
  std::vector<std::uint8_t> block(second->blockSize());
  ASSERT_EQ(second->ReadBlocks(1, 1, block.data()), code::kOk);
  const auto original = testing::ReadWholeFile(path_);
  // Block 1 starts one block size into the file: offset 512 for a disk image, 2048 for a CD image.
  EXPECT_TRUE(std::equal(block.begin(), block.end(), original.begin() + block.size()));
  if (c.second != kKindCdRom) {
    std::fill(block.begin(), block.end(), 0x77);
    EXPECT_EQ(second->WriteBlocks(3, 1, block.data()), code::kOk);
    // The first drive sees the write (its block 0 holds 512-byte block 3 for a CD image).
    std::vector<std::uint8_t> firstBlocks(4 * 512);
    // Reads the first 2048 bytes in the first drive's own units: 4 blocks of 512, or 1 block of
    // 2048. The written block 3 covers bytes 1536 to 2047 and so is inside this range for both
    // sizes.
    ASSERT_EQ(first->ReadBlocks(0, 4 * 512 / first->blockSize(), firstBlocks.data()), code::kOk);
    // The three blocks before the written one must still hold the original bytes.
    EXPECT_TRUE(std::equal(firstBlocks.begin(), firstBlocks.begin() + 3 * 512, original.begin()));
    EXPECT_TRUE(std::equal(block.begin(), block.end(), firstBlocks.begin() + 3 * 512));
  }

  // Released with the first drive's release (or its close), the lock can be taken again.
  if (c.conflict) {
    first->Release();
    EXPECT_FALSE(first->volumeLocked());
    // The count may not grow from here on: with the first holder gone there is nothing to ask
    // about.
    const int asked = lockQuestion.asked;
    EXPECT_EQ(LockVolume(*second, LockPolicy::kFailIfNotLocked), code::kOk);
    EXPECT_TRUE(second->volumeLocked());
    EXPECT_EQ(lockQuestion.asked, asked);
    // Close must give up the lock just as Release does; the third drive can take it only if that
    // happened.
    second->Close();
    auto third = Served(path_, c.first);
    EXPECT_EQ(LockVolume(*third, LockPolicy::kFailIfNotLocked), code::kOk);
    EXPECT_TRUE(third->volumeLocked());
    third->Release();
  }
  // In the conflict cases the second drive is already closed and the first already released, so
  // both calls here also exercise repeated cleanup.
  second->Release();
  first->Release();
}

// Five pairs include a kind that writes, in either position, and conflict. The sixth, with two
// CD-ROM drives, is the one that shares the lock.
INSTANTIATE_TEST_SUITE_P(Kinds, ImageLock,
                         ::testing::Values(SharedImage{kKindHardDisk, kKindHardDisk, true},
                                           SharedImage{kKindRemovable, kKindHardDisk, true},
                                           SharedImage{kKindHardDisk, kKindRemovable, true},
                                           SharedImage{kKindHardDisk, kKindCdRom, true},
                                           SharedImage{kKindCdRom, kKindRemovable, true},
                                           SharedImage{kKindCdRom, kKindCdRom, false}));

#ifndef _WIN32
// Another process sees the lock: flock(1) asks for it without waiting.
TEST(ImageLockAcrossProcesses, OtherProcessesAreRefused) {
  ASSERT_EQ(std::system("flock --version >/dev/null 2>&1"), 0) << "flock(1) is not installed";
  TempDir directory;
  const auto path = directory.Path("shared.img");
  testing::WriteWholeFile(path, testing::Pattern(64 * 512, 9));
  // flock runs the command "true" while holding the lock, so exit status 0 means the lock was
  // granted. It is dropped again when the process ends, so a successful try leaves nothing behind.
  auto tryLock = [&](const char* mode) {
    const std::string command =
        std::string("flock --nonblock ") + mode + " '" + path.string() + "' true";
    return std::system(command.c_str()) == 0;
  };
  struct Case {
    std::int32_t kind;
    // Whether another process may take a shared lock while the drive holds its own. A CD image
    // locks in shared mode, a writable image in exclusive mode.
    bool sharedAllowed;
  };
  for (const Case c :
       {Case{kKindHardDisk, false}, Case{kKindRemovable, false}, Case{kKindCdRom, true}}) {
    SCOPED_TRACE(KindName(c.kind));
    RedirectableImage entry(path.wstring(), c.kind);
    auto drive = entry.CreateRedirectedObject();
    ASSERT_EQ(drive->Open(), code::kOk);
    // Opening alone takes no lock; it comes with the Lock call below.
    EXPECT_TRUE(tryLock("--exclusive"));
    ASSERT_EQ(drive->Lock(LockMode::kLock), code::kOk);
    // An exclusive request fails against both modes, so the shared request that follows is what
    // tells them apart.
    EXPECT_FALSE(tryLock("--exclusive"));
    EXPECT_EQ(tryLock("--shared"), c.sharedAllowed);
    ASSERT_EQ(drive->Lock(LockMode::kUnlock), code::kOk);
    EXPECT_TRUE(tryLock("--exclusive"));
    // Locked again so that the next check shows Close releasing the lock without an explicit
    // unlock.
    ASSERT_EQ(drive->Lock(LockMode::kLock), code::kOk);
    drive->Close();
    EXPECT_TRUE(tryLock("--exclusive"));
  }
}
#endif

#ifdef __linux__
// Writes through an image reach the disk when the drive is released, not some time after.
TEST(ImageEntry, WrittenImageIsFlushedWhenReleased) {
  for (const std::int32_t kind : {kKindHardDisk, kKindRemovable}) {
    SCOPED_TRACE(KindName(kind));
    TempDir directory;
    const auto path = directory.Path("disk.img");
    testing::WriteWholeFile(path, testing::Pattern(256 * 512, 10));
    // A second descriptor on the same file. The page cache belongs to the file and not to a
    // descriptor, so pages written through the drive can be counted here.
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Creating the file left dirty pages of its own. They are flushed first so that later counts
    // come from the drive's writes.
    ASSERT_EQ(::fsync(fd), 0);
    std::uint64_t dirty = 0;
    if (!testing::DirtyPages(fd, &dirty)) {
      ::close(fd);
      GTEST_SKIP() << "the dirty pages of a file cannot be counted here (cachestat)";
    }
    EXPECT_EQ(dirty, 0u);
    RedirectableImage entry(path.wstring(), kind);
    auto drive = entry.CreateRedirectedObject();
    ASSERT_EQ(drive->Open(), code::kOk);
    const std::vector<std::uint8_t> data(64 * 512, 0x3C);
    // Writes 32768 bytes from offset 8192, well inside the 131072-byte file.
    ASSERT_EQ(drive->WriteBlocks(16, 64, data.data()), code::kOk);
    ASSERT_TRUE(testing::DirtyPages(fd, &dirty));
    EXPECT_GT(dirty, 0u);  // the writes wait in the cache
    // The flush has to happen within this call, as the count is taken right after it.
    drive->Release();
    ASSERT_TRUE(testing::DirtyPages(fd, &dirty));
    EXPECT_EQ(dirty, 0u);
    ::close(fd);
  }
}
#endif

// Counts the reads a SCSI command needs.
class CountingStore final : public platform::BlockStore {
 public:
  explicit CountingStore(std::uint64_t size) : size_(size) {}
  bool StoreReadAt(std::uint64_t, void* buffer, std::uint32_t size, std::uint32_t* done) override {
    ++reads;
    // The offset is ignored and the same byte is returned everywhere: the tests look at the number
    // of calls and the results, not at the data.
    std::memset(buffer, 0x5A, size);
    *done = size;
    return true;
  }
  bool StoreWriteAt(std::uint64_t, const void*, std::uint32_t size, std::uint32_t* done) override {
    ++writes;
    *done = size;
    return true;
  }
  bool StoreSize(std::uint64_t* size) override {
    *size = size_;
    return true;
  }
  // The offsets and lengths in the tests below are multiples of this size, except where a case is
  // meant to be refused.
  std::uint32_t StoreBlockSize() override { return 2048; }
  bool StoreWritable() override { return true; }
  std::uint32_t StoreLastError() override { return 0; }
  int reads = 0;
  int writes = 0;

 private:
  std::uint64_t size_;
};

TEST(ImageAdapter, LargestReadIsOneRead) {
  // 70000 blocks leave room for the read of blocks 9 to 65543. The store makes up its data, so no
  // file of that size is needed.
  CountingStore store(std::uint64_t{70000} * 2048);
  // 65535 is the largest 16-bit count; at 2048 bytes each it comes to 134215680 bytes, which still
  // fits the 32-bit length.
  std::vector<std::uint8_t> buffer(std::size_t{65535} * 2048);
  const std::uint64_t offset = std::uint64_t{9} * 2048;
  std::uint32_t error = 0;
  ASSERT_TRUE(platform::ReadStoreBlocks(store, offset, buffer.data(),
                                        static_cast<std::uint32_t>(buffer.size()), &error));
  // The transfer must reach the store in one piece, not split into smaller reads.
  EXPECT_EQ(store.reads, 1);
  // Past the end: refused before any read.
  EXPECT_FALSE(platform::ReadStoreBlocks(store, offset + std::uint64_t{0x10000} * 2048,
                                         buffer.data(), static_cast<std::uint32_t>(buffer.size()),
                                         &error));
  EXPECT_EQ(error, platform::kErrorSectorNotFound);
  EXPECT_EQ(store.reads, 1);
}

// Ranges that are not whole blocks, or reach past the last block, are refused before the store
// is touched; one that ends in the last block's part past the end reads zeros there.
TEST(ImageAdapter, BlockRangesAreChecked) {
  // 8292 bytes: blocks 0 to 3 are whole and block 4 has 100 bytes, so the last block is number 4.
  CountingStore store(std::uint64_t{4} * 2048 + 100);
  std::vector<std::uint8_t> buffer(6 * 2048, 0xEE);
  struct Case {
    const char* name;
    std::uint64_t offset;
    std::uint32_t length;
    std::uint32_t error;  // 0: succeeds
  };
  // Reading block 4 alone succeeds, but two blocks from there would need block 5 and fail. A
  // length of zero succeeds even at block 5, where no data begins.
  const Case cases[] = {
      {"part of a block", 0, 100, platform::kErrorInvalidParameter},
      {"from inside a block", 1, 2048, platform::kErrorInvalidParameter},
      {"past the last block", 4 * 2048, 2 * 2048, platform::kErrorSectorNotFound},
      {"far past the end", std::uint64_t{1} << 40, 2048, platform::kErrorSectorNotFound},
      {"the last, partial block", 4 * 2048, 2048, 0},
      {"nothing", 5 * 2048, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The store is shared by all cases, so the count is cleared to show whether this one reached
    // it.
    store.reads = 0;
    std::uint32_t error = 0;
    EXPECT_EQ(platform::ReadStoreBlocks(store, c.offset, buffer.data(), c.length, &error),
              c.error == 0);
    if (c.error != 0) {
      EXPECT_EQ(error, c.error);
      EXPECT_EQ(store.reads, 0);
    }
  }
}

// An image that shrinks while it is served: a read goes by the size learned when the drive was
// opened (no size query per read), and the part past the new end reads as zeros. The next
// capacity query learns the new size.
TEST(ImageEntry, ShrunkenImageReadsZerosPastItsNewEnd) {
  TempDir directory;
  const auto path = directory.Path("shrinking.iso");
  const auto original = testing::Pattern(8 * 2048, 6);
  testing::WriteWholeFile(path, original);
  RedirectableImage entry(path.wstring(), kKindCdRom);
  auto drive = entry.CreateRedirectedObject();
  ASSERT_EQ(drive->Open(), code::kOk);
  ASSERT_EQ(drive->lastBlock(), 7u);

  std::error_code failed;
  // Cuts the file from 16384 to 2148 bytes while the drive has it open: block 0 stays whole and
  // block 1 keeps 100 bytes.
  std::filesystem::resize_file(path, 2048 + 100, failed);
  ASSERT_FALSE(failed) << failed.message();

  std::vector<std::uint8_t> blocks(4 * 2048, 0xEE);
  // All four blocks are within the old size, so the read succeeds: 2148 bytes come from the file
  // and the remaining 6044 are zeros.
  ASSERT_EQ(drive->ReadBlocks(0, 4, blocks.data()), code::kOk);
  EXPECT_TRUE(std::equal(blocks.begin(), blocks.begin() + 2048 + 100, original.begin()));
  EXPECT_TRUE(std::all_of(blocks.begin() + 2048 + 100, blocks.end(),
                          [](std::uint8_t b) { return b == 0; }));
  // Blocks 6 and 7 have no byte left in the file but are still within the known size, so they read
  // as zeros and do not fail.
  ASSERT_EQ(drive->ReadBlocks(6, 2, blocks.data()), code::kOk);
  EXPECT_TRUE(std::all_of(blocks.begin(), blocks.begin() + 2 * 2048,
                          [](std::uint8_t b) { return b == 0; }));

  ASSERT_EQ(drive->UpdateCapacity(), code::kOk);
  // 2148 bytes round up to two blocks, so the last one is now number 1.
  EXPECT_EQ(drive->lastBlock(), 1u);
  drive->Release();
}

// Counts the size queries of the block transfers: a read asks the size it goes by, the
// capacity and a write ask the store.
class SizeCountingStore final : public platform::BlockStore {
 public:
  bool StoreReadAt(std::uint64_t, void* buffer, std::uint32_t size, std::uint32_t* done) override {
    std::memset(buffer, 0, size);
    *done = size;
    return true;
  }
  bool StoreWriteAt(std::uint64_t, const void*, std::uint32_t size, std::uint32_t* done) override {
    *done = size;
    return true;
  }
  bool StoreSize(std::uint64_t* size) override {
    ++sizeQueries;
    *size = 64 * 2048;
    return true;
  }
  // CountingStore above does without this override, so the base class has a default. Here it is
  // counted apart from StoreSize to show which of the two a transfer uses.
  bool StoreSizeForRead(std::uint64_t* size) override {
    ++readSizeQueries;
    *size = 64 * 2048;
    return true;
  }
  std::uint32_t StoreBlockSize() override { return 2048; }
  bool StoreWritable() override { return true; }
  std::uint32_t StoreLastError() override { return 0; }
  int sizeQueries = 0;
  int readSizeQueries = 0;
};

enum class Transfer { kRead, kWrite, kCapacity };

struct SizeQueryCase {
  const char* name;
  Transfer transfer;
  // Expected calls of StoreSize; the next field is the same for StoreSizeForRead. Each transfer
  // makes one query in total.
  int sizeQueries;
  int readSizeQueries;
};

// Lets GoogleTest print the case by its name instead of as raw bytes.
std::ostream& operator<<(std::ostream& out, const SizeQueryCase& c) {
  return out << c.name;
}

class SizeQueries : public ::testing::TestWithParam<SizeQueryCase> {};

TEST_P(SizeQueries, OnlyAReadGoesByTheKnownSize) {
  const SizeQueryCase& c = GetParam();
  SizeCountingStore store;
  std::vector<std::uint8_t> buffer(2 * 2048);
  std::uint32_t error = 0;
  std::uint32_t blockSize = 0;
  std::uint64_t blocks = 0;
  switch (c.transfer) {
    case Transfer::kRead:
      // Blocks 1 and 2 of the 64, a valid range, so the size has to be consulted but does not stop
      // the transfer.
      EXPECT_TRUE(platform::ReadStoreBlocks(store, 2048, buffer.data(), 2 * 2048, &error)) << error;
      break;
    case Transfer::kWrite:
      EXPECT_TRUE(platform::WriteStoreBlocks(store, 2048, buffer.data(), 2 * 2048, &error))
          << error;
      break;
    case Transfer::kCapacity:
      EXPECT_TRUE(platform::StoreCapacity(store, &blockSize, &blocks, &error)) << error;
      EXPECT_EQ(blockSize, 2048u);
      EXPECT_EQ(blocks, 64u);
      break;
  }
  EXPECT_EQ(store.sizeQueries, c.sizeQueries);
  EXPECT_EQ(store.readSizeQueries, c.readSizeQueries);
}

INSTANTIATE_TEST_SUITE_P(Transfers, SizeQueries,
                         ::testing::Values(SizeQueryCase{"Read", Transfer::kRead, 0, 1},
                                           SizeQueryCase{"Write", Transfer::kWrite, 1, 0},
                                           SizeQueryCase{"Capacity", Transfer::kCapacity, 1, 0}),
                         [](const ::testing::TestParamInfo<SizeQueryCase>& info) {
                           // GoogleTest accepts letters, digits and underscores in a test name, so
                           // the names in the table must keep to these and differ from each other.
                           return info.param.name;
                         });

// An image device moves its blocks with plain block transfers of any length, and takes no SCSI
// commands; a CD image is never written, by either kind of write.
TEST(ImageAdapter, ImageDevicesTransferPlainBlocks) {
  TempDir directory;
  const auto bytes = testing::Pattern(4096, 7);
  testing::WriteWholeFile(directory.Path("a.iso"), bytes);
  auto device = platform::ImageBlockDevices(platform::ImageMedium::kCdRom)
                    ->Open(directory.WidePath("a.iso"), platform::kGenericRead, 0, nullptr);
  ASSERT_TRUE(device);
  ASSERT_TRUE(device->OffersBlockTransfers());
  std::uint32_t blockSize = 0;
  std::uint64_t blocks = 0;
  ASSERT_TRUE(device->BlockCapacity(&blockSize, &blocks));
  EXPECT_EQ(blockSize, 2048u);
  EXPECT_EQ(blocks, 2u);
  std::vector<std::uint8_t> read(4096);
  ASSERT_TRUE(device->ReadBlocks(0, read.data(), 4096));
  EXPECT_EQ(read, bytes);
  // A whole, valid block is used, so the refusal comes from write protection and not from the
  // range check.
  EXPECT_FALSE(device->WriteBlocks(0, read.data(), 2048));
  EXPECT_EQ(device->LastError(), platform::kErrorWriteProtect);
  std::uint8_t byte = 0;
  std::uint32_t done = 0;
  // The byte-wise write has to be refused with the same error as the block write above.
  EXPECT_FALSE(device->WriteAt(0, &byte, 1, &done));
  EXPECT_EQ(device->LastError(), platform::kErrorWriteProtect);
  platform::SCSI_PASS_THROUGH_DIRECT request{};
  // The request is filled in as a caller would do it for a real drive, and the image still answers
  // that it does not know the function.
  request.Length = sizeof request;
  request.Cdb[0] = platform::kScsiReadCapacity10;
  EXPECT_FALSE(device->Control(platform::kIoctlScsiPassThroughDirect, &request, sizeof request,
                               &request, sizeof request, nullptr));
  EXPECT_EQ(device->LastError(), platform::kErrorInvalidFunction);
}

}  // namespace
}  // namespace mirrane
