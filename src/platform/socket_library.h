// Start-up and clean-up of the system's socket library.
#ifndef MIRRANE_PLATFORM_SOCKET_LIBRARY_H_
#define MIRRANE_PLATFORM_SOCKET_LIBRARY_H_

namespace mirrane::platform {

// WSAStartup / WSACleanup with version 2.2. POSIX has nothing to start: StartSockets returns
// true.
bool StartSockets();
void CleanupSockets();

}  // namespace mirrane::platform

#endif  // MIRRANE_PLATFORM_SOCKET_LIBRARY_H_
