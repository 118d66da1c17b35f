// The yes/no question on Windows is a message box.
#include <windows.h>

#include "platform/question.h"

namespace mirrane::platform {

// A message box can always be answered, so the default answer is not needed.
bool AskYesNo(MirraneWindow owner, const wchar_t* text, const wchar_t* caption, DefaultAnswer) {
  return MessageBoxW(owner, text, caption, MB_YESNO | MB_ICONQUESTION) == IDYES;
}

// Windows asks with a message box; the callback is for hosts without one.
void SetQuestionCallback(MirraneQuestionCallback, void*) {}

}  // namespace mirrane::platform
