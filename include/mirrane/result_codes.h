/*
 * Result codes of the Mirrane library: 0 success, negative failures grouped by thousands
 * (-1000s management: library, login and the device's permissions; -2000s the local drive;
 * -3000s network; -4000s the worker thread). One positive value exists: a repeated
 * CDExtractionInitLibrary returns MIRRANE_ALREADY_INITIALISED. CDExtractionGetErrorStringA/W
 * give each its readable message.
 *
 * This header holds nothing but the codes, so that any C or C++ code can name them.
 */
#ifndef MIRRANE_RESULT_CODES_H_
#define MIRRANE_RESULT_CODES_H_

#define MIRRANE_OK                               (0)
#define MIRRANE_ALREADY_INITIALISED              (1)
/* Arguments the host passed that the library cannot use (null handles, malformed values). */
#define MIRRANE_E_INVALID_ARGUMENT               (-2)

#define MIRRANE_E_NOT_INITIALISED                (-1001)
#define MIRRANE_E_CANNOT_INITIALISE              (-1002)
#define MIRRANE_E_WINSOCK_FAILED                 (-1003)
#define MIRRANE_E_GENERAL_MANAGEMENT             (-1004)
#define MIRRANE_E_AUTHENTICATION_FAILED          (-1005)
#define MIRRANE_E_NO_PERMISSION                  (-1006)
#define MIRRANE_E_NOT_AVAILABLE                  (-1007)
#define MIRRANE_E_OTHER_EMULATION_SET            (-1008)
#define MIRRANE_E_DISABLED_FOR_DEVICE            (-1009)
#define MIRRANE_E_DEVICE_NOT_SUPPORTED           (-1010)
#define MIRRANE_E_NO_SUCH_STORAGE_NUMBER         (-1011)
#define MIRRANE_E_PLATFORM_NOT_SUPPORTED         (-1012)
#define MIRRANE_E_SSH_NOT_AVAILABLE              (-1013)
#define MIRRANE_E_WRITE_NOT_ALLOWED              (-1014)
/* A user name or password does not fit the 16-bit length field of the login. */
#define MIRRANE_E_CREDENTIAL_TOO_LONG            (-1015)

#define MIRRANE_E_CANNOT_OPEN_DRIVE              (-2001)
#define MIRRANE_E_NO_MEDIUM                      (-2002)
#define MIRRANE_E_DRIVE_IO_ERROR                 (-2003)
#define MIRRANE_E_DRIVE_TYPE_NOT_SUPPORTED       (-2004)
#define MIRRANE_E_LOCK_FAILED                    (-2005)
#define MIRRANE_E_MEDIUM_CHANGING                (-2006)
/* An image copy that its progress callback cancelled. */
#define MIRRANE_E_COPY_CANCELLED                 (-2007)

#define MIRRANE_E_CONNECTION_CLOSED              (-3001)
#define MIRRANE_E_READ_ERROR                     (-3002)
#define MIRRANE_E_WRITE_ERROR                    (-3003)
#define MIRRANE_E_CANNOT_CREATE_SOCKET           (-3004)
#define MIRRANE_E_HOST_NOT_FOUND                 (-3005)
#define MIRRANE_E_CONNECT_FAILED                 (-3006)
#define MIRRANE_E_SOCKET_OPTION_FAILED           (-3007)
#define MIRRANE_E_PROTOCOL_ERROR                 (-3008)
#define MIRRANE_E_NOT_CONNECTED                  (-3009)
#define MIRRANE_E_SSL_NOT_AVAILABLE              (-3010)
#define MIRRANE_E_CONNECTION_QUIT                (-3011)
#define MIRRANE_E_READ_TIMEOUT                   (-3012)
#define MIRRANE_E_POLL_ERROR                     (-3013)
#define MIRRANE_E_NO_SSH_SESSION                 (-3014)
#define MIRRANE_E_SSH_PROXY_ERROR                (-3015)
#define MIRRANE_E_CERTIFICATE_NOT_VERIFIED       (-3016)

#define MIRRANE_E_CANNOT_CREATE_WORKER           (-4001)
#define MIRRANE_E_CANNOT_STOP_WORKER             (-4002)

#endif /* MIRRANE_RESULT_CODES_H_ */
