// A temporary folder of a test's own.
#ifndef MIRRANE_TESTS_SUPPORT_TEMP_DIR_H_
#define MIRRANE_TESTS_SUPPORT_TEMP_DIR_H_

#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>

namespace mirrane::testing {

// A fresh folder under the system's temporary folder (TMPDIR), that only its owner may enter,
// removed with everything in it at destruction.
class TempDir {
 public:
  TempDir() {
    std::random_device random;
    const std::filesystem::path base = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::filesystem::path candidate =
          base / ("mirrane-test-" + std::to_string(random()) + "-" + std::to_string(random()));
      std::error_code failed;
      if (std::filesystem::create_directory(candidate, failed)) {
        std::filesystem::permissions(candidate, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::replace, failed);
        path_ = std::move(candidate);
        text_ = path_.string();
        return;
      }
    }
    throw std::runtime_error("cannot make a temporary folder under " + base.string());
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // The folder, and `name` in it, as text.
  const std::string& path() const { return text_; }
  std::string File(const std::string& name) const { return (path_ / name).string(); }
  // `name` in the folder as a path, and as the wide text of the Windows API.
  std::filesystem::path Path(const std::string& name) const { return path_ / name; }
  std::wstring WidePath(const std::string& name) const { return Path(name).wstring(); }

 private:
  std::filesystem::path path_;
  std::string text_;
};

}  // namespace mirrane::testing

#endif  // MIRRANE_TESTS_SUPPORT_TEMP_DIR_H_
