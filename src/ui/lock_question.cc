#include "ui/lock_question.h"

#include <string>

#include "language/text.h"
#include "resources/resource_ids.h"
#include "ui/message.h"

namespace mirrane::ui {
namespace {

// The loader's buffers, terminator included.
constexpr std::size_t kTextCapacity = 1000;
constexpr std::size_t kCaptionCapacity = 100;

}  // namespace

bool AskToServeUnlocked(MirraneWindow owner, bool writeSupport) {
  const std::wstring text = language::LoadText(IDS_LOCK_WARNING_TEXT, kTextCapacity);
  const std::wstring caption = language::LoadText(IDS_LOCK_WARNING_CAPTION, kCaptionCapacity);
  const unsigned style = kMbYesNo | kMbIconQuestion | (writeSupport ? kMbDefaultNo : 0u);
  return ShowMessage(owner, style, text.c_str(), L"%ls", caption.c_str()) == kIdYes;
}

}  // namespace mirrane::ui
