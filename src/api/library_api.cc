// Exported functions: library start and end, result messages, the question callback.
#include "api/guard.h"
#include "api/library_state.h"
#include "base/result_code.h"
#include "language/language.h"
#include "mirrane/mirrane.h"
#include "platform/question.h"
#include "platform/socket_library.h"
#include "transport/ssl_library.h"

using namespace mirrane;

namespace {

ResultCode StartLibrary(LibraryState& library, int startWinsock, int startSsl) {
  if (library.libraryInitialised) return code::kAlreadyInitialised;
  library.winsockRequested = startWinsock;
  library.sslRequested = startSsl;
  if (!IsPlatformSupported()) return code::kPlatformNotSupported;
  if (startWinsock != 0 && !platform::StartSockets()) return code::kWinsockFailed;
  if (startSsl != 0) InitialiseSslLibrary();
  try {
    library.messages.Build();
  } catch (...) {
    // A table loaded in part would give texts before the library is started.
    library.messages.Clear();
    throw;
  }
  library.libraryInitialised = true;
  return code::kOk;
}

}  // namespace

extern "C" {

// Memory running out while the library starts gives code::kCannotInitialise; the library then
// stays unstarted (CDExtractionCleanupLibrary ends the sockets it may have started).
int MIRRANE_CALL CDExtractionInitLibrary(int startWinsock, int startSsl) {
  return Guarded<int>(code::kCannotInitialise,
                      [&] { return StartLibrary(Library(), startWinsock, startSsl); });
}

int MIRRANE_CALL CDExtractionCleanupLibrary(void) {
  return Guarded<int>(code::kOk, [] {
    LibraryState& library = Library();
    if (library.winsockRequested != 0) platform::CleanupSockets();
    library.messages.Clear();
    library.libraryInitialised = false;
    return code::kOk;
  });
}

int MIRRANE_CALL CDExtractionGetVersion(void) {
  return Guarded<int>(MIRRANE_VERSION_NUMBER, [] { return MIRRANE_VERSION_NUMBER; });
}

int MIRRANE_CALL CDExtractionGetNumberOfSupportedDrives(void) {
  return Guarded<int>(2, [] { return 2; });
}

const char* MIRRANE_CALL CDExtractionGetErrorStringA(int code) {
  return Guarded<const char*>(nullptr, [code] { return Library().messages.Narrow(code); });
}

const wchar_t* MIRRANE_CALL CDExtractionGetErrorStringW(int code) {
  return Guarded<const wchar_t*>(nullptr, [code] { return Library().messages.Wide(code); });
}

void MIRRANE_CALL CDExtractionSetQuestionCallback(MirraneQuestionCallback callback, void* user) {
  Guarded([&] { platform::SetQuestionCallback(callback, user); });
}

}  // extern "C"
