// Password hashes of the device's users: PBKDF2-HMAC-SHA256 with a random salt, written as
// "pbkdf2-sha256$ITERATIONS$SALT$HASH" (salt and hash in base64), and the users file of
// "name:hash" lines.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace mirrane::device {

constexpr int kDefaultIterations = 200000;

// A new hash of `password`; empty when the random source fails.
std::string HashPassword(std::string_view password, int iterations = kDefaultIterations);
// Whether `password` matches `hash`; false as well for a malformed hash.
bool VerifyPassword(std::string_view password, std::string_view hash);
// Whether `hash` has the form that HashPassword writes.
bool WellFormedHash(std::string_view hash);

struct UserEntry {
  std::string name;
  std::string hash;
};

class UserTable {
 public:
  // Reads "name:hash" lines; blank lines and lines starting with '#' are skipped. A file that
  // others may write, or in a folder where others may replace it, is refused; one that others
  // may read is taken with a warning (warning()).
  bool Load(const std::string& path, std::string* error);
  const std::string& warning() const { return warning_; }
  void Add(UserEntry entry) { users_.push_back(std::move(entry)); }
  bool empty() const { return users_.empty(); }
  size_t size() const { return users_.size(); }
  // Whether the login matches a user; an unknown name costs as much as a wrong password.
  bool Check(std::string_view name, std::string_view password) const;

 private:
  std::vector<UserEntry> users_;
  std::string warning_;
  std::string decoy_ = HashPassword("", kDefaultIterations);
};

// A warning when others than the owner may read the secrets in the file at `path` (`what` names
// it: "the users file"); empty when only its owner may, or on a system without file modes.
std::string ReadableByOthersWarning(const std::string& path, const std::string& what);

// Reads a secret: the first line of a file, without its line end.
bool ReadSecretFile(const std::string& path, std::string* secret, std::string* error);
// A string that held a secret is overwritten with base::Wipe (base/secret.h).

}  // namespace mirrane::device
