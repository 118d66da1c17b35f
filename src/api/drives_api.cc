// Exported functions: the drive enumeration, image entries and the image copy.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "api/context.h"
#include "api/guard.h"
#include "base/result_code.h"
#include "drives/drive_enumeration.h"
#include "drives/image_copy.h"
#include "drives/opened_drive.h"
#include "mirrane/mirrane.h"
#include "platform/block_device.h"
#include "platform/block_device_image.h"
#include "platform/code_page.h"
#include "platform/image_format.h"

namespace {

using mirrane::ResultCode;
namespace code = mirrane::code;

// Lets a unique_ptr end a context through the exported cleanup, which releases the drive before
// the memory goes; a plain delete would skip that Release call.
struct ContextCleanup {
  void operator()(ExtractionContext* context) const { CDExtractionCleanup(context); }
};

namespace platform = mirrane::platform;

// Every image creation function ends here, so the checks on path and kind live in one place. The
// caller owns the entry; a refused argument and exhausted memory both give null.
RedirectableObject* NewImageEntry(const wchar_t* path, int kind,
                                  platform::ImageFormat format = platform::ImageFormat::kAuto) {
  if (path == nullptr || *path == L'\0' || !mirrane::IsExactFileName(path)) return nullptr;
  // Only these three kinds can be served from an image; any other number from the host is refused
  // here, before an entry carries it further.
  if (kind != mirrane::kKindCdRom && kind != mirrane::kKindRemovable &&
      kind != mirrane::kKindHardDisk) {
    return nullptr;
  }
  return new (std::nothrow) mirrane::RedirectableImage(path, kind, format);
}

// A format's name, or null (auto) for the default; false for an unknown name.
bool FormatOf(const char* name, platform::ImageFormat* format) {
  *format = platform::ImageFormat::kAuto;
  // A null name succeeds without being parsed, leaving the kAuto set above; only a name that
  // ParseImageFormat rejects gives false.
  return name == nullptr || platform::ParseImageFormat(name, format);
}

// Fills a fixed text field of a result struct. The array's size is deduced from the argument, so
// the field itself must be passed, not a pointer to it. Longer text is cut: with N = 16, a text of
// 20 bytes keeps its first 15 and the terminator takes the last place.
template <std::size_t N>
void CopyText(char (&out)[N], const std::string& text) {
  const std::size_t length = std::min(text.size(), N - 1);
  std::memcpy(out, text.data(), length);
  out[length] = '\0';
}

// Translates the platform's problem into the number the host sees. There is no default case:
// kCannotOpen, and a value that has no case here, leave the switch and report
// MIRRANE_IMAGE_CANNOT_OPEN.
int MirraneProblem(platform::ImageProblem problem) {
  switch (problem) {
    case platform::ImageProblem::kNone:
      return MIRRANE_IMAGE_OK;
    case platform::ImageProblem::kNoAnswer:
      return MIRRANE_IMAGE_NO_ANSWER;
    case platform::ImageProblem::kNoRangeRequests:
      return MIRRANE_IMAGE_NO_RANGE_REQUESTS;
    case platform::ImageProblem::kNotFound:
      return MIRRANE_IMAGE_NOT_FOUND;
    case platform::ImageProblem::kHelperMissing:
      return MIRRANE_IMAGE_HELPER_MISSING;
    case platform::ImageProblem::kExportMissing:
      return MIRRANE_IMAGE_EXPORT_MISSING;
    case platform::ImageProblem::kFormatNotHere:
      return MIRRANE_IMAGE_FORMAT_NOT_HERE;
    case platform::ImageProblem::kCannotOpen:
      break;
  }
  return MIRRANE_IMAGE_CANNOT_OPEN;
}

// Why a file could not be opened for writing, in a few words.
std::string WhyReadOnly(std::uint32_t error, const std::string& detail) {
  // The opener's own explanation wins over the two general phrases, which are chosen by the error
  // code alone.
  if (!detail.empty()) return detail;
  if (error == platform::kErrorAccessDenied) return "permission denied";
  return "the file or its file system is read-only";
}

// Opens the image briefly to learn what serving it would meet, and closes it again on return. A
// refused write access is not a failure: the image is opened a second time for reading, and the
// result then says it is not writable and why.
ResultCode ImageFacts(const mirrane::RedirectableImage& image, bool forWriting,
                      MirraneImageFacts* out) {
  *out = MirraneImageFacts{};
  // CD-ROM images count in blocks of 2048 bytes and the disk kinds in blocks of 512; the padding
  // below depends on this size.
  const std::uint32_t blockSize = image.kind() == mirrane::kKindCdRom ? 2048 : 512;
  out->blockSize = blockSize;
  platform::ImageOpening opening;
  opening.format = image.format();
  // A CD-ROM is never written.
  opening.writable = forWriting && image.kind() != mirrane::kKindCdRom;
  platform::ImageFacts facts;
  std::uint32_t error = 0;
  std::unique_ptr<platform::PositionedFile> file =
      platform::PositionedFile::OpenImage(image.devicePath(), opening, &facts, &error);
  std::string readOnlyReason;
  // Only these two errors lead to a second try, because they concern writing; after any other
  // error the first attempt's facts are the ones reported.
  if (!file && opening.writable &&
      (error == platform::kErrorAccessDenied || error == platform::kErrorWriteProtect)) {
    // The reason has to be taken before the facts are cleared for the second opening, since the
    // detail text is part of them.
    readOnlyReason = WhyReadOnly(error, facts.detail);
    opening.writable = false;
    // Fresh facts keep the format, helper and problem of the refused attempt from mixing with
    // those of the second one.
    facts = platform::ImageFacts{};
    file = platform::PositionedFile::OpenImage(image.devicePath(), opening, &facts, &error);
  }
  // Format, probing and helper are filled in before the check for failure, so the host gets them
  // for an image that did not open as well.
  CopyText(out->format, platform::ImageFormatName(facts.format));
  out->probed = facts.probed ? 1 : 0;
  CopyText(out->helper, facts.helper);
  if (!file) {
    // A failed opening may carry no image problem, only a system error. MirraneProblem would turn
    // that kNone into MIRRANE_IMAGE_OK, so it is reported as a problem of the file instead.
    out->problem = facts.problem == platform::ImageProblem::kNone ? MIRRANE_IMAGE_FILE_PROBLEM
                                                                  : MirraneProblem(facts.problem);
    CopyText(out->detail, facts.detail);
    return facts.problem == platform::ImageProblem::kFormatNotHere ? code::kDriveTypeNotSupported
                                                                   : code::kCannotOpenDrive;
  }
  std::uint64_t size = 0;
  if (!file->Size(&size)) return code::kCannotOpenDrive;
  out->virtualSize = size;
  // Bytes missing to fill the last block. With 512-byte blocks, a size of 1000 leaves 488, so 24
  // are missing; a size of 1024 leaves 0, and the outer remainder turns the resulting 512 into 0.
  out->paddingBytes = (blockSize - size % blockSize) % blockSize;
  out->writable = opening.writable ? 1 : 0;
  // Stays empty unless writing was asked for and refused, so a text here explains why writable is
  // 0.
  CopyText(out->detail, readOnlyReason);
  return code::kOk;
}

// Opens the drive of `entry` in a context of its own and copies it into `file`, which then
// takes the place of its target. After a failure `file` is left to be discarded, so the target
// stays as it was.
ResultCode CopyEntry(const RedirectableObject& entry, mirrane::platform::PositionedFile& file,
                     int blockLimit, bool manyBlocksPerRead,
                     const mirrane::CopyProgress& progress = nullptr) {
  // This context never connects and runs no worker; it only owns the drive for the length of the
  // copy. Its deleter releases the drive on every return path.
  std::unique_ptr<ExtractionContext, ContextCleanup> context(CDExtractionInit());
  if (!context) return code::kDriveIoError;
  context->AdoptDrive(entry.CreateRedirectedObject());
  // This result stands when the entry yields no drive object; once there is one, opening or
  // copying it replaces the value.
  ResultCode result = code::kDriveTypeNotSupported;
  if (context->drive) {
    result = context->drive->Open();
    if (result == code::kOk) {
      // The ISO functions pass false and read one block at a time; the image functions let
      // BlocksPerCopyRead pick a number that fits the drive's block size.
      const std::uint32_t blocksPerRead =
          manyBlocksPerRead ? mirrane::BlocksPerCopyRead(context->drive->blockSize()) : 1;
      // An image file is copied file to file where the system can.
      std::unique_ptr<mirrane::platform::PositionedFile> source;
      // The file is opened a second time, beside the drive's own access to it, and only when the
      // drive serves the raw file unchanged. In the other cases source stays null and the copy is
      // given no file.
      if (manyBlocksPerRead && mirrane::ServesRawImageFile(*context->drive)) {
        source = mirrane::platform::PositionedFile::Open(entry.devicePath(), false, nullptr);
      }
      result = mirrane::CopyDriveToImage(*context->drive, file, blockLimit, blocksPerRead, progress,
                                         source.get());
    }
  }
  // Commit runs only after a complete copy, and its own failure turns the success into an I/O
  // error, so code::kOk means the target has been replaced.
  if (result == code::kOk && !file.Commit()) result = code::kDriveIoError;
  return result;
}

// The new file that the copy writes, beside `fileName`: the named file itself is replaced only
// by a copy that succeeded.
std::unique_ptr<mirrane::platform::PositionedFile> CreateImageFile(const wchar_t* fileName) {
  if (fileName == nullptr || *fileName == L'\0') return nullptr;
  return mirrane::platform::PositionedFile::CreateBeside(fileName, nullptr);
}

}  // namespace

extern "C" {

// The host receives an array ended by a null pointer and gives it back with
// CDExtractionReleaseDriveEnumeration. No drives means an array holding just the terminator, which
// differs from the null returned when the array cannot be allocated.
RedirectableObject** MIRRANE_CALL CDExtractionEnumerateDrives(void) {
  return mirrane::Guarded<RedirectableObject**>(nullptr, [] {
    // An enumeration that fails lists no drives.
    std::vector<std::unique_ptr<RedirectableObject>> entries =
        mirrane::Guarded(std::vector<std::unique_ptr<RedirectableObject>>{},
                         [] { return mirrane::EnumerateDrives(); });
    // The array comes from calloc because the release function hands it to free. One more slot
    // than entries holds the terminator: 3 drives take 4 pointers.
    auto** array = static_cast<RedirectableObject**>(
        std::calloc(entries.size() + 1, sizeof(RedirectableObject*)));
    if (array == nullptr) return array;
    // Ownership leaves the vector only once the array exists; if the allocation failed, the vector
    // still destroys the entries.
    for (std::size_t i = 0; i < entries.size(); ++i) array[i] = entries[i].release();
    array[entries.size()] = nullptr;
    return array;
  });
}

// Deletes the entries as well as the array, so an entry taken from it must not be used or released
// separately afterwards. The walk stops at the first null, so the array has to come back as it was
// handed out.
void MIRRANE_CALL CDExtractionReleaseDriveEnumeration(RedirectableObject** entries) {
  if (entries == nullptr) return;
  mirrane::Guarded([entries] {
    for (RedirectableObject** entry = entries; *entry != nullptr; ++entry) delete *entry;
    std::free(entries);
  });
}

// The pointer is handed on as the entry returns it; no copy is made here for the host to free.
const char* MIRRANE_CALL CDExtractionGetRedirectableObjectNameA(RedirectableObject* entry) {
  return mirrane::Guarded<const char*>(
      nullptr, [entry] { return entry == nullptr ? nullptr : entry->narrowName(); });
}

const wchar_t* MIRRANE_CALL CDExtractionGetRedirectableObjectNameW(RedirectableObject* entry) {
  return mirrane::Guarded<const wchar_t*>(
      nullptr, [entry] { return entry == nullptr ? nullptr : entry->wideName(); });
}

// A null entry answers MIRRANE_KIND_NONE, the same value the guard falls back to.
int MIRRANE_CALL CDExtractionGetRedirectableObjectType(RedirectableObject* entry) {
  return mirrane::Guarded<int>(MIRRANE_KIND_NONE, [entry] {
    return entry == nullptr ? static_cast<int>(MIRRANE_KIND_NONE) : entry->kind();
  });
}

RedirectableObject* MIRRANE_CALL CDExtractionCreateImageObjectW(const wchar_t* path, int kind) {
  return mirrane::Guarded<RedirectableObject*>(nullptr, [&] { return NewImageEntry(path, kind); });
}

RedirectableObject* MIRRANE_CALL CDExtractionCreateImageObjectWithFormatW(const wchar_t* path,
                                                                          int kind,
                                                                          const char* format) {
  return mirrane::Guarded<RedirectableObject*>(nullptr, [&]() -> RedirectableObject* {
    platform::ImageFormat chosen;
    // An unknown format name refuses the entry instead of falling back to automatic detection,
    // which only a null name selects.
    if (!FormatOf(format, &chosen)) return nullptr;
    return NewImageEntry(path, kind, chosen);
  });
}

RedirectableObject* MIRRANE_CALL CDExtractionCreateImageObjectWithFormatA(const char* path,
                                                                          int kind,
                                                                          const char* format) {
  if (path == nullptr) return nullptr;
  return mirrane::Guarded<RedirectableObject*>(nullptr, [&]() -> RedirectableObject* {
    platform::ImageFormat chosen;
    std::wstring wide;
    // Both conversions must succeed before an entry is made; a path that cannot be converted
    // exactly is refused, so no differently named file is opened.
    if (!FormatOf(format, &chosen) || !mirrane::NarrowFileNameToWide(path, &wide)) return nullptr;
    return NewImageEntry(wide.c_str(), kind, chosen);
  });
}

int MIRRANE_CALL CDExtractionGetImageFacts(RedirectableObject* entry, int forWriting,
                                           MirraneImageFacts* facts) {
  return mirrane::Guarded<int>(code::kCannotOpenDrive, [&]() -> int {
    // The cast gives null for a null entry and for one that is not an image, such as a physical
    // drive, so one check refuses both.
    const auto* image = dynamic_cast<const mirrane::RedirectableImage*>(entry);
    if (image == nullptr || facts == nullptr) return code::kInvalidArgument;
    // Only the lowest byte of forWriting counts, as with the other flags of this interface: 0x100
    // means no, 1 means yes.
    return ImageFacts(*image, (forWriting & 0xFF) != 0, facts);
  });
}

RedirectableObject* MIRRANE_CALL CDExtractionCreateImageObjectA(const char* path, int kind) {
  if (path == nullptr) return nullptr;
  return mirrane::Guarded<RedirectableObject*>(nullptr, [&] {
    std::wstring wide;
    if (!mirrane::NarrowFileNameToWide(path, &wide))
      return static_cast<RedirectableObject*>(nullptr);
    return NewImageEntry(wide.c_str(), kind);
  });
}

// Meant for single entries, such as those the image creation functions return; entries still in an
// enumeration's array are deleted with it. Null does nothing.
void MIRRANE_CALL CDExtractionReleaseRedirectableObject(RedirectableObject* entry) {
  mirrane::Guarded([entry] { delete entry; });
}

int MIRRANE_CALL CDExtractionWriteISOImageW(int letter, const wchar_t* fileName, int blockLimit) {
  if (!mirrane::platform::HasDriveLetters()) return code::kDriveTypeNotSupported;
  // A null name passes this check and fails later in CreateImageFile, so it gives
  // code::kDriveIoError, whereas an inexact name gives code::kInvalidArgument.
  if (fileName != nullptr && !mirrane::IsExactFileName(fileName)) return code::kInvalidArgument;
  return mirrane::Guarded<int>(code::kDriveIoError, [&] {
    // The image file comes first: a copy that cannot write its image reads nothing.
    std::unique_ptr<mirrane::platform::PositionedFile> file = CreateImageFile(fileName);
    if (!file) return code::kDriveIoError;
    // Keeps the low 16 bits, one UTF-16 unit: 0x10044 becomes 0x0044, the letter D.
    const auto unit = static_cast<wchar_t>(static_cast<std::uint32_t>(letter) & 0xFFFFu);
    std::unique_ptr<RedirectableObject> entry = mirrane::CreateRedirectableForLetter(unit, false);
    if (!entry) return code::kDriveTypeNotSupported;
    return CopyEntry(*entry, *file, blockLimit, false);
  });
}

int MIRRANE_CALL CDExtractionWriteISOImageA(char letter, const char* fileName, int blockLimit) {
  if (!mirrane::platform::HasDriveLetters()) return code::kDriveTypeNotSupported;
  return mirrane::Guarded<int>(code::kDriveIoError, [&] {
    std::wstring wideName;
    if (!mirrane::NarrowFileNameToWide(fileName, &wideName)) return code::kInvalidArgument;
    // The letter is converted as a string of one character so that it passes through the same code
    // page as other narrow text. Going through uint16_t keeps the unit from turning negative, and
    // a failed conversion gives 0.
    const char letterText[2] = {letter, '\0'};
    std::unique_ptr<wchar_t[]> wideLetter = mirrane::NarrowToWide(letterText);
    const int unit = wideLetter ? static_cast<int>(static_cast<std::uint16_t>(wideLetter[0])) : 0;
    return CDExtractionWriteISOImageW(unit, wideName.c_str(), blockLimit);
  });
}

int MIRRANE_CALL CDExtractionWriteImageW(RedirectableObject* entry, const wchar_t* fileName,
                                         int blockLimit) {
  return CDExtractionWriteImageWithProgressW(entry, fileName, blockLimit, nullptr, nullptr);
}

int MIRRANE_CALL CDExtractionWriteImageA(RedirectableObject* entry, const char* fileName,
                                         int blockLimit) {
  return CDExtractionWriteImageWithProgressA(entry, fileName, blockLimit, nullptr, nullptr);
}

// The other image writing functions all arrive here. The checks on entry and name come first, then
// the comparison with the source, and only then is the new file created.
int MIRRANE_CALL CDExtractionWriteImageWithProgressW(RedirectableObject* entry,
                                                     const wchar_t* fileName, int blockLimit,
                                                     MirraneCopyProgress progress, void* user) {
  if (entry == nullptr || fileName == nullptr || *fileName == L'\0' ||
      !mirrane::IsExactFileName(fileName)) {
    return code::kInvalidArgument;
  }
  return mirrane::Guarded<int>(code::kDriveIoError, [&] {
    // An image entry is never copied onto its own file, however the name spells it.
    if (mirrane::platform::IsSameFile(entry->devicePath(), fileName)) return code::kDriveIoError;
    std::unique_ptr<mirrane::platform::PositionedFile> file = CreateImageFile(fileName);
    if (!file) return code::kDriveIoError;
    // Without a callback from the host this stays an empty function, the same as CopyEntry's
    // default.
    mirrane::CopyProgress told;
    if (progress != nullptr) {
      told = [progress, user](std::uint64_t copied, std::uint64_t total) {
        // The host's answer is inverted: its 0 becomes true and any other value false.
        return progress(user, copied, total) == 0;
      };
    }
    return CopyEntry(*entry, *file, blockLimit, true, told);
  });
}

int MIRRANE_CALL CDExtractionWriteImageWithProgressA(RedirectableObject* entry,
                                                     const char* fileName, int blockLimit,
                                                     MirraneCopyProgress progress, void* user) {
  if (entry == nullptr || fileName == nullptr) return code::kInvalidArgument;
  return mirrane::Guarded<int>(code::kDriveIoError, [&] {
    std::wstring wideName;
    // Only the conversion is done here; an empty name is left for the wide function to refuse.
    if (!mirrane::NarrowFileNameToWide(fileName, &wideName)) return code::kInvalidArgument;
    return CDExtractionWriteImageWithProgressW(entry, wideName.c_str(), blockLimit, progress, user);
  });
}

}  // extern "C"
