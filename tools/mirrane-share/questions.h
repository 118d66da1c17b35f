// Questions to the user on the terminal: the tool's own yes/no questions and the library's
// (the volume-lock question, through CDExtractionSetQuestionCallback).
//
// Thread rules: Confirm reads standard input and may be called by one thread at a time. The
// library asks its questions on the thread that connects (a share's link threads); the answers
// it is given are atomic, and set by the main thread before and while the links run.
#pragma once

#include <string>

namespace mirrane::share {

// Asks a yes/no question on the terminal; `onEnter` is the answer of an empty line. Without a
// terminal nobody is asked and the answer is `unattended`.
bool Confirm(const std::string& question, bool onEnter, bool unattended);

// How the library's questions are answered: yes with --yes or once the user allowed writing to
// a mounted drive (AnswerLibraryYes); while the device may write (SetLibraryWriting), no by
// default, and without a terminal no; otherwise yes by default.
void InstallLibraryQuestions(bool assumeYes);
void AnswerLibraryYes();
void SetLibraryWriting(bool writing);

}  // namespace mirrane::share
