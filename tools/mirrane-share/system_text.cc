/*
 * Builds formatted output and fetches the library's texts, using the Write and TextOf of the
 * platform at hand.
 */
#include "system_text.h"

#include <cstdarg>
#include <vector>

namespace mirrane::share {

void Say(std::FILE* stream, const char* format, ...) {
  std::va_list arguments;
  va_start(arguments, format);
  // The measuring pass uses up its argument list, so the pass that formats needs a copy taken
  // beforehand.
  std::va_list again;
  va_copy(again, arguments);
  const int length = std::vsnprintf(nullptr, 0, format, arguments);
  va_end(arguments);
  if (length > 0) {
    // One extra character for the terminating null, which is not written out.
    std::vector<char> text(static_cast<size_t>(length) + 1);
    std::vsnprintf(text.data(), text.size(), format, again);
    Write(stream, std::string(text.data(), static_cast<size_t>(length)));
  }
  va_end(again);
}

std::string LibraryMessage(int code) {
  const std::string text = TextOf(CDExtractionGetErrorStringW(code));
  return text.empty() ? "unknown result code" : text;
}

std::string EntryName(RedirectableObject* entry) {
  return TextOf(CDExtractionGetRedirectableObjectNameW(entry));
}

std::string CertificateProblemText(ExtractionContext* context) {
  return TextOf(CDExtractionGetCertificateProblemTextW(context));
}

}  // namespace mirrane::share
