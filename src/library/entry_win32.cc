// Entry point of Mirrane.dll: remembers the library's own module, from which every string,
// dialog and icon is loaded, on every call, and always reports success.
#include <openssl/crypto.h>
#include <windows.h>

#include "platform/module.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID /*reserved*/) {
  mirrane::platform::SetOwnModule(instance);
  // OpenSSL is linked in statically, so it learns of ending threads only from here; without
  // this every worker thread would leave its TLS library state behind.
  if (reason == DLL_THREAD_DETACH) OPENSSL_thread_stop();
  return TRUE;
}
