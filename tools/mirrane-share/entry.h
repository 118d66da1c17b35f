// What a command shares or copies: an enumerated drive (with the enumeration that owns it) or an
// image file or URL, as an entry of the library; and the library itself, started for the life of
// the command.
//
// Thread rules: made, opened and released on the main thread. A share's link threads use the
// entry's object (get()) and its read-only accessors while the entry lives.
#pragma once

#include <cstdint>
#include <string>

#include "mirrane/mirrane.h"
#include "options.h"

namespace mirrane::share {

// The library, started for the life of the command.
class Library {
 public:
  Library() : result_(CDExtractionInitLibrary(1, 1)) {}
  ~Library() {
    if (result_ >= 0) CDExtractionCleanupLibrary();
  }
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;
  int result() const { return result_; }

 private:
  int result_;
};

// The block size of an image served as `kind`.
uint64_t BlockSizeOf(int kind);

class Entry {
 public:
  Entry() = default;
  ~Entry();
  Entry(const Entry&) = delete;
  Entry& operator=(const Entry&) = delete;

  // The image at `path` (a file, or a URL on POSIX systems) served as `kind`, read as `format`;
  // false with the reason in `error`.
  bool OpenImage(const std::string& path, int kind, std::string* error,
                 const std::string& format = "auto");
  // The enumerated drive named `given` ("sdb", "/dev/sdb", a letter on Windows; any case);
  // false with the reason and the drives there are in `error`.
  bool FindDrive(const std::string& given, std::string* error);

  RedirectableObject* get() const { return entry_; }
  // The drive's name, or the image's as it may be shown (a URL without its password).
  const std::string& name() const { return name_; }
  bool isDrive() const { return drive_; }
  int kind() const { return CDExtractionGetRedirectableObjectType(entry_); }

 private:
  RedirectableObject** list_ = nullptr;
  RedirectableObject* image_ = nullptr;
  RedirectableObject* entry_ = nullptr;
  std::string name_;
  bool drive_ = false;
};

// Opens the drive or the first image of `options`, after checking the discs that come later;
// false with the problem told and the exit status in `*status`.
bool OpenEntry(const Options& options, Entry* entry, int* status);

// What an image is, as a share would serve it (for writing when `write`); false with the problem
// told and the exit status in `*status`.
bool LearnImage(const Entry& entry, bool write, MirraneImageFacts* facts, int* status);

}  // namespace mirrane::share
