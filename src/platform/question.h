// A yes/no question to the person at the computer: a message box on Windows, the host's
// callback on POSIX systems.
#ifndef MIRRANE_PLATFORM_QUESTION_H_
#define MIRRANE_PLATFORM_QUESTION_H_

#include "mirrane/mirrane.h"

namespace mirrane::platform {

// The answer of a question that nobody can be asked (a POSIX host without a callback).
enum class DefaultAnswer { kYes, kNo };

// Asks a yes/no question owned by `owner`; true when the answer is yes.
bool AskYesNo(MirraneWindow owner, const wchar_t* text, const wchar_t* caption,
              DefaultAnswer answer = DefaultAnswer::kYes);
// POSIX hosts answer the question through a callback (see CDExtractionSetQuestionCallback).
void SetQuestionCallback(MirraneQuestionCallback callback, void* user);

}  // namespace mirrane::platform

#endif  // MIRRANE_PLATFORM_QUESTION_H_
