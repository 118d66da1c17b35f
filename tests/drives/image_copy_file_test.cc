// The exported image copy and its target: replaced by a copy that succeeded, as it was after
// every failure, with no other file left behind; sparse sources give sparse copies; file names
// are written exactly as asked.
#include <gtest/gtest.h>

#ifdef __linux__
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>
#endif

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "mirrane/mirrane.h"
#include "tests/drives/test_files.h"

namespace {

using mirrane::testing::Pattern;
using mirrane::testing::ReadWholeFile;
using mirrane::testing::TempDir;
using mirrane::testing::WriteWholeFile;

// The names in a folder, in the system's own form.
std::vector<std::filesystem::path::string_type> Names(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path::string_type> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    // The native form keeps names whose bytes are not valid UTF-8 as they are, with no conversion
    // that could fail or alter them.
    names.push_back(entry.path().filename().native());
  }
  // The iterator gives no fixed order, so the names are sorted to make two listings comparable.
  std::sort(names.begin(), names.end());
  return names;
}

class CopyTarget : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(sourceFolder());
    std::filesystem::create_directories(outputFolder());
    WriteWholeFile(source(), sourceBytes);
    WriteWholeFile(target(), kept);
  }
  void TearDown() override {
    if (entry_ != nullptr) CDExtractionReleaseRedirectableObject(entry_);
  }

  std::filesystem::path sourceFolder() const { return directory.Path("in"); }
  std::filesystem::path outputFolder() const { return directory.Path("out"); }
  std::filesystem::path source() const { return sourceFolder() / "src.iso"; }
  std::filesystem::path target() const { return outputFolder() / "keep.iso"; }

  // The fixture owns the entry returned. Each call releases the one before, so only the latest
  // pointer may be used.
  RedirectableObject* Entry(const std::filesystem::path& path, int kind = MIRRANE_KIND_CDROM) {
    return Entry(path.wstring(), kind);
  }
  // (A wide name with lone surrogates is no std::filesystem::path.)
  RedirectableObject* Entry(const std::wstring& path, int kind = MIRRANE_KIND_CDROM) {
    if (entry_ != nullptr) CDExtractionReleaseRedirectableObject(entry_);
    // Null for a name that is refused, which is why both release sites test the pointer first.
    entry_ = CDExtractionCreateImageObjectW(path.c_str(), kind);
    return entry_;
  }

  int CopyTo(const std::filesystem::path& path, RedirectableObject* entry) {
    // A last argument of 0 copies the whole source. The tests that pass 1 expect three blocks, and
    // those that pass -1 expect one.
    return CDExtractionWriteImageW(entry, path.wstring().c_str(), 0);
  }

  void ExpectTargetKept() {
    EXPECT_EQ(ReadWholeFile(target()), kept);
    // The listing catches a temporary file left beside the target, which comparing the contents
    // alone would miss.
    EXPECT_EQ(Names(outputFolder()), OnlyTarget());
  }
  // What a folder holds that holds the target alone.
  static std::vector<std::filesystem::path::string_type> OnlyTarget() {
    return {std::filesystem::path("keep.iso").native()};
  }

  TempDir directory;
  const std::vector<std::uint8_t> sourceBytes = Pattern(300 * 2048, 21);
  // 10243 bytes are no multiple of a block size, so a target that was padded to blocks or partly
  // overwritten would differ.
  const std::vector<std::uint8_t> kept = Pattern(10 * 1024 + 3, 22);

 private:
  RedirectableObject* entry_ = nullptr;
};

TEST_F(CopyTarget, SuccessReplacesTheTarget) {
  ASSERT_EQ(CopyTo(target(), Entry(source())), MIRRANE_OK);
  EXPECT_EQ(ReadWholeFile(target()), sourceBytes);
  EXPECT_EQ(Names(outputFolder()), OnlyTarget());
  // The narrow form too, with a block limit.
  const std::string narrow = target().string();
  ASSERT_EQ(CDExtractionWriteImageA(Entry(source()), narrow.c_str(), 1), MIRRANE_OK);
  // The target held 300 blocks from the copy before, so three blocks also show that the old file
  // was replaced and not overwritten in place from the start.
  EXPECT_EQ(ReadWholeFile(target()).size(), 3u * 2048);
  EXPECT_EQ(Names(outputFolder()), OnlyTarget());
}

TEST_F(CopyTarget, SourceThatCannotBeOpenedKeepsTheTarget) {
  EXPECT_EQ(CopyTo(target(), Entry(sourceFolder() / "missing.iso")), MIRRANE_E_CANNOT_OPEN_DRIVE);
  ExpectTargetKept();
  // An empty source has no medium.
  WriteWholeFile(sourceFolder() / "empty.iso", {});
  EXPECT_EQ(CopyTo(target(), Entry(sourceFolder() / "empty.iso")), MIRRANE_E_NO_MEDIUM);
  ExpectTargetKept();
  EXPECT_EQ(
      CDExtractionWriteImageA(Entry(sourceFolder() / "missing.iso"), target().string().c_str(), 0),
      MIRRANE_E_CANNOT_OPEN_DRIVE);
  ExpectTargetKept();
}

#ifdef __linux__
// The calling thread without the capabilities that pass over file modes (root's reading of any
// file), and with them again at destruction. Capabilities belong to a thread, so the rest of the
// process keeps them.
class FileModesApply {
 public:
  FileModesApply() {
    if (::syscall(SYS_capget, &header_, saved_) != 0) return;
    __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
    for (int capability : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
      lowered[CAP_TO_INDEX(capability)].effective &= ~CAP_TO_MASK(capability);
    }
    applied_ = ::syscall(SYS_capset, &header_, lowered) == 0;
  }
  ~FileModesApply() {
    if (applied_) ::syscall(SYS_capset, &header_, saved_);
  }
  bool applied() const { return applied_; }

 private:
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2] = {};
  bool applied_ = false;
};

TEST_F(CopyTarget, UnreadableSourceKeepsTheTarget) {
  ASSERT_EQ(::chmod(source().c_str(), 0), 0);
  FileModesApply modes;
  ASSERT_TRUE(modes.applied());
  const int probe = ::open(source().c_str(), O_RDONLY);
  if (probe >= 0) ::close(probe);
  ASSERT_LT(probe, 0) << "the source is still readable";
  EXPECT_EQ(CopyTo(target(), Entry(source())), MIRRANE_E_CANNOT_OPEN_DRIVE);
  ExpectTargetKept();
}

// Writes past a file size limit fail (EFBIG) for every user, so the copy's write fails midway.
TEST_F(CopyTarget, FailedWriteKeepsTheTarget) {
  struct rlimit old;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  if (old.rlim_cur != RLIM_INFINITY && old.rlim_cur < 64 * 1024) GTEST_SKIP() << "limit too low";
  // By default this signal ends the process. Ignored, it lets the write fail with an error that
  // the copy can report.
  auto* previous = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit low = old;
  // Only the soft limit is lowered, so an ordinary user may raise it again afterwards. 64 KiB is
  // above the 10243 bytes of the target and far below the 614400 of the source.
  low.rlim_cur = 64 * 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &low), 0);
  const int result = CopyTo(target(), Entry(source()));
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, previous);
  // Checked only after the limit and the signal handler are restored, so a failure message is not
  // subject to them.
  EXPECT_EQ(result, MIRRANE_E_DRIVE_IO_ERROR);
  ExpectTargetKept();
}

// A small file system of its own (tmpfs), for a full disk and a read-only folder; root only.
class SmallFileSystem {
 public:
  SmallFileSystem(const std::filesystem::path& folder, const char* size) : folder_(folder) {
    std::filesystem::create_directories(folder_);
    const std::string options = std::string("size=") + size;
    // The mount is tried only as root. The folder exists in either case, and callers must ask
    // mounted() before relying on the size limit.
    mounted_ =
        ::geteuid() == 0 && ::mount("tmpfs", folder_.c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  ~SmallFileSystem() {
    // A lazy unmount detaches the folder even if something in it is still in use. The object lives
    // in the test body, so this happens before the fixture's directory is removed.
    if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  bool MakeReadOnly() {
    return ::mount(nullptr, folder_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
  }

 private:
  std::filesystem::path folder_;
  bool mounted_ = false;
};

TEST_F(CopyTarget, FullDiskKeepsTheTarget) {
  const auto folder = directory.Path("small");
  SmallFileSystem small(folder, "256k");
  if (!small.mounted()) GTEST_SKIP() << "cannot mount a small tmpfs here (needs root)";
  const auto full = folder / "keep.iso";
  WriteWholeFile(full, kept);
  // 600 KiB of data do not fit beside it.
  EXPECT_EQ(CopyTo(full, Entry(source())), MIRRANE_E_DRIVE_IO_ERROR);
  EXPECT_EQ(ReadWholeFile(full), kept);
  EXPECT_EQ(Names(folder), OnlyTarget());
}

TEST_F(CopyTarget, ReadOnlyFolderKeepsTheTarget) {
  const auto folder = directory.Path("locked");
  SmallFileSystem small(folder, "1m");
  const auto locked = folder / "keep.iso";
  // Root gets a read-only mount, since mode bits would not hold it back; other users get a folder
  // without write permission. The target is written first in both cases, while the folder still
  // accepts it.
  if (small.mounted()) {
    WriteWholeFile(locked, kept);
    ASSERT_TRUE(small.MakeReadOnly());
  } else if (::geteuid() != 0) {
    WriteWholeFile(locked, kept);
    ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);
  } else {
    GTEST_SKIP() << "root writes into any folder, and no read-only tmpfs can be mounted here";
  }
  EXPECT_EQ(CopyTo(locked, Entry(source())), MIRRANE_E_DRIVE_IO_ERROR);
  EXPECT_EQ(ReadWholeFile(locked), kept);
  EXPECT_EQ(Names(folder), OnlyTarget());
  // Removing a file needs write permission on its folder, so the mode is restored for the clean-up
  // of the temporary directory.
  if (!small.mounted()) ::chmod(folder.c_str(), 0755);
}

TEST_F(CopyTarget, SparseSourceGivesASparseCopy) {
  const auto sparse = sourceFolder() / "sparse.img";
  {
    std::vector<std::uint8_t> head = Pattern(8 * 512, 5);
    WriteWholeFile(sparse, head);
    // Growing the file from 4096 bytes to 64 MiB writes no data, so a hole follows the head. The
    // last 4096 bytes are then written, leaving data at both ends only.
    std::filesystem::resize_file(sparse, 64ull << 20);
    std::FILE* file = std::fopen(sparse.c_str(), "r+b");
    ASSERT_NE(file, nullptr);
    std::fseek(file, (64l << 20) - 4096, SEEK_SET);
    std::fwrite(head.data(), 1, 4096, file);
    std::fclose(file);
  }
  struct stat in;
  ASSERT_EQ(::stat(sparse.c_str(), &in), 0);
  // st_blocks counts units of 512 bytes. If the allocated bytes reach the file's size, there is no
  // hole to preserve.
  if (in.st_blocks * 512 >= in.st_size) GTEST_SKIP() << "this file system keeps no sparse files";
  const auto copy = outputFolder() / "sparse-copy.img";
  ASSERT_EQ(CopyTo(copy, Entry(sparse, MIRRANE_KIND_HARD_DISK)), MIRRANE_OK);
  struct stat out;
  ASSERT_EQ(::stat(copy.c_str(), &out), 0);
  EXPECT_EQ(out.st_size, in.st_size);
  // The data take 8 KiB; a little more for the file system's own blocks.
  EXPECT_LE(out.st_blocks, in.st_blocks + 64) << "allocated " << out.st_blocks * 512 << " bytes";
  // Holes read as zeros, so this compares the full 64 MiB and not just the data at the ends.
  EXPECT_EQ(ReadWholeFile(copy), ReadWholeFile(sparse));
}

// An image file copied into an image file: on one file system inside the kernel
// (copy_file_range), from tmpfs to another file system through memory (copy_file_range
// refuses with EXDEV). Both copies are exact: data, a hole, a region of written zeros, a last
// block cut short, and a block limit.
TEST_F(CopyTarget, ImageFileCopiesAreExactWithinAndAcrossFileSystems) {
  const std::filesystem::path elsewhere =
      std::filesystem::path("/dev/shm") / ("mirrane-copy-" + std::to_string(::getpid()));
  std::filesystem::create_directories(elsewhere);
  struct Case {
    int kind;
    std::uint32_t blockSize;
    int blockLimit;
  };
  const Case cases[] = {{MIRRANE_KIND_HARD_DISK, 512, 0},
                        {MIRRANE_KIND_CDROM, 2048, 0},
                        {MIRRANE_KIND_HARD_DISK, 512, 3000}};
  // 3 MiB of data, a 2 MiB hole, 1 MiB of written zeros, data, and 100 bytes of a last block.
  std::vector<std::uint8_t> bytes = Pattern(3 << 20, 31);
  bytes.resize(bytes.size() + (3 << 20), 0);
  const std::vector<std::uint8_t> tail = Pattern((1 << 20) + 100, 32);
  bytes.insert(bytes.end(), tail.begin(), tail.end());
  const auto image = sourceFolder() / "holes.img";
  WriteWholeFile(image, bytes);
  {
    // Punches the hole (the file system may keep it or not; the bytes are the same).
    std::FILE* file = std::fopen(image.c_str(), "r+b");
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(::fallocate(::fileno(file), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 3 << 20,
                          2 << 20) == 0 ||
                  errno == EOPNOTSUPP,
              true);
    std::fclose(file);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE("kind " + std::to_string(c.kind) + ", limit " + std::to_string(c.blockLimit));
    const auto within = outputFolder() / "within.img";
    const auto across = elsewhere / "across.img";
    ASSERT_EQ(CDExtractionWriteImageW(Entry(image, c.kind), within.wstring().c_str(), c.blockLimit),
              MIRRANE_OK);
    ASSERT_EQ(CDExtractionWriteImageW(Entry(image, c.kind), across.wstring().c_str(), c.blockLimit),
              MIRRANE_OK);
    const std::vector<std::uint8_t> got = ReadWholeFile(within);
    EXPECT_EQ(got, ReadWholeFile(across));
    // Whole blocks of the source, the last one filled up with zeros where it was cut short.
    ASSERT_EQ(got.size() % c.blockSize, 0u);
    std::vector<std::uint8_t> expected = bytes;
    expected.resize(got.size(), 0);
    if (c.blockLimit == 0) {
      EXPECT_GE(got.size(), bytes.size() / c.blockSize * c.blockSize);
    } else {
      // The limit names the last block but one that is copied.
      EXPECT_EQ(got.size(), std::size_t(c.blockLimit + 2) * c.blockSize);
    }
    EXPECT_TRUE(got == expected) << "the copy differs from the source";
  }
  std::filesystem::remove_all(elsewhere);
}

// ---- file names ----

struct NameCase {
  const wchar_t* wide;  // the name asked for
  const char* narrow;   // the bytes of the file written
};

TEST_F(CopyTarget, NamesAreWrittenByteForByte) {
  // A byte that is not UTF-8 appears in a wide name as the lone surrogate 0xDC00 plus the byte:
  // 0xDCFF stands for 0xFF, and 0xDC80 for 0x80.
  const NameCase cases[] = {
      {L"\xDCFF.img", "\xFF.img"},                  // a byte that is not UTF-8
      {L"a\xDC80\xDCC3z.img", "a\x80\xC3z.img"},    // a run of them
      {L"\U0001F600.img", "\xF0\x9F\x98\x80.img"},  // past the BMP
      {L"\xE9t\xE9.img", "\xC3\xA9t\xC3\xA9.img"},  // plain UTF-8
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.narrow);
    const std::string folder = outputFolder().string() + "/";
    const std::wstring wide = outputFolder().wstring() + L"/" + c.wide;
    ASSERT_EQ(CDExtractionWriteImageW(Entry(source()), wide.c_str(), -1), MIRRANE_OK);
    const std::string exact = folder + c.narrow;
    // The two calls leave different sizes, one block and then three, so the second size proves
    // that the narrow name reached the same file.
    EXPECT_EQ(ReadWholeFile(exact).size(), 2048u);
    // The narrow form names the same file, and an entry made from either name reads it.
    ASSERT_EQ(CDExtractionWriteImageA(Entry(source()), exact.c_str(), 1), MIRRANE_OK);
    EXPECT_EQ(ReadWholeFile(exact).size(), 3u * 2048);
    // Made directly and not through the fixture, so it has to be released by hand below.
    RedirectableObject* narrowEntry =
        CDExtractionCreateImageObjectA(exact.c_str(), MIRRANE_KIND_CDROM);
    ASSERT_NE(narrowEntry, nullptr);
    EXPECT_EQ(CDExtractionWriteImageA(narrowEntry, (folder + "again.img").c_str(), 0), MIRRANE_OK);
    CDExtractionReleaseRedirectableObject(narrowEntry);
    EXPECT_EQ(ReadWholeFile(folder + "again.img").size(), 3u * 2048);
    // The string overload is chosen here, so the wide name reaches the library without passing
    // through a path object.
    ASSERT_EQ(CopyTo(outputFolder() / "wide-again.img", Entry(wide)), MIRRANE_OK);
    EXPECT_EQ(ReadWholeFile(outputFolder() / "wide-again.img").size(), 3u * 2048);
    std::filesystem::remove(exact);
    std::filesystem::remove(folder + "again.img");
    std::filesystem::remove(outputFolder() / "wide-again.img");
    EXPECT_EQ(Names(outputFolder()), OnlyTarget());
  }
}

TEST_F(CopyTarget, NamesWithoutAnExactFormAreRefused) {
  // A lone surrogate that carries no byte, and a value past U+10FFFF.
  for (const wchar_t bad : {static_cast<wchar_t>(0xD800), static_cast<wchar_t>(0xDC7F),
                            static_cast<wchar_t>(0x110000)}) {
    SCOPED_TRACE(static_cast<unsigned>(bad));
    const std::wstring name = outputFolder().wstring() + L"/x" + bad + L".img";
    // The same name is refused both as a target and as a source. 0xDC7F is just below the first
    // surrogate that carries a byte, and 0x110000 just past the last code point.
    EXPECT_EQ(CDExtractionWriteImageW(Entry(source()), name.c_str(), 0),
              MIRRANE_E_INVALID_ARGUMENT);
    EXPECT_EQ(CDExtractionCreateImageObjectW(name.c_str(), MIRRANE_KIND_CDROM), nullptr);
    ExpectTargetKept();
  }
}
#endif  // __linux__

#ifdef _WIN32
TEST_F(CopyTarget, NameBeyondTheBmpIsWrittenExactly) {
  // wchar_t has 16 bits on Windows, so this character is a surrogate pair in the name, and both
  // halves must reach the file system.
  const std::wstring name = outputFolder().wstring() + L"\\\U0001F600.img";
  ASSERT_EQ(CDExtractionWriteImageW(Entry(source()), name.c_str(), -1), MIRRANE_OK);
  EXPECT_EQ(ReadWholeFile(std::filesystem::path(name)).size(), 2048u);
  std::filesystem::remove(std::filesystem::path(name));
  EXPECT_EQ(Names(outputFolder()), OnlyTarget());
}
#endif

}  // namespace
