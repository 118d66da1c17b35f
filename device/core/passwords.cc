/*
 * Makes and checks salted password hashes, and reads the files that hold them or a plain secret.
 * The text form of a hash carries its own iteration count and salt, so a check parses it, derives
 * a hash from the offered password with the same values and compares the two. The user table takes
 * in entries whose hashes parse, after refusing a file that others could change, and must be
 * filled before logins are checked against it. Errors go back as text for the operator.
 */
#include "device/core/passwords.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "base/secret.h"

namespace mirrane::device {
namespace {

constexpr std::string_view kScheme = "pbkdf2-sha256";
constexpr size_t kSaltLength = 16;
constexpr size_t kHashLength = 32;

std::string Base64(const unsigned char* data, size_t length) {
  // Base64 takes 4 characters for every 3 bytes begun, and EVP_EncodeBlock appends a zero byte: 16
  // bytes need 24 + 1. The resize below drops that last one.
  std::string out(4 * ((length + 2) / 3) + 1, '\0');
  int written =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(length));
  out.resize(static_cast<size_t>(written));
  return out;
}

// Fills `out` only when the text yields exactly `expected` bytes, and leaves it alone otherwise. A
// 16-byte salt is 24 characters: they decode to 18 bytes, and the two '=' at the end bring the
// length down to 16.
bool Unbase64(std::string_view text, size_t expected, std::vector<unsigned char>* out) {
  if (text.empty() || text.size() % 4 != 0) return false;
  std::vector<unsigned char> buffer(text.size() / 4 * 3 + 1);
  int written = EVP_DecodeBlock(buffer.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (written < 0) return false;
  size_t length = static_cast<size_t>(written);
  // EVP_DecodeBlock counts the padding as zero bytes.
  for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) --length;
  if (length != expected) return false;
  buffer.resize(length);
  *out = std::move(buffer);
  return true;
}

struct Parsed {
  int iterations = 0;
  std::vector<unsigned char> salt;
  std::vector<unsigned char> hash;
};

bool Parse(std::string_view text, Parsed* parsed) {
  // Takes the field before the next '$' off the front of `text`; an empty or absent field stops
  // the parse.
  auto next = [&](std::string_view* field) {
    size_t end = text.find('$');
    *field = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    return !field->empty();
  };
  std::string_view scheme, iterations, salt, hash;
  if (!next(&scheme) || !next(&iterations) || !next(&salt) || !next(&hash) || !text.empty()) {
    return false;
  }
  // Nine digits at most keep the value within an int (999999999), so atoi cannot overflow.
  if (scheme != kScheme || iterations.size() > 9) return false;
  for (char c : iterations) {
    if (c < '0' || c > '9') return false;
  }
  parsed->iterations = std::atoi(std::string(iterations).c_str());
  // The exact lengths matter: VerifyPassword compares kHashLength bytes of the parsed hash without
  // looking at its size again.
  return parsed->iterations >= 1000 && Unbase64(salt, kSaltLength, &parsed->salt) &&
         Unbase64(hash, kHashLength, &parsed->hash);
}

bool Derive(std::string_view password, const std::vector<unsigned char>& salt, int iterations,
            unsigned char* out) {
  return PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                           static_cast<int>(salt.size()), iterations, EVP_sha256(), kHashLength,
                           out) == 1;
}

}  // namespace

// The salt is drawn anew at each call, so the same password gives another text each time. Parse
// takes the result back only for 1000 to 999999999 iterations.
std::string HashPassword(std::string_view password, int iterations) {
  std::vector<unsigned char> salt(kSaltLength);
  unsigned char hash[kHashLength];
  if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1 ||
      !Derive(password, salt, iterations, hash)) {
    return std::string();
  }
  return std::string(kScheme) + "$" + std::to_string(iterations) + "$" +
         Base64(salt.data(), salt.size()) + "$" + Base64(hash, sizeof hash);
}

bool WellFormedHash(std::string_view hash) {
  Parsed parsed;
  return Parse(hash, &parsed);
}

bool VerifyPassword(std::string_view password, std::string_view hash) {
  Parsed parsed;
  if (!Parse(hash, &parsed)) return false;
  unsigned char derived[kHashLength];
  // Salt and count come from the stored hash, not from the defaults, so hashes made with another
  // count still verify after the default changes.
  if (!Derive(password, parsed.salt, parsed.iterations, derived)) return false;
  // Unlike memcmp, the time this takes does not tell how many leading bytes agree.
  bool same = CRYPTO_memcmp(derived, parsed.hash.data(), kHashLength) == 0;
  base::WipeBytes(derived, sizeof derived);
  return same;
}

bool UserTable::Load(const std::string& path, std::string* error) {
  std::ifstream in(path);
  if (!in) {
    *error = "cannot open the users file " + path + ": " + std::strerror(errno);
    return false;
  }
#ifndef _WIN32
  // Whoever may write the file decides who logs in: only its owner may.
  struct stat status {};
  if (stat(path.c_str(), &status) == 0 && (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof(mode), "%04o", static_cast<unsigned>(status.st_mode & 07777));
    *error = "the users file " + path + " may be written by others (mode " + mode +
             "); refusing it: let only its owner write it (chmod go-w " + path + ")";
    return false;
  }
  // Nor may others replace it: a folder that others may write, unless only owners may remove
  // what is in it (the sticky bit, as /tmp has).
  const std::string::size_type slash = path.rfind('/');
  // "users" gives ".", "/users" gives "/" and "/srv/device/users" gives "/srv/device".
  const std::string folder =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  struct stat folderStatus {};
  if (stat(folder.c_str(), &folderStatus) == 0 &&
      (folderStatus.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (folderStatus.st_mode & S_ISVTX) == 0) {
    char mode[8];
    std::snprintf(mode, sizeof(mode), "%04o", static_cast<unsigned>(folderStatus.st_mode & 07777));
    *error = "the users file " + path + " is in a folder that others may write (" + folder +
             ", mode " + mode + "), where anyone may put another file in its place; refusing " +
             "it: move it to a folder that only its owner writes, or chmod go-w " + folder;
    return false;
  }
  warning_ = ReadableByOthersWarning(path, "the users file");
#endif
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    // Skipped lines count too, so that an error names the line as an editor numbers it.
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    // The first colon ends the name, so a name cannot contain one.
    size_t colon = line.find(':');
    std::string where = path + ":" + std::to_string(number) + ": ";
    if (colon == std::string::npos || colon == 0) {
      *error = where + "expected a line of the form NAME:HASH";
      return false;
    }
    std::string hash = line.substr(colon + 1);
    if (!WellFormedHash(hash)) {
      *error = where + "the hash is not one that 'mirrane-device hash-password' writes";
      return false;
    }
    // Entries are added to those already in the table, and the check for an empty table below
    // counts those as well.
    users_.push_back({line.substr(0, colon), hash});
  }
  if (users_.empty()) {
    *error = "the users file " + path + " names no user";
    return false;
  }
  return true;
}

bool UserTable::Check(std::string_view name, std::string_view password) const {
  const UserEntry* found = nullptr;
  for (const UserEntry& user : users_) {
    // The loop runs on after a match: of several entries with the same name, the last one decides.
    if (user.name == name) found = &user;
  }
  if (found == nullptr) {
    // Run for the time it takes. Its result is dropped, so an unknown name is refused whatever the
    // password is.
    VerifyPassword(password, decoy_);
    return false;
  }
  return VerifyPassword(password, found->hash);
}

std::string ReadableByOthersWarning(const std::string& path, const std::string& what) {
#ifndef _WIN32
  struct stat status {};
  if (stat(path.c_str(), &status) == 0 && (status.st_mode & (S_IRGRP | S_IROTH)) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof(mode), "%04o", static_cast<unsigned>(status.st_mode & 07777));
    return "warning: " + what + " " + path + " may be read by others (mode " + mode +
           "): let only its owner read it (chmod go-rw " + path + ")";
  }
#else
  (void)path;
  (void)what;
#endif
  return std::string();
}

bool ReadSecretFile(const std::string& path, std::string* secret, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = "cannot open the password file " + path + ": " + std::strerror(errno);
    return false;
  }
  // Later lines are ignored. An empty file gives an empty secret and still returns true, so a
  // caller that needs one must check for that.
  std::getline(in, *secret);
  if (!secret->empty() && secret->back() == '\r') secret->pop_back();
  return true;
}

}  // namespace mirrane::device
