// The narrow code page of Windows is the ANSI code page.
#include <windows.h>

#include "platform/code_page.h"

namespace mirrane::platform {

int NarrowToWideUnits(const char* input, int length, wchar_t* output, int outputSize) {
  if (input == nullptr || length <= 0) return 0;
  return MultiByteToWideChar(CP_ACP, 0, input, length, output, output ? outputSize : 0);
}

int WideToNarrowUnits(const wchar_t* input, int length, char* output, int outputSize) {
  if (input == nullptr || length <= 0) return 0;
  return WideCharToMultiByte(CP_ACP, 0, input, length, output, output ? outputSize : 0, nullptr,
                             nullptr);
}

}  // namespace mirrane::platform
