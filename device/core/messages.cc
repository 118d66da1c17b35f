#include "device/core/messages.h"

#include "base/byte_order.h"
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
  if (!wire::ParseVersionLine(versionLine.data(), versionLine.size(), &major, &minor)) return false;
  return wire::IsExtendedVersion(major, minor);
}

Announcement DecodeAnnouncement(const std::uint8_t* bytes, bool extendedLayout) {
  Announcement announcement;
  std::memcpy(announcement.bytes.data(), bytes, wire::kAnnouncementLength);
  announcement.extendedLayout = extendedLayout;
  if (extendedLayout) {
    announcement.virtualDrive = bytes[1];
    announcement.readOnly = bytes[3] != 0;
    announcement.deviceKind = bytes[4];
    announcement.blockSize = base::GetBigEndian16(&bytes[6]);
  } else {
    announcement.virtualDrive = 0;
    announcement.readOnly = bytes[2] != 0;
    announcement.deviceKind = bytes[3];
    announcement.blockSize = base::GetBigEndian16(&bytes[4]);
  }
  announcement.lastBlock = base::GetBigEndian32(&bytes[8]);
  return announcement;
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
    found |= sameName & samePassword;
  }
  return found != 0;
}

}  // namespace mirrane::device
