// Exported functions: library start and end, result messages, the question callback.
#include "api/library_state.h"
#include "base/result_code.h"
#include "language/language.h"
#include "mirrane/mirrane.h"
#include "platform/question.h"
#include "platform/socket_library.h"
#include "transport/ssl_library.h"

using mirrane::Library;

extern "C" {

int MIRRANE_CALL CDExtractionInitLibrary(int startWinsock, int startSsl) {
  mirrane::LibraryState& library = Library();
  if (library.libraryInitialised) return mirrane::code::kAlreadyInitialised;
  library.winsockRequested = startWinsock;
  library.sslRequested = startSsl;
  if (!mirrane::IsPlatformSupported()) return mirrane::code::kPlatformNotSupported;
  if (startWinsock != 0 && !mirrane::platform::StartSockets()) {
    return mirrane::code::kWinsockFailed;
  }
  if (startSsl != 0) mirrane::InitialiseSslLibrary();
  library.messages.Build();
  library.libraryInitialised = true;
  return mirrane::code::kOk;
}

int MIRRANE_CALL CDExtractionCleanupLibrary(void) {
  mirrane::LibraryState& library = Library();
  if (library.winsockRequested != 0) mirrane::platform::CleanupSockets();
  library.messages.Clear();
  library.libraryInitialised = false;
  return mirrane::code::kOk;
}

int MIRRANE_CALL CDExtractionGetNumberOfSupportedDrives(void) {
  return 2;
}

const char* MIRRANE_CALL CDExtractionGetErrorStringA(int code) {
  return Library().messages.Narrow(code);
}

const wchar_t* MIRRANE_CALL CDExtractionGetErrorStringW(int code) {
  return Library().messages.Wide(code);
}

void MIRRANE_CALL CDExtractionSetQuestionCallback(MirraneQuestionCallback callback, void* user) {
  mirrane::platform::SetQuestionCallback(callback, user);
}

}  // extern "C"
