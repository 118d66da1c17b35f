// The questions to the user: the caption's formatting and the lock question's texts.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "mirrane/mirrane.h"
#include "platform/question.h"
#include "tests/support/question_recorder.h"
#include "ui/lock_question.h"
#include "ui/message.h"

namespace mirrane::ui {
namespace {

class Questions : public ::testing::Test {
 protected:
  // Takes the place of the user: `answer` chooses yes or no, and the recorder keeps what was
  // asked. Being a member, it starts afresh for each test.
  testing::QuestionRecorder question;
};

TEST_F(Questions, ShowMessageFormatsTheCaptionOnly) {
  question.answer = false;
  EXPECT_EQ(
      ShowMessage(nullptr, kMbYesNo | kMbIconQuestion, L"100%s", L"%ls and %d", L"caption", 7),
      kIdNo);
  // The text must come through with its percent sign untouched, as it is not a format string.
  EXPECT_EQ(question.text, L"100%s");
  EXPECT_EQ(question.caption, L"caption and 7");
  question.answer = true;
  const std::wstring longCaption(9000, L'x');
  EXPECT_EQ(ShowMessage(nullptr, kMbYesNo | kMbIconQuestion, L"t", L"%ls", longCaption.c_str()),
            kIdYes);
  // A caption of 9000 characters is cut to 8191, not refused, and the question is still asked.
  EXPECT_EQ(question.caption.size(), 8191u);
  EXPECT_EQ(question.asked, 2);
}

TEST_F(Questions, LockQuestionWarnsAndFollowsTheAnswer) {
  auto* window = reinterpret_cast<MirraneWindow>(static_cast<std::uintptr_t>(0x4321));
  for (const bool writeSupport : {true, false}) {
    for (const bool answer : {true, false}) {
      question.answer = answer;
      EXPECT_EQ(AskToServeUnlocked(window, writeSupport), answer);
    }
  }
  EXPECT_EQ(question.asked, 4);
  EXPECT_EQ(question.owner, window);
  EXPECT_EQ(question.text.rfind(L"Access to the selected drive could not be locked.", 0), 0u)
      << std::string(question.text.begin(), question.text.end());
  EXPECT_NE(question.text.find(L"\nDo you want to share the drive anyway?"), std::wstring::npos);
  EXPECT_EQ(question.caption, L"Locking drive failed");
}

#ifndef _WIN32
// A host that set no question callback has nobody to ask: the question takes its default
// answer, no when the device may write to the drive, yes when it only reads.
TEST(QuestionsWithoutAPrompt, LockQuestionRefusesOnlyWithWriteSupport) {
  platform::SetQuestionCallback(nullptr, nullptr);
  EXPECT_FALSE(AskToServeUnlocked(nullptr, true));
  EXPECT_TRUE(AskToServeUnlocked(nullptr, false));
  EXPECT_EQ(ShowMessage(nullptr, kMbYesNo | kMbDefaultNo, L"t", L"c"), kIdNo);
  EXPECT_EQ(ShowMessage(nullptr, kMbYesNo, L"t", L"c"), kIdYes);
}
#endif

}  // namespace
}  // namespace mirrane::ui
