// Result codes inside the library: the public codes of mirrane/result_codes.h under C++ names.
// Errors travel through the library as ResultCode; nothing throws across it.
#ifndef MIRRANE_BASE_RESULT_CODE_H_
#define MIRRANE_BASE_RESULT_CODE_H_

#include <cstdint>

#include "mirrane/result_codes.h"

namespace mirrane {

using ResultCode = std::int32_t;

namespace code {
// Success, though not always in full: LockVolume gives it for a drive served unlocked, and
// CopyDriveToImage for an image cut short by a read that failed after block 0.
inline constexpr ResultCode kOk = MIRRANE_OK;
// Like MIRRANE_OK, its public name lacks the _E_ that the codes after it carry.
inline constexpr ResultCode kAlreadyInitialised = MIRRANE_ALREADY_INITIALISED;
inline constexpr ResultCode kInvalidArgument = MIRRANE_E_INVALID_ARGUMENT;
inline constexpr ResultCode kNotInitialised = MIRRANE_E_NOT_INITIALISED;
inline constexpr ResultCode kCannotInitialise = MIRRANE_E_CANNOT_INITIALISE;
inline constexpr ResultCode kWinsockFailed = MIRRANE_E_WINSOCK_FAILED;
inline constexpr ResultCode kGeneralManagement = MIRRANE_E_GENERAL_MANAGEMENT;
inline constexpr ResultCode kAuthenticationFailed = MIRRANE_E_AUTHENTICATION_FAILED;
inline constexpr ResultCode kNoPermission = MIRRANE_E_NO_PERMISSION;
inline constexpr ResultCode kNotAvailable = MIRRANE_E_NOT_AVAILABLE;
inline constexpr ResultCode kOtherEmulationSet = MIRRANE_E_OTHER_EMULATION_SET;
inline constexpr ResultCode kDisabledForDevice = MIRRANE_E_DISABLED_FOR_DEVICE;
inline constexpr ResultCode kDeviceNotSupported = MIRRANE_E_DEVICE_NOT_SUPPORTED;
inline constexpr ResultCode kNoSuchStorageNumber = MIRRANE_E_NO_SUCH_STORAGE_NUMBER;
inline constexpr ResultCode kPlatformNotSupported = MIRRANE_E_PLATFORM_NOT_SUPPORTED;
inline constexpr ResultCode kSshNotAvailable = MIRRANE_E_SSH_NOT_AVAILABLE;
inline constexpr ResultCode kWriteNotAllowed = MIRRANE_E_WRITE_NOT_ALLOWED;
inline constexpr ResultCode kCredentialTooLong = MIRRANE_E_CREDENTIAL_TOO_LONG;
inline constexpr ResultCode kCannotOpenDrive = MIRRANE_E_CANNOT_OPEN_DRIVE;
inline constexpr ResultCode kNoMedium = MIRRANE_E_NO_MEDIUM;
// CopyDriveToImage gives this for a failed write, but also for a block size of zero or above
// kMaxBlockSize and for a buffer that cannot be allocated.
inline constexpr ResultCode kDriveIoError = MIRRANE_E_DRIVE_IO_ERROR;
inline constexpr ResultCode kDriveTypeNotSupported = MIRRANE_E_DRIVE_TYPE_NOT_SUPPORTED;
// The one result of a drive's Lock that LockVolume hands to the LockPolicy; a failure reported
// under another code bypasses the policy and the user is not asked.
inline constexpr ResultCode kLockFailed = MIRRANE_E_LOCK_FAILED;
inline constexpr ResultCode kMediumChanging = MIRRANE_E_MEDIUM_CHANGING;
// Given when the progress callback returns false. The piece in hand has been written by then, but
// the file's final size has not been set.
inline constexpr ResultCode kCopyCancelled = MIRRANE_E_COPY_CANCELLED;
inline constexpr ResultCode kConnectionClosed = MIRRANE_E_CONNECTION_CLOSED;
inline constexpr ResultCode kReadError = MIRRANE_E_READ_ERROR;
inline constexpr ResultCode kWriteError = MIRRANE_E_WRITE_ERROR;
inline constexpr ResultCode kCannotCreateSocket = MIRRANE_E_CANNOT_CREATE_SOCKET;
inline constexpr ResultCode kHostNotFound = MIRRANE_E_HOST_NOT_FOUND;
inline constexpr ResultCode kConnectFailed = MIRRANE_E_CONNECT_FAILED;
inline constexpr ResultCode kSocketOptionFailed = MIRRANE_E_SOCKET_OPTION_FAILED;
inline constexpr ResultCode kProtocolError = MIRRANE_E_PROTOCOL_ERROR;
inline constexpr ResultCode kNotConnected = MIRRANE_E_NOT_CONNECTED;
inline constexpr ResultCode kSslNotAvailable = MIRRANE_E_SSL_NOT_AVAILABLE;
inline constexpr ResultCode kConnectionQuit = MIRRANE_E_CONNECTION_QUIT;
inline constexpr ResultCode kReadTimeout = MIRRANE_E_READ_TIMEOUT;
inline constexpr ResultCode kPollError = MIRRANE_E_POLL_ERROR;
inline constexpr ResultCode kNoSshSession = MIRRANE_E_NO_SSH_SESSION;
inline constexpr ResultCode kSshProxyError = MIRRANE_E_SSH_PROXY_ERROR;
inline constexpr ResultCode kCertificateNotVerified = MIRRANE_E_CERTIFICATE_NOT_VERIFIED;
// StartWorker gives this before it sets workerRunning, so a StopWorker that follows has nothing to
// wait for.
inline constexpr ResultCode kCannotCreateWorker = MIRRANE_E_CANNOT_CREATE_WORKER;
// Given when Terminate fails; the thread handle and workerRunning are kept, so a later stop can
// try again.
inline constexpr ResultCode kCannotStopWorker = MIRRANE_E_CANNOT_STOP_WORKER;
}  // namespace code

}  // namespace mirrane

#endif  // MIRRANE_BASE_RESULT_CODE_H_
