#include <windows.h>

#include <cstdlib>

#include "base/secret.h"
#include "base/utf.h"
#include "system_text.h"

namespace mirrane::share {
namespace {

std::wstring Wide(const std::string& text) {
  return base::Utf8ToWide(text);
}

}  // namespace

std::filesystem::path PathOf(const std::string& text) {
  // A path built directly from the narrow text would be read in the system's code page and not as
  // UTF-8.
  return std::filesystem::path(Wide(text));
}

std::string TextOf(const std::filesystem::path& path) {
  return base::WideToUtf8(path.wstring());
}

std::string TextOf(const wchar_t* text) {
  return text != nullptr ? base::WideToUtf8(text) : std::string();
}

bool GetEnvironment(const char* name, std::string* value) {
  const wchar_t* text = _wgetenv(Wide(name).c_str());
  if (text == nullptr) return false;
  *value = base::WideToUtf8(text);
  return true;
}

// A console takes wide text (whatever its code page); a file or pipe gets UTF-8.
void Write(std::FILE* stream, const std::string& text) {
  // A stream other than stdout is taken to be stderr.
  HANDLE handle = GetStdHandle(stream == stdout ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  DWORD mode = 0;
  if (GetConsoleMode(handle, &mode)) {
    // WriteConsoleW bypasses the stream's buffer, so text still waiting there must go out first to
    // keep the order.
    std::fflush(stream);
    const std::wstring wide = Wide(text);
    DWORD written = 0;
    WriteConsoleW(handle, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
    return;
  }
  std::fwrite(text.data(), 1, text.size(), stream);
}

RedirectableObject* CreateImage(const std::string& path, int kind) {
  return CDExtractionCreateImageObjectW(Wide(path).c_str(), kind);
}

RedirectableObject* CreateImageWithFormat(const std::string& path, int kind,
                                          const std::string& format) {
  return CDExtractionCreateImageObjectWithFormatW(Wide(path).c_str(), kind, format.c_str());
}

void ClearEnvironment(const char* name) {
  ::SetEnvironmentVariableA(name, nullptr);
  const std::string empty = std::string(name) + "=";
  ::_putenv(empty.c_str());
}

int WriteImage(RedirectableObject* entry, const std::string& output, int blockLimit,
               MirraneCopyProgress progress, void* user) {
  return CDExtractionWriteImageWithProgressW(entry, Wide(output).c_str(), blockLimit, progress,
                                             user);
}

int ChangeImage(ExtractionContext* context, const std::string& path) {
  return CDExtractionChangeImageW(context, Wide(path).c_str());
}

int EstablishConnection(ExtractionContext* context, const std::string& host, int port, bool secure,
                        const std::string& user, const std::string& password, int virtualDrive,
                        RedirectableObject* entry, bool write, MirraneWindow target) {
  std::wstring widePassword = Wide(password);
  const int result = CDExtractionEstablishConnectionW(
      context, Wide(host).c_str(), port, secure ? 1 : 0, Wide(user).c_str(), widePassword.c_str(),
      virtualDrive, entry, write ? 1 : 0, target);
  base::Wipe(widePassword);
  return result;
}

}  // namespace mirrane::share
