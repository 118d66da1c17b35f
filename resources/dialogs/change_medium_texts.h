// The texts of the change-medium prompt (dialog 110). The prompt always comes from the library's
// own module; on systems without dialogs its text is the host's question.
#ifndef MIRRANE_CHANGE_MEDIUM_TEXTS_H_
#define MIRRANE_CHANGE_MEDIUM_TEXTS_H_

#define MIRRANE_CHANGE_MEDIUM_CAPTION "Dialog"
#define MIRRANE_CHANGE_MEDIUM_TEXT "Please change the medium and press OK"
#define MIRRANE_CHANGE_MEDIUM_OK "OK"
#define MIRRANE_CHANGE_MEDIUM_CANCEL "Cancel"

#endif  // MIRRANE_CHANGE_MEDIUM_TEXTS_H_
