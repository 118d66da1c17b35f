// Questions to the person at the computer, asked through platform::AskYesNo: a message box on
// Windows, the host's callback on POSIX systems.
#ifndef MIRRANE_UI_MESSAGE_H_
#define MIRRANE_UI_MESSAGE_H_

#include "mirrane/mirrane.h"

namespace mirrane::ui {

inline constexpr int kIdYes = 6;
inline constexpr int kIdNo = 7;
inline constexpr unsigned kMbYesNo = 0x4;
inline constexpr unsigned kMbIconQuestion = 0x20;
// No is the default answer: the focused button of the message box, the answer of a POSIX host
// that set no question callback.
inline constexpr unsigned kMbDefaultNo = 0x100;

// Formats the caption (wide printf rules, at most 8191 characters; the text is shown unchanged)
// and asks the yes/no question; returns kIdYes or kIdNo.
int ShowMessage(MirraneWindow owner, unsigned style, const wchar_t* text,
                const wchar_t* captionFormat, ...);

#if MIRRANE_TEST_HOOKS
// Tests answer the questions themselves: true for yes. Null restores platform::AskYesNo. Only in
// builds with the test hooks.
using Question = bool (*)(MirraneWindow owner, const wchar_t* text, const wchar_t* caption);
void SetQuestionForTesting(Question question);
#endif

}  // namespace mirrane::ui

#endif  // MIRRANE_UI_MESSAGE_H_
