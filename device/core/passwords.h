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
  // Reads "name:hash" lines; blank lines and lines starting with '#' are skipped.
  bool Load(const std::string& path, std::string* error);
  void Add(UserEntry entry) { users_.push_back(std::move(entry)); }
  bool empty() const { return users_.empty(); }
  size_t size() const { return users_.size(); }
  // Whether the login matches a user; an unknown name costs as much as a wrong password.
  bool Check(std::string_view name, std::string_view password) const;

 private:
  std::vector<UserEntry> users_;
  std::string decoy_ = HashPassword("", kDefaultIterations);
};

// Reads a secret: the first line of a file, without its line end.
bool ReadSecretFile(const std::string& path, std::string* secret, std::string* error);
// Overwrites a string that held a secret.
void Wipe(std::string& secret);

}  // namespace mirrane::device
