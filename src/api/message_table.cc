#include "api/message_table.h"

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>

#include "base/result_code.h"
#include "language/text.h"
#include "resources/resource_ids.h"

namespace mirrane {
namespace {

struct KnownMessage {
  std::int32_t code;  // absolute value of the code, kUnknownCodes for codes without an entry
  unsigned stringId;
};

// Find searches for absolute values, so no code can hit this entry by itself: a host's -1 is
// looked up as 1 and gets the generic text.
constexpr std::int32_t kUnknownCodes = -1;
constexpr std::int32_t kGenericError = 1;
// The family entries: texts for the codes of a family that have none of their own.
constexpr std::int32_t kManagementFamily = 1000;
constexpr std::int32_t kDriveFamily = 2000;
constexpr std::int32_t kNetworkFamily = 3000;
constexpr std::int32_t kWorkerFamily = 4000;

// In the order in which they are searched.
constexpr KnownMessage kKnownMessages[] = {
    {kUnknownCodes, IDS_UNKNOWN_ERROR},
    {code::kOk, IDS_NO_ERROR},
    {kGenericError, IDS_GENERIC_ERROR},
    {-code::kInvalidArgument, IDS_INVALID_ARGUMENT},
    {kManagementFamily, IDS_UNKNOWN_MANAGEMENT_ERROR},
    {-code::kNotInitialised, IDS_NOT_INITIALISED},
    {-code::kCannotInitialise, IDS_CANNOT_INITIALISE},
    {-code::kWinsockFailed, IDS_WINSOCK_FAILED},
    {-code::kGeneralManagement, IDS_GENERAL_MANAGEMENT_ERROR},
    {-code::kAuthenticationFailed, IDS_AUTHENTICATION_FAILED},
    {-code::kNoPermission, IDS_NO_PERMISSION},
    {-code::kNotAvailable, IDS_NOT_AVAILABLE},
    {-code::kOtherEmulationSet, IDS_OTHER_EMULATION_SET},
    {-code::kDisabledForDevice, IDS_DISABLED_FOR_DEVICE},
    {-code::kDeviceNotSupported, IDS_DEVICE_NOT_SUPPORTED},
    {-code::kNoSuchStorageNumber, IDS_NO_SUCH_STORAGE_NUMBER},
    {-code::kPlatformNotSupported, IDS_PLATFORM_NOT_SUPPORTED},
    {-code::kSshNotAvailable, IDS_SSH_NOT_AVAILABLE},
    {-code::kWriteNotAllowed, IDS_WRITE_NOT_ALLOWED},
    {-code::kCredentialTooLong, IDS_CREDENTIAL_TOO_LONG},
    {kDriveFamily, IDS_UNKNOWN_DRIVE_ERROR},
    {-code::kCannotOpenDrive, IDS_CANNOT_OPEN_DRIVE},
    {-code::kNoMedium, IDS_NO_MEDIUM},
    {-code::kDriveIoError, IDS_DRIVE_IO_ERROR},
    {-code::kDriveTypeNotSupported, IDS_DRIVE_TYPE_NOT_SUPPORTED},
    {-code::kLockFailed, IDS_LOCK_FAILED},
    {-code::kMediumChanging, IDS_MEDIUM_CHANGING},
    {-code::kCopyCancelled, IDS_COPY_CANCELLED},
    {kNetworkFamily, IDS_UNKNOWN_NETWORK_ERROR},
    {-code::kConnectionClosed, IDS_CONNECTION_CLOSED},
    {-code::kReadError, IDS_READ_ERROR},
    {-code::kWriteError, IDS_WRITE_ERROR},
    {-code::kCannotCreateSocket, IDS_CANNOT_CREATE_SOCKET},
    {-code::kHostNotFound, IDS_HOST_NOT_FOUND},
    {-code::kConnectFailed, IDS_CONNECT_FAILED},
    {-code::kSocketOptionFailed, IDS_SOCKET_OPTION_FAILED},
    {-code::kProtocolError, IDS_PROTOCOL_ERROR},
    {-code::kNotConnected, IDS_NOT_CONNECTED},
    {-code::kSslNotAvailable, IDS_SSL_NOT_AVAILABLE},
    {-code::kConnectionQuit, IDS_CONNECTION_QUIT},
    {-code::kReadTimeout, IDS_READ_TIMEOUT},
    {-code::kPollError, IDS_POLL_ERROR},
    {-code::kNoSshSession, IDS_NO_SSH_SESSION},
    {-code::kSshProxyError, IDS_SSH_PROXY_ERROR},
    {-code::kCertificateNotVerified, IDS_CERTIFICATE_NOT_VERIFIED},
    {kWorkerFamily, IDS_UNKNOWN_WORKER_ERROR},
    {-code::kCannotCreateWorker, IDS_CANNOT_CREATE_WORKER},
    {-code::kCannotStopWorker, IDS_CANNOT_STOP_WORKER},
};

// `length` leaves out the terminator. An empty text still becomes an array of one character, so a
// filled entry never holds null and a null result means an empty table.
template <typename Char>
Char* Copy(const Char* text, std::size_t length) {
  Char* copy = new Char[length + 1];
  std::memcpy(copy, text, length * sizeof(Char));
  copy[length] = 0;
  return copy;
}

}  // namespace

void MessageTable::Build() {
  // Search stops at the first match, so entries left from an earlier build would hide the newly
  // loaded ones.
  Clear();
  for (const KnownMessage& message : kKnownMessages) Add(message.code, message.stringId);
}

void MessageTable::Add(std::int32_t code, unsigned stringId) {
  if (count_ >= kCapacity) return;
  // A string the resources lack loads as an empty text.
  const std::string narrow = language::LoadNarrowText(stringId, kTextSize);
  const std::wstring wide = language::LoadText(stringId, kTextSize);
  // The slot is taken only once both texts are loaded. If a copy then throws, the text not yet
  // made stays null and Clear can still release the entry.
  Entry& entry = entries_[count_++];
  entry.code = code;
  entry.narrow = Copy(narrow.c_str(), narrow.size());
  entry.wide = Copy(wide.c_str(), wide.size());
}

void MessageTable::Clear() {
  for (Entry& entry : entries_) {
    delete[] entry.narrow;
    delete[] entry.wide;
    // With the pointers back to null, a second Clear, such as the destructor's, deletes nothing
    // twice.
    entry = Entry();
  }
  count_ = 0;
}

const MessageTable::Entry* MessageTable::Find(std::int32_t code) const {
  if (count_ == 0) return nullptr;
  // The absolute value, computed without overflow for the most negative code.
  std::int64_t wide = code;
  std::int64_t absolute = wide < 0 ? -wide : wide;
  // Integer division drops the last three digits: -2050 becomes 2050, then 2 * 1000 = 2000, the
  // drive family.
  std::int64_t family = absolute / 1000 * 1000;
  auto search = [this](std::int64_t wanted) -> const Entry* {
    for (int i = 0; i < count_; ++i) {
      if (entries_[i].code == wanted) return &entries_[i];
    }
    return nullptr;
  };
  if (const Entry* exact = search(absolute)) return exact;
  // The lower bound matters: -2 has family 0, which would match the entry of kOk and report a
  // failure as no error. It gets the text for unknown codes instead, as does -5001, whose family
  // 5000 lies above the last one.
  if (family >= kManagementFamily && family <= kWorkerFamily) {
    if (const Entry* familyEntry = search(family)) return familyEntry;
  }
  return search(-1);
}

const char* MessageTable::Narrow(std::int32_t code) const {
  const Entry* entry = Find(code);
  return entry ? entry->narrow : nullptr;
}

const wchar_t* MessageTable::Wide(std::int32_t code) const {
  const Entry* entry = Find(code);
  return entry ? entry->wide : nullptr;
}

}  // namespace mirrane
