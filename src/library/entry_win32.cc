// Entry point of Mirrane.dll: remembers the library's own module, from which every string,
// dialog and icon is loaded, on every call, and always reports success.
#include <windows.h>

#include "platform/system.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD /*reason*/, LPVOID /*reserved*/) {
  mirrane::platform::SetOwnModule(instance);
  return TRUE;
}
