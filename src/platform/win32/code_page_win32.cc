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

int WideToNarrowUnitsExact(const wchar_t* input, int length, char* output, int outputSize) {
  if (input == nullptr || length <= 0) return 0;
  const int size = output ? outputSize : 0;
  // UTF-8 takes no default character; it refuses lone surrogates itself.
  if (GetACP() == CP_UTF8) {
    return WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, input, length, output, size, nullptr,
                               nullptr);
  }
  // No best fit ("e" for an accented letter the code page lacks): a character that is not in
  // the code page takes the default character, which is reported.
  BOOL usedDefault = FALSE;
  const int written = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, input, length, output, size,
                                          nullptr, &usedDefault);
  return usedDefault ? 0 : written;
}

int FileNameToWideUnits(const char* input, int length, wchar_t* output, int outputSize) {
  if (input == nullptr || length <= 0) return 0;
  return MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, input, length, output,
                             output ? outputSize : 0);
}

int WideToFileNameUnits(const wchar_t* input, int length, char* output, int outputSize) {
  return WideToNarrowUnitsExact(input, length, output, outputSize);
}

bool IsSystemFileName(const wchar_t*, int) {
  return true;
}

}  // namespace mirrane::platform
