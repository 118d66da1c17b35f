/*
 * Puts yes/no questions to the user, both the tool's own and those the library raises through a
 * callback. InstallLibraryQuestions registers AskQuestion together with the static flags;
 * AnswerLibraryYes and SetLibraryWriting change these later, and AskQuestion reads them afresh for
 * each question.
 */
#include "questions.h"

#include <atomic>
#include <cctype>
#include <cstdio>
#include <iostream>

#include "console.h"
#include "mirrane/mirrane.h"
#include "system_text.h"

namespace mirrane::share {
namespace {

struct QuestionAnswers {
  std::atomic<bool> assumeYes{false};
  std::atomic<bool> writing{false};
};
QuestionAnswers questionAnswers;

int MIRRANE_CALL AskQuestion(void* user, const wchar_t* text, const wchar_t* caption) {
  const QuestionAnswers& answers = *static_cast<QuestionAnswers*>(user);
  if (answers.assumeYes.load()) return 1;
  std::string question = TextOf(caption);
  if (!question.empty()) question += ": ";
  question += TextOf(text);
  const bool writing = answers.writing.load();
  return Confirm(question, !writing, !writing) ? 1 : 0;
}

}  // namespace

bool Confirm(const std::string& question, bool onEnter, bool unattended) {
  if (!InputIsTerminal()) return unattended;
  Say(stderr, "%s [%s] ", question.c_str(), onEnter ? "Y/n" : "y/N");
  std::fflush(stderr);
  std::string answer;
  // End of input is a no even when `onEnter` is true; only an empty line takes that default.
  if (!std::getline(std::cin, answer)) return false;
  if (answer.empty()) return onEnter;
  char first = static_cast<char>(std::tolower(static_cast<unsigned char>(answer[0])));
  // Only the first character counts: "Yes" is a yes, " yes" with a leading space is a no.
  return first == 'y';
}

void InstallLibraryQuestions(bool assumeYes) {
  questionAnswers.assumeYes.store(assumeYes);
  CDExtractionSetQuestionCallback(AskQuestion, &questionAnswers);
}

void AnswerLibraryYes() {
  questionAnswers.assumeYes.store(true);
}

void SetLibraryWriting(bool writing) {
  questionAnswers.writing.store(writing);
}

}  // namespace mirrane::share
