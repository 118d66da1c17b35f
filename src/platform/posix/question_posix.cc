// The yes/no question on POSIX systems: the host's callback answers it.
#include <mutex>

#include "platform/question.h"

namespace mirrane::platform {
namespace {

// Guards the callback and its user pointer as a pair, so that AskYesNo never combines one
// registration's function with another's pointer.
std::mutex questionMutex;
MirraneQuestionCallback questionCallback = nullptr;
void* questionUser = nullptr;

}  // namespace

bool AskYesNo(MirraneWindow /*owner*/, const wchar_t* text, const wchar_t* caption,
              DefaultAnswer answer) {
  // Copied under the lock and called after it is released, so the callback may itself call
  // SetQuestionCallback without deadlock.
  MirraneQuestionCallback callback;
  void* user;
  {
    std::lock_guard<std::mutex> hold(questionMutex);
    callback = questionCallback;
    user = questionUser;
  }
  if (callback == nullptr) return answer == DefaultAnswer::kYes;
  return callback(user, text, caption) != 0;
}

void SetQuestionCallback(MirraneQuestionCallback callback, void* user) {
  std::lock_guard<std::mutex> hold(questionMutex);
  questionCallback = callback;
  questionUser = user;
}

}  // namespace mirrane::platform
