#include "entry.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>
#include <vector>

#include "advice.h"
#include "exit_status.h"
#include "image_facts.h"
#include "report.h"
#include "system_text.h"

namespace mirrane::share {
namespace {

bool SameName(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Why no drive is named `name`: an image file given where a drive goes, or the drives there are.
std::string NoSuchDrive(const std::string& given, const std::string& name,
                        const std::vector<std::string>& names) {
  std::string error = "no drive named \"" + name + "\"";
  std::error_code failed;
  if (std::filesystem::is_regular_file(PathOf(given), failed)) {
    return error + "; " + given + " is a file: give an image file with --image " + given;
  }
  if (names.empty()) return error + "; no drive can be shared here (try --image FILE)";
  error += "; drives: ";
  for (size_t i = 0; i < names.size(); ++i) error += (i ? ", " : "") + names[i];
  return error;
}

}  // namespace

uint64_t BlockSizeOf(int kind) {
  return kind == MIRRANE_KIND_CDROM ? 2048 : 512;
}

Entry::~Entry() {
  if (image_ != nullptr) CDExtractionReleaseRedirectableObject(image_);
  if (list_ != nullptr) CDExtractionReleaseDriveEnumeration(list_);
}

bool Entry::OpenImage(const std::string& path, int kind, std::string* error,
                      const std::string& format) {
  if (!(*error = ImageProblem(path, BlockSizeOf(kind))).empty()) return false;
  image_ = CreateImageWithFormat(path, kind, format);
  if (image_ == nullptr) {
    // The file may have changed since it was looked at; otherwise the library refused it.
    *error = ImageProblem(path);
    if (error->empty()) *error = "the library does not accept the image " + path;
  }
  entry_ = image_;
  name_ = DisplayName(path);  // a URL's password is never shown
  return entry_ != nullptr;
}

bool Entry::FindDrive(const std::string& given, std::string* error) {
  std::string name = given;
  if (name.rfind("/dev/", 0) == 0) name = name.substr(5);
  list_ = CDExtractionEnumerateDrives();
  std::vector<std::string> names;
  for (RedirectableObject** at = list_; at != nullptr && *at != nullptr; ++at) {
    std::string text = EntryName(*at);
    names.push_back(text);
    if (SameName(text, name)) entry_ = *at;
  }
  if (entry_ == nullptr) {
    *error = NoSuchDrive(given, name, names);
    return false;
  }
  name_ = name;
  drive_ = true;
  return true;
}

bool OpenEntry(const Options& options, Entry* entry, int* status) {
  // The discs that come later are there before sharing starts.
  for (size_t i = 1; i < options.images.size(); ++i) {
    const std::string problem = ImageProblem(options.images[i], BlockSizeOf(options.imageKind));
    if (!problem.empty()) {
      *status = Problem(problem, exit_status::kLocalDrive);
      return false;
    }
  }
  std::string error;
  bool found = options.image.empty()
                   ? entry->FindDrive(options.drive, &error)
                   : entry->OpenImage(options.image, options.imageKind, &error, options.format);
  if (!found) *status = Problem(error, exit_status::kLocalDrive);
  return found;
}

bool LearnImage(const Entry& entry, bool write, MirraneImageFacts* facts, int* status) {
  const int result = CDExtractionGetImageFacts(entry.get(), write ? 1 : 0, facts);
  if (result == 0) return true;
  *status = Problem(ImageFactsProblem(entry.name(), *facts, result), exit_status::kLocalDrive);
  return false;
}

}  // namespace mirrane::share
