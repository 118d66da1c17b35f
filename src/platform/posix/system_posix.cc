// The system interface on POSIX systems: built-in string table, UTF-8 as the narrow code page,
// version facts from uname(), notifications through the host's sink, the question through the
// host's callback.
#include <sys/utsname.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/system.h"

namespace mirrane::platform {
namespace {

struct StringEntry {
  unsigned id;
  const wchar_t* text;
};

constexpr StringEntry kStrings[] = {
#include "string_table.inc"
};

// Stands for the library's own resources; a language module would be another handle.
char ownModuleToken;
std::atomic<ModuleHandle> ownModule{&ownModuleToken};

const wchar_t* FindString(ModuleHandle module, unsigned id) {
  if (module != OwnModule()) return nullptr;
  for (const StringEntry& entry : kStrings) {
    if (entry.id == id) return entry.text;
  }
  return nullptr;
}

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one UTF-8 sequence at input[*pos]; malformed bytes decode as U+FFFD, one at a time.
char32_t DecodeUtf8(const unsigned char* input, int length, int* pos) {
  unsigned char lead = input[*pos];
  int extra;
  char32_t value;
  char32_t minimum;
  if (lead < 0x80) {
    ++*pos;
    return lead;
  } else if ((lead & 0xE0) == 0xC0) {
    extra = 1, value = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    extra = 2, value = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    extra = 3, value = lead & 0x07, minimum = 0x10000;
  } else {
    ++*pos;
    return kReplacement;
  }
  if (*pos + extra >= length) {
    ++*pos;
    return kReplacement;
  }
  for (int i = 1; i <= extra; ++i) {
    unsigned char next = input[*pos + i];
    if ((next & 0xC0) != 0x80) {
      ++*pos;
      return kReplacement;
    }
    value = (value << 6) | (next & 0x3F);
  }
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    ++*pos;
    return kReplacement;
  }
  *pos += extra + 1;
  return value;
}

int EncodeUtf8(char32_t value, char* out) {
  if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) value = '?';
  if (value < 0x80) {
    out[0] = static_cast<char>(value);
    return 1;
  }
  if (value < 0x800) {
    out[0] = static_cast<char>(0xC0 | (value >> 6));
    out[1] = static_cast<char>(0x80 | (value & 0x3F));
    return 2;
  }
  if (value < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (value >> 12));
    out[1] = static_cast<char>(0x80 | ((value >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (value & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (value >> 18));
  out[1] = static_cast<char>(0x80 | ((value >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((value >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (value & 0x3F));
  return 4;
}

std::mutex questionMutex;
MirraneQuestionCallback questionCallback = nullptr;
void* questionUser = nullptr;

}  // namespace

ModuleHandle OwnModule() {
  return ownModule.load();
}
void SetOwnModule(ModuleHandle module) {
  ownModule.store(module ? module : &ownModuleToken);
}

int LoadStringWide(ModuleHandle module, unsigned id, wchar_t* buffer, int size) {
  if (buffer == nullptr || size <= 0) return 0;
  buffer[0] = L'\0';
  const wchar_t* text = FindString(module, id);
  if (text == nullptr) return 0;
  int length = 0;
  while (text[length] != L'\0' && length < size - 1) {
    buffer[length] = text[length];
    ++length;
  }
  buffer[length] = L'\0';
  return length;
}

int LoadStringNarrow(ModuleHandle module, unsigned id, char* buffer, int size) {
  if (buffer == nullptr || size <= 0) return 0;
  buffer[0] = '\0';
  const wchar_t* text = FindString(module, id);
  if (text == nullptr) return 0;
  // Whole characters only: stop where the next one no longer fits.
  int length = 0;
  for (const wchar_t* p = text; *p != L'\0'; ++p) {
    char encoded[4];
    int n = EncodeUtf8(static_cast<char32_t>(*p), encoded);
    if (length + n > size - 1) break;
    std::memcpy(buffer + length, encoded, n);
    length += n;
  }
  buffer[length] = '\0';
  return length;
}

int NarrowToWideUnits(const char* input, int length, wchar_t* output, int outputSize) {
  if (input == nullptr || length <= 0) return 0;
  const auto* bytes = reinterpret_cast<const unsigned char*>(input);
  int pos = 0;
  int count = 0;
  while (pos < length) {
    char32_t value = DecodeUtf8(bytes, length, &pos);
    if (output != nullptr) {
      if (count >= outputSize) return 0;
      output[count] = static_cast<wchar_t>(value);
    }
    ++count;
  }
  return count;
}

int WideToNarrowUnits(const wchar_t* input, int length, char* output, int outputSize) {
  if (input == nullptr || length <= 0) return 0;
  int count = 0;
  for (int i = 0; i < length; ++i) {
    char encoded[4];
    int n = EncodeUtf8(static_cast<char32_t>(input[i]), encoded);
    if (output != nullptr) {
      if (count + n > outputSize) return 0;
      std::memcpy(output + count, encoded, n);
    }
    count += n;
  }
  return count;
}

// The family is read from the kernel's name: Linux counts as the supported family (2); any
// other system reports another family. The major version is the leading number of the release
// plus 3, so that Linux 2 — the first with the block-device and SCSI interfaces the library
// uses — stands where Windows 2000 (5) stands, and every Linux kernel from 2.0 on passes the
// rule of the platform check ("6.1.0-18-amd64" gives 9). The rule itself applies unchanged.
VersionFacts QueryVersionFacts() {
  VersionFacts facts;
  struct utsname name;
  if (uname(&name) != 0) return facts;
  facts.obtained = true;
  facts.platformId = std::strcmp(name.sysname, "Linux") == 0 ? 2u : 0u;
  facts.majorVersion = static_cast<std::uint32_t>(std::strtoul(name.release, nullptr, 10)) + 3;
  return facts;
}

void PostNotification(MirraneWindow window, unsigned message, std::uintptr_t wParam,
                      std::intptr_t lParam) {
  if (window == nullptr || window->post == nullptr) return;
  window->post(window, message, wParam, lParam);
}

bool AskYesNo(MirraneWindow /*owner*/, const wchar_t* text, const wchar_t* caption) {
  MirraneQuestionCallback callback;
  void* user;
  {
    std::lock_guard<std::mutex> hold(questionMutex);
    callback = questionCallback;
    user = questionUser;
  }
  if (callback == nullptr) return true;  // the question's default button
  return callback(user, text, caption) != 0;
}

void SetQuestionCallback(MirraneQuestionCallback callback, void* user) {
  std::lock_guard<std::mutex> hold(questionMutex);
  questionCallback = callback;
  questionUser = user;
}

bool StartSockets() {
  return true;
}
void CleanupSockets() {}

}  // namespace mirrane::platform
