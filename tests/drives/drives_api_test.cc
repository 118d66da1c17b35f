// The exported drive functions of the shipped library.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "mirrane/mirrane.h"
#include "tests/drives/test_files.h"

namespace {

using mirrane::testing::TempDir;

// Checks the exported functions that list drives, wrap an image file as an entry and copy an
// entry's contents to a file. Entries come either from an enumeration, as an array ending in a
// null pointer, or singly from the image functions, and each source has its own release call after
// the last use. The copy tests write a known pattern into a temporary directory, copy it through
// an entry, then compare the bytes as well as the result code. Wide and narrow forms are run
// against the same files, so both must agree.
TEST(DrivesApi, EnumerationIsATerminatedArrayOfNamedEntries) {
  RedirectableObject** entries = CDExtractionEnumerateDrives();
  ASSERT_NE(entries, nullptr);
  std::vector<std::wstring> names;
  for (RedirectableObject** entry = entries; *entry != nullptr; ++entry) {
    const wchar_t* wide = CDExtractionGetRedirectableObjectNameW(*entry);
    const char* narrow = CDExtractionGetRedirectableObjectNameA(*entry);
    ASSERT_NE(wide, nullptr);
    ASSERT_NE(narrow, nullptr);
    EXPECT_GT(std::wcslen(wide), 0u);
    EXPECT_EQ(std::strlen(narrow), std::wcslen(wide));  // kernel names and letters are ASCII
    const int kind = CDExtractionGetRedirectableObjectType(*entry);
    EXPECT_GE(kind, MIRRANE_KIND_REMOVABLE);
    EXPECT_LE(kind, MIRRANE_KIND_HARD_DISK);
    // Compares with the names of earlier entries before adding its own, so an entry is not
    // measured against itself.
    for (const std::wstring& seen : names) EXPECT_NE(seen, wide);  // names are unique
    names.emplace_back(wide);
    std::printf("drive %s, kind %d\n", narrow, kind);
  }
#ifdef _WIN32
  // Every Windows system (and Wine) has at least its system drive.
  EXPECT_FALSE(names.empty());
#endif
  // A second enumeration is independent of the first.
  RedirectableObject** again = CDExtractionEnumerateDrives();
  ASSERT_NE(again, nullptr);
  std::size_t count = 0;
  while (again[count] != nullptr) ++count;
  EXPECT_EQ(count, names.size());
  if (count > 0) {
    // Both arrays are still unreleased here, so different pointers show that the second call built
    // its own entries instead of handing out the first ones again.
    EXPECT_NE(again[0], entries[0]);
  }
  // Each array goes back separately; releasing the first must leave the second fit for its own
  // release.
  CDExtractionReleaseDriveEnumeration(entries);
  CDExtractionReleaseDriveEnumeration(again);
}

// Null is an accepted argument throughout: queries answer with a neutral value, the release calls
// do nothing harmful, and creation gives no entry.
TEST(DrivesApi, NullEntries) {
  EXPECT_EQ(CDExtractionGetRedirectableObjectType(nullptr), MIRRANE_KIND_NONE);
  EXPECT_EQ(CDExtractionGetRedirectableObjectNameA(nullptr), nullptr);
  EXPECT_EQ(CDExtractionGetRedirectableObjectNameW(nullptr), nullptr);
  CDExtractionReleaseDriveEnumeration(nullptr);
  CDExtractionReleaseRedirectableObject(nullptr);
  EXPECT_EQ(CDExtractionCreateImageObjectW(nullptr, MIRRANE_KIND_CDROM), nullptr);
  EXPECT_EQ(CDExtractionCreateImageObjectA(nullptr, MIRRANE_KIND_CDROM), nullptr);
  // The name is usable here, so the null result comes from the kind: an image cannot be wrapped as
  // a partition or as no kind at all.
  EXPECT_EQ(CDExtractionCreateImageObjectW(L"a.iso", MIRRANE_KIND_PARTITION), nullptr);
  EXPECT_EQ(CDExtractionCreateImageObjectW(L"a.iso", MIRRANE_KIND_NONE), nullptr);
  EXPECT_EQ(CDExtractionWriteImageW(nullptr, L"x.img", 0), -2);
}

TEST(DrivesApi, ImageEntryIsCopiedByteForByte) {
  TempDir directory;
  const auto original = mirrane::testing::Pattern(1000 * 2048, 11);
  mirrane::testing::WriteWholeFile(directory.Path("source.iso"), original);
  RedirectableObject* entry =
      CDExtractionCreateImageObjectW(directory.WidePath("source.iso").c_str(), MIRRANE_KIND_CDROM);
  ASSERT_NE(entry, nullptr);
  EXPECT_STREQ(CDExtractionGetRedirectableObjectNameW(entry), L"source.iso");
  EXPECT_STREQ(CDExtractionGetRedirectableObjectNameA(entry), "source.iso");
  EXPECT_EQ(CDExtractionGetRedirectableObjectType(entry), MIRRANE_KIND_CDROM);

  struct Case {
    int limit;
    std::size_t blocks;
  };
  for (const Case c : {Case{0, 1000}, Case{100, 102}, Case{-1, 1}}) {
    const std::wstring out = directory.WidePath("copy.iso");
    ASSERT_EQ(CDExtractionWriteImageW(entry, out.c_str(), c.limit), 0) << c.limit;
    const auto copy = mirrane::testing::ReadWholeFile(directory.Path("copy.iso"));
    ASSERT_EQ(copy.size(), c.blocks * 2048) << c.limit;
    EXPECT_TRUE(std::equal(copy.begin(), copy.end(), original.begin())) << c.limit;
  }
  // The narrow form names the same file.
  const std::string narrowOut = directory.Path("narrow.iso").string();
  ASSERT_EQ(CDExtractionWriteImageA(entry, narrowOut.c_str(), 0), 0);
  EXPECT_EQ(mirrane::testing::ReadWholeFile(directory.Path("narrow.iso")), original);
  // A file that cannot be created is a failure.
  const std::wstring nowhere = directory.WidePath("missing") + L"/dir/x.iso";
  EXPECT_EQ(CDExtractionWriteImageW(entry, nowhere.c_str(), 0), MIRRANE_E_DRIVE_IO_ERROR);
  CDExtractionReleaseRedirectableObject(entry);

  // An image that cannot be opened leaves no image behind.
  RedirectableObject* gone =
      CDExtractionCreateImageObjectW(directory.WidePath("gone.iso").c_str(), MIRRANE_KIND_CDROM);
  ASSERT_NE(gone, nullptr);
  EXPECT_EQ(CDExtractionWriteImageW(gone, directory.WidePath("gone-copy.iso").c_str(), 0),
            MIRRANE_E_CANNOT_OPEN_DRIVE);
  EXPECT_FALSE(std::filesystem::exists(directory.Path("gone-copy.iso")));
  CDExtractionReleaseRedirectableObject(gone);
}

// The copy tells its progress after each piece and stops when the callback asks: a cancelled
// copy leaves the target as it was.
struct ProgressLog {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
  std::size_t cancelAfter = 0;  // 0: never
};

// The call is logged before the count is compared, so cancelAfter includes the current call: with
// 1 the very first call returns 1, which asks the copy to stop. Returning 0 lets it go on.
int MIRRANE_CALL LogProgress(void* user, uint64_t copied, uint64_t total) {
  auto* log = static_cast<ProgressLog*>(user);
  log->calls.emplace_back(copied, total);
  return log->cancelAfter != 0 && log->calls.size() >= log->cancelAfter ? 1 : 0;
}

TEST(DrivesApi, ImageCopyTellsItsProgressAndCanBeCancelled) {
  TempDir directory;
  constexpr std::uint64_t kSize = 3000 * 2048;  // about three pieces of 1 MiB
  const auto original = mirrane::testing::Pattern(kSize, 5);
  mirrane::testing::WriteWholeFile(directory.Path("source.iso"), original);
  RedirectableObject* entry =
      CDExtractionCreateImageObjectW(directory.WidePath("source.iso").c_str(), MIRRANE_KIND_CDROM);
  ASSERT_NE(entry, nullptr);

  ProgressLog log;
  const std::wstring out = directory.WidePath("copy.iso");
  ASSERT_EQ(CDExtractionWriteImageWithProgressW(entry, out.c_str(), 0, LogProgress, &log),
            MIRRANE_OK);
  ASSERT_GE(log.calls.size(), 3u);
  for (std::size_t i = 0; i < log.calls.size(); ++i) {
    EXPECT_EQ(log.calls[i].second, kSize) << i;
    if (i > 0) {
      EXPECT_GT(log.calls[i].first, log.calls[i - 1].first) << i;
    }
  }
  EXPECT_EQ(log.calls.back().first, kSize);
  EXPECT_EQ(mirrane::testing::ReadWholeFile(directory.Path("copy.iso")), original);

  // Cancelled after the first piece: the earlier copy stays whole, and nothing else is left.
  ProgressLog cancel;
  cancel.cancelAfter = 1;
  const std::string narrowOut = directory.Path("copy.iso").string();
  EXPECT_EQ(CDExtractionWriteImageWithProgressA(entry, narrowOut.c_str(), 0, LogProgress, &cancel),
            MIRRANE_E_COPY_CANCELLED);
  EXPECT_EQ(cancel.calls.size(), 1u);
  EXPECT_EQ(mirrane::testing::ReadWholeFile(directory.Path("copy.iso")), original);
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& file : std::filesystem::directory_iterator(directory.Path("")))
    ++files;
  EXPECT_EQ(files, 2u);  // the source and the copy
  // Without a callback the progress form is the plain copy.
  EXPECT_EQ(CDExtractionWriteImageWithProgressW(entry, out.c_str(), 0, nullptr, nullptr),
            MIRRANE_OK);
  CDExtractionReleaseRedirectableObject(entry);

  ASSERT_EQ(CDExtractionInitLibrary(0, 0), MIRRANE_OK);
  EXPECT_STREQ(CDExtractionGetErrorStringA(MIRRANE_E_COPY_CANCELLED), "Image copy cancelled");
  CDExtractionCleanupLibrary();
}

// Copying an image entry onto its own file would empty the file before reading it: refused,
// however the target names the file, and the file is left as it was.
TEST(DrivesApi, CopyOntoTheEntrysOwnFileIsRefused) {
  TempDir directory;
  const auto original = mirrane::testing::Pattern(64 * 2048, 13);
  const auto source = directory.Path("image.iso");
  mirrane::testing::WriteWholeFile(source, original);
  std::filesystem::create_directories(directory.Path("sub"));
  std::vector<std::filesystem::path> targets = {source, directory.Path("sub") / ".." / "image.iso",
                                                directory.Path(".") / "image.iso"};
  std::error_code linkError;
  std::filesystem::create_hard_link(source, directory.Path("link.iso"), linkError);
  if (!linkError) {
    targets.push_back(directory.Path("link.iso"));
  } else {
    std::printf("no hard links here (%s): that case is left out\n", linkError.message().c_str());
  }

  for (const int kind : {MIRRANE_KIND_CDROM, MIRRANE_KIND_REMOVABLE, MIRRANE_KIND_HARD_DISK}) {
    RedirectableObject* entry = CDExtractionCreateImageObjectW(source.wstring().c_str(), kind);
    ASSERT_NE(entry, nullptr);
    for (const auto& target : targets) {
      SCOPED_TRACE(target.string() + " as kind " + std::to_string(kind));
      EXPECT_EQ(CDExtractionWriteImageW(entry, target.wstring().c_str(), 0), -2003);
      EXPECT_EQ(CDExtractionWriteImageA(entry, target.string().c_str(), 0), -2003);
      EXPECT_EQ(mirrane::testing::ReadWholeFile(source), original);
    }
    // Another file is copied as before.
    ASSERT_EQ(CDExtractionWriteImageW(entry, directory.WidePath("copy.img").c_str(), 0), 0);
    EXPECT_EQ(mirrane::testing::ReadWholeFile(directory.Path("copy.img")), original);
    CDExtractionReleaseRedirectableObject(entry);
  }
}

TEST(DrivesApi, NarrowImageEntry) {
  TempDir directory;
  mirrane::testing::WriteWholeFile(directory.Path("disk.img"),
                                   mirrane::testing::Pattern(64 * 512, 12));
  const std::string path = directory.Path("disk.img").string();
  RedirectableObject* entry = CDExtractionCreateImageObjectA(path.c_str(), MIRRANE_KIND_HARD_DISK);
  ASSERT_NE(entry, nullptr);
  EXPECT_STREQ(CDExtractionGetRedirectableObjectNameA(entry), "disk.img");
  EXPECT_EQ(CDExtractionGetRedirectableObjectType(entry), MIRRANE_KIND_HARD_DISK);
  ASSERT_EQ(CDExtractionWriteImageW(entry, directory.WidePath("copy.img").c_str(), 0), 0);
  EXPECT_EQ(mirrane::testing::ReadWholeFile(directory.Path("copy.img")),
            mirrane::testing::ReadWholeFile(directory.Path("disk.img")));
  CDExtractionReleaseRedirectableObject(entry);
}

TEST(DrivesApi, LetterFormWithoutADrive) {
  TempDir directory;
  const std::wstring out = directory.WidePath("letter.iso");
  // Letter 0 names no drive (on POSIX there are no letters at all).
  EXPECT_EQ(CDExtractionWriteISOImageW(0, out.c_str(), 0), -2004);
  EXPECT_EQ(CDExtractionWriteISOImageA('\0', directory.Path("letter.iso").string().c_str(), 0),
            -2004);
#ifdef _WIN32
  // A copy that fails leaves no image behind.
  EXPECT_FALSE(std::filesystem::exists(directory.Path("letter.iso")));
  const std::wstring nowhere = directory.WidePath("missing") + L"\\dir\\x.iso";
  EXPECT_EQ(CDExtractionWriteISOImageW(L'C', nowhere.c_str(), 0), -2003);
#else
  EXPECT_EQ(CDExtractionWriteISOImageW(L'C', out.c_str(), 0), -2004);
#endif
}

}  // namespace
