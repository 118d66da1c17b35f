/*
 * Puts version lines and drive announcements into the device's own terms and checks logins against
 * the user list. Parsing is left to the library's wire functions, so both sides of the protocol
 * read the same bytes alike. No state is kept between calls, so they may come in any order.
 */
#include "device/core/messages.h"

#include "protocol/version_line.h"
#include "protocol/wire.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

namespace mirrane::device {
namespace {

using Digest = std::array<unsigned char, 32>;

// Brings a text of whatever length to 32 bytes, so that two texts can be compared over the same
// length.
Digest Sha256(std::string_view text) {
  Digest digest{};
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha256(), nullptr);
  return digest;
}

}  // namespace

std::string VersionLine(int major, int minor) {
  return wire::FormatVersionLine(major, minor);
}

bool OffersExtendedLayout(std::string_view versionLine) {
  int major = 0;
  int minor = 0;
  // A line that cannot be parsed counts as not offering the extended layout, not as an error.
  if (!wire::ParseVersionLine(versionLine.data(), versionLine.size(), &major, &minor)) return false;
  return wire::IsExtendedVersion(major, minor);
}

bool DecodeAnnouncement(std::span<const std::uint8_t> bytes, bool extendedLayout,
                        Announcement* announcement) {
  wire::Announcement fields;
  if (wire::Decode(bytes, extendedLayout ? wire::Layout::kExtended : wire::Layout::kClear,
                   &fields) != wire::Decoded::kOk) {
    return false;
  }
  // Reached once Decode has accepted the bytes, so the full length is there to copy. ReadAhead
  // compares this raw copy to tell one medium from another.
  std::memcpy(announcement->bytes.data(), bytes.data(), wire::kAnnouncementLength);
  announcement->extendedLayout = extendedLayout;
  announcement->virtualDrive = fields.virtualDrive;
  announcement->readOnly = fields.readOnly;
  announcement->deviceKind = fields.deviceKind;
  announcement->blockSize = fields.blockSize;
  announcement->lastBlock = fields.lastBlock;
  return true;
}

bool CredentialsMatch(const std::vector<User>& users, std::string_view name,
                      std::string_view password) {
  // Digests of equal length are compared in full for every user, so that neither the length
  // nor the position of a difference shows in the time taken.
  const Digest nameDigest = Sha256(name);
  const Digest passwordDigest = Sha256(password);
  int found = 0;
  for (const User& user : users) {
    const Digest userName = Sha256(user.name);
    const Digest userPassword = Sha256(user.password);
    const int sameName = CRYPTO_memcmp(userName.data(), nameDigest.data(), nameDigest.size()) == 0;
    const int samePassword =
        CRYPTO_memcmp(userPassword.data(), passwordDigest.data(), passwordDigest.size()) == 0;
    // Both must match in the same entry: the name of one user with the password of another leaves
    // `found` at 0, as does an empty list.
    found |= sameName & samePassword;
  }
  return found != 0;
}

}  // namespace mirrane::device
