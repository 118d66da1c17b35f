// Result codes: 0 success, negative failures grouped by thousands (management, drive, network,
// worker thread). Errors travel through the library as ResultCode; nothing throws across it.
#ifndef MIRRANE_API_RESULT_CODES_H_
#define MIRRANE_API_RESULT_CODES_H_

#include <cstdint>

namespace mirrane {

using ResultCode = std::int32_t;

namespace code {
inline constexpr ResultCode kOk = 0;
inline constexpr ResultCode kAlreadyInitialised = 1;
// Arguments the host passed that the library cannot use (null handles, malformed values).
inline constexpr ResultCode kInvalidArgument = -2;

inline constexpr ResultCode kNotInitialised = -1001;
inline constexpr ResultCode kCannotInitialise = -1002;
inline constexpr ResultCode kWinsockFailed = -1003;
inline constexpr ResultCode kGeneralManagement = -1004;
inline constexpr ResultCode kAuthenticationFailed = -1005;
inline constexpr ResultCode kNoPermission = -1006;
inline constexpr ResultCode kNotAvailable = -1007;
inline constexpr ResultCode kOtherEmulationSet = -1008;
inline constexpr ResultCode kDisabledForDevice = -1009;
inline constexpr ResultCode kDeviceNotSupported = -1010;
inline constexpr ResultCode kNoSuchStorageNumber = -1011;
inline constexpr ResultCode kPlatformNotSupported = -1012;
inline constexpr ResultCode kSshNotAvailable = -1013;
inline constexpr ResultCode kWriteNotAllowed = -1014;
// A user name or password does not fit the 16-bit length field of the login.
inline constexpr ResultCode kCredentialTooLong = -1015;

inline constexpr ResultCode kCannotOpenDrive = -2001;
inline constexpr ResultCode kNoMedium = -2002;
inline constexpr ResultCode kDriveIoError = -2003;
inline constexpr ResultCode kDriveTypeNotSupported = -2004;
inline constexpr ResultCode kLockFailed = -2005;
inline constexpr ResultCode kMediumChanging = -2006;

inline constexpr ResultCode kConnectionClosed = -3001;
inline constexpr ResultCode kReadError = -3002;
inline constexpr ResultCode kWriteError = -3003;
inline constexpr ResultCode kCannotCreateSocket = -3004;
inline constexpr ResultCode kHostNotFound = -3005;
inline constexpr ResultCode kConnectFailed = -3006;
inline constexpr ResultCode kSocketOptionFailed = -3007;
inline constexpr ResultCode kProtocolError = -3008;
inline constexpr ResultCode kNotConnected = -3009;
inline constexpr ResultCode kSslNotAvailable = -3010;
inline constexpr ResultCode kConnectionQuit = -3011;
inline constexpr ResultCode kReadTimeout = -3012;
inline constexpr ResultCode kPollError = -3013;
inline constexpr ResultCode kNoSshSession = -3014;
inline constexpr ResultCode kSshProxyError = -3015;
inline constexpr ResultCode kCertificateNotVerified = -3016;

inline constexpr ResultCode kCannotCreateWorker = -4001;
inline constexpr ResultCode kCannotStopWorker = -4002;
}  // namespace code

}  // namespace mirrane

#endif  // MIRRANE_API_RESULT_CODES_H_
