// The texts of the main dialog (dialog 102) in English. Every language has a file of this name
// that defines the same names; the one layout of the dialog takes its texts from them.
#ifndef MIRRANE_DIALOG_TEXTS_H_
#define MIRRANE_DIALOG_TEXTS_H_

#define MIRRANE_DLG_CAPTION "Mirrane"
#define MIRRANE_DLG_SECURE "&Secure Connection"
#define MIRRANE_DLG_CONNECT "&Connect"
#define MIRRANE_DLG_DISCONNECT "&Disconnect"
#define MIRRANE_DLG_EXIT "E&xit"
#define MIRRANE_DLG_HIDE "&Hide to Tray"
#define MIRRANE_DLG_REFRESH "Re&fresh"
#define MIRRANE_DLG_VIRTUAL_FRAME "Virtual Drive and Device Authentication"
#define MIRRANE_DLG_CONNECTION_FRAME "Connection Parameters"
#define MIRRANE_DLG_USERNAME "&Username:"
#define MIRRANE_DLG_PASSWORD "P&assword:"
#define MIRRANE_DLG_DEVICE "D&evice:"
#define MIRRANE_DLG_PORT "&Port:"
#define MIRRANE_DLG_ISO "ISO"
#define MIRRANE_DLG_DRIVE "D&rive:"
#define MIRRANE_DLG_WRITE_SUPPORT "Enable &Write Support"
#define MIRRANE_DLG_WRITE_WARNING "WARNING: This might destroy all data on the shared media!"
#define MIRRANE_DLG_VIRTUAL_DRIVE "&Virtual Drive:"
#define MIRRANE_DLG_VIRTUAL_HINT "(Some devices use only Drive 1)"
#define MIRRANE_DLG_CHANGE_MEDIUM "Change &Medium"

#endif  // MIRRANE_DIALOG_TEXTS_H_
