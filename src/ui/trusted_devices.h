// The devices whose certificates the user trusted: one pinned SHA-256 fingerprint per address
// and port, kept in a text file of the user's own ("host port FINGERPRINT" per line, '#' starts
// a comment). Every secure connection to a listed address and port pins its fingerprint; a
// device that later offers another certificate is refused, not asked about again.
#ifndef MIRRANE_UI_TRUSTED_DEVICES_H_
#define MIRRANE_UI_TRUSTED_DEVICES_H_

#include <filesystem>
#include <string>

namespace mirrane::ui {

class TrustedDevices {
 public:
  explicit TrustedDevices(std::filesystem::path file) : file_(std::move(file)) {}

  // The fingerprint trusted for `host` (compared without regard to the case of letters) and
  // `port`, 64 upper-case hex digits; empty when there is none or the file cannot be read.
  std::string Find(const std::wstring& host, int port) const;
  // Trusts `fingerprint` (64 hex digits, colons allowed) for `host` and `port` from now on,
  // in place of any fingerprint trusted before; the other lines stay as they were. The file
  // (and its folder) is made when missing and replaced through a new file, so a failure leaves
  // the old one whole. False when the fingerprint is malformed or the file cannot be written.
  bool Remember(const std::wstring& host, int port, const std::string& fingerprint);

  const std::filesystem::path& file() const { return file_; }

 private:
  std::filesystem::path file_;
};

// "AB:CD:..." in lines of 16 bytes joined by `lineBreak`: a fingerprint as a person compares it.
std::wstring GroupedFingerprint(const std::string& fingerprint, const wchar_t* lineBreak);

}  // namespace mirrane::ui

#endif  // MIRRANE_UI_TRUSTED_DEVICES_H_
