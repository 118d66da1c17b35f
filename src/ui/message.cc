#include "ui/message.h"

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cwchar>

#include "platform/question.h"

namespace mirrane::ui {
namespace {

constexpr std::size_t kCaptionLength = 8192;

#if MIRRANE_TEST_HOOKS
std::atomic<Question> testQuestion{nullptr};
#endif

}  // namespace

#if MIRRANE_TEST_HOOKS
void SetQuestionForTesting(Question question) {
  testQuestion.store(question);
}
#endif

// The style is that of every question of the library (yes/no with the question icon), which
// platform::AskYesNo shows; of the style only the default answer is passed on.
int ShowMessage(MirraneWindow owner, unsigned style, const wchar_t* text,
                const wchar_t* captionFormat, ...) {
  wchar_t caption[kCaptionLength];
  caption[0] = L'\0';
  va_list arguments;
  va_start(arguments, captionFormat);
  std::vswprintf(caption, kCaptionLength, captionFormat, arguments);
  va_end(arguments);
  caption[kCaptionLength - 1] = L'\0';
  const platform::DefaultAnswer fallback =
      (style & kMbDefaultNo) != 0 ? platform::DefaultAnswer::kNo : platform::DefaultAnswer::kYes;
#if MIRRANE_TEST_HOOKS
  const Question question = testQuestion.load();
  const bool yes = question ? question(owner, text, caption)
                            : platform::AskYesNo(owner, text, caption, fallback);
#else
  const bool yes = platform::AskYesNo(owner, text, caption, fallback);
#endif
  return yes ? kIdYes : kIdNo;
}

}  // namespace mirrane::ui
