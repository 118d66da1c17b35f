/*
 * Handles text, the environment and calls to the library in narrow strings. Paths and strings keep
 * their bytes, wide text is converted character by character in the current locale, and the image
 * and connection functions hand C strings to the library's A variants.
 */
#include <climits>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "base/secret.h"
#include "system_text.h"

namespace mirrane::share {

std::filesystem::path PathOf(const std::string& text) {
  return std::filesystem::path(text);
}

std::string TextOf(const std::filesystem::path& path) {
  return path.string();
}

// The locale's own conversion, as the terminal shows it.
std::string TextOf(const wchar_t* text) {
  std::string out;
  std::mbstate_t state{};
  char buffer[MB_LEN_MAX];
  for (; text != nullptr && *text != 0; ++text) {
    // `state` carries the shift state from one character to the next, so it lives outside the
    // loop. A character the locale lacks becomes '?': L"aéb" gives "a?b" where é cannot be
    // encoded.
    const std::size_t length = std::wcrtomb(buffer, *text, &state);
    if (length == static_cast<std::size_t>(-1)) {
      out += '?';
      // A failed conversion leaves the state unspecified, so the next character starts from a
      // fresh one.
      state = std::mbstate_t{};
    } else {
      out.append(buffer, length);
    }
  }
  return out;
}

// A variable set to empty text gives true and an empty `*value`; an unset one gives false and
// leaves `*value` alone.
bool GetEnvironment(const char* name, std::string* value) {
  const char* text = std::getenv(name);
  if (text == nullptr) return false;
  *value = text;
  return true;
}

void Write(std::FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
}

RedirectableObject* CreateImage(const std::string& path, int kind) {
  return CDExtractionCreateImageObjectA(path.c_str(), kind);
}

RedirectableObject* CreateImageWithFormat(const std::string& path, int kind,
                                          const std::string& format) {
  return CDExtractionCreateImageObjectWithFormatA(path.c_str(), kind, format.c_str());
}

void ClearEnvironment(const char* name) {
  // The value is wiped where it lies too: the process's first environment stays readable
  // (/proc/PID/environ) after unsetenv.
  if (char* value = std::getenv(name)) {
    // The wiping has to come before unsetenv, which removes the entry through which getenv finds
    // the value.
    base::WipeBytes(value, std::strlen(value));
  }
  ::unsetenv(name);
}

int WriteImage(RedirectableObject* entry, const std::string& output, int blockLimit,
               MirraneCopyProgress progress, void* user) {
  return CDExtractionWriteImageWithProgressA(entry, output.c_str(), blockLimit, progress, user);
}

int ChangeImage(ExtractionContext* context, const std::string& path) {
  return CDExtractionChangeImageA(context, path.c_str());
}

int EstablishConnection(ExtractionContext* context, const std::string& host, int port, bool secure,
                        const std::string& user, const std::string& password, int virtualDrive,
                        RedirectableObject* entry, bool write, MirraneWindow target) {
  return CDExtractionEstablishConnectionA(context, host.c_str(), port, secure ? 1 : 0, user.c_str(),
                                          password.c_str(), virtualDrive, entry, write ? 1 : 0,
                                          target);
}

}  // namespace mirrane::share
