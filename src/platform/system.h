// The system interface of the library core: module and string resources, code pages, version
// facts, posted notifications and the yes/no question. Each operating system supplies it in
// src/platform/win32/ or src/platform/posix/; the core never asks the system directly.
#ifndef MIRRANE_PLATFORM_SYSTEM_H_
#define MIRRANE_PLATFORM_SYSTEM_H_

#include <cstdint>

#include "mirrane/mirrane.h"

namespace mirrane::platform {

// A loaded module (the library itself, or a language module). Null names no module.
using ModuleHandle = void*;

// The library's own module: the handle its entry point received on Windows; on POSIX a fixed
// non-null token that stands for the built-in resources.
ModuleHandle OwnModule();
void SetOwnModule(ModuleHandle module);

// Loads string resource `id` of `module` into `buffer` (at most size - 1 characters and a
// terminator). Returns the number of characters stored; 0 (and an empty buffer) when missing.
int LoadStringNarrow(ModuleHandle module, unsigned id, char* buffer, int size);
int LoadStringWide(ModuleHandle module, unsigned id, wchar_t* buffer, int size);

// Code-page conversions with the semantics of MultiByteToWideChar / WideCharToMultiByte: the
// narrow side is the system code page on Windows and UTF-8 elsewhere. `length` counts input
// units without a terminator. With a null output they return the length needed; otherwise the
// number of units written (no terminator is added). 0 means nothing could be converted.
int NarrowToWideUnits(const char* input, int length, wchar_t* output, int outputSize);
int WideToNarrowUnits(const wchar_t* input, int length, char* output, int outputSize);

// The facts the platform check rests on.
struct VersionFacts {
  bool obtained = false;         // version information could be obtained at all
  std::uint32_t platformId = 0;  // 2 is the NT family
  std::uint32_t majorVersion = 0;
};
// Asks the operating system afresh on every call.
VersionFacts QueryVersionFacts();

// Posts a notification to a host's window (PostMessageW on Windows, the sink's post elsewhere).
// A null window is ignored.
void PostNotification(MirraneWindow window, unsigned message, std::uintptr_t wParam,
                      std::intptr_t lParam);

// Asks a yes/no question owned by `owner`; true when the answer is yes.
bool AskYesNo(MirraneWindow owner, const wchar_t* text, const wchar_t* caption);
// POSIX hosts answer the question through a callback (see CDExtractionSetQuestionCallback).
void SetQuestionCallback(MirraneQuestionCallback callback, void* user);

// Starts and cleans up the socket library (WSAStartup / WSACleanup with version 2.2). POSIX has
// nothing to start: StartSockets returns true.
bool StartSockets();
void CleanupSockets();

}  // namespace mirrane::platform

#endif  // MIRRANE_PLATFORM_SYSTEM_H_
