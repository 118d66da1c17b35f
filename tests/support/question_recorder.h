// Answers the library's yes/no questions for a test and records the last one asked.
#ifndef MIRRANE_TESTS_SUPPORT_QUESTION_RECORDER_H_
#define MIRRANE_TESTS_SUPPORT_QUESTION_RECORDER_H_

#include <string>

#include "mirrane/mirrane.h"
#include "ui/message.h"

namespace mirrane::testing {

// While one exists, every question goes to it: it counts the questions, keeps the last one's
// owner, text and caption, and gives `answer`.
class QuestionRecorder {
 public:
  QuestionRecorder() {
    current_ = this;
    ui::SetQuestionForTesting(&Ask);
  }
  ~QuestionRecorder() {
    ui::SetQuestionForTesting(nullptr);
    current_ = nullptr;
  }
  QuestionRecorder(const QuestionRecorder&) = delete;
  QuestionRecorder& operator=(const QuestionRecorder&) = delete;

  int asked = 0;
  bool answer = true;
  std::wstring text;
  std::wstring caption;
  MirraneWindow owner = nullptr;

 private:
  static bool Ask(MirraneWindow owner, const wchar_t* text, const wchar_t* caption) {
    QuestionRecorder& question = *current_;
    ++question.asked;
    question.owner = owner;
    question.text = text;
    question.caption = caption;
    return question.answer;
  }

  static inline QuestionRecorder* current_ = nullptr;
};

}  // namespace mirrane::testing

#endif  // MIRRANE_TESTS_SUPPORT_QUESTION_RECORDER_H_
