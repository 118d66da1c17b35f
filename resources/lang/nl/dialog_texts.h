// The texts of the main dialog (dialog 102) in Dutch, UTF-8: the same names as
// lang/en/dialog_texts.h, each about as long as the English, so that it fits its control.
#ifndef MIRRANE_DIALOG_TEXTS_H_
#define MIRRANE_DIALOG_TEXTS_H_

#define MIRRANE_DLG_CAPTION "Mirrane"
#define MIRRANE_DLG_SECURE "Beve&iligde verbinding"
#define MIRRANE_DLG_CONNECT "&Verbinden"
#define MIRRANE_DLG_DISCONNECT "Verbinding ver&breken"
#define MIRRANE_DLG_EXIT "Afsl&uiten"
#define MIRRANE_DLG_HIDE "V&erbergen"
#define MIRRANE_DLG_REFRESH "Ver&nieuwen"
#define MIRRANE_DLG_VIRTUAL_FRAME "Virtueel station en apparaatverificatie"
#define MIRRANE_DLG_CONNECTION_FRAME "Verbindingsparameters"
#define MIRRANE_DLG_USERNAME "&Gebruikersnaam:"
#define MIRRANE_DLG_PASSWORD "&Wachtwoord:"
#define MIRRANE_DLG_DEVICE "&Apparaat:"
#define MIRRANE_DLG_PORT "&Poort:"
#define MIRRANE_DLG_ISO "ISO"
#define MIRRANE_DLG_DRIVE "&Station:"
#define MIRRANE_DLG_WRITE_SUPPORT "Sch&rijven toestaan"
#define MIRRANE_DLG_WRITE_WARNING "WAARSCHUWING: alle gegevens op het medium kunnen verloren gaan!"
#define MIRRANE_DLG_VIRTUAL_DRIVE "Vir&tueel station:"
#define MIRRANE_DLG_VIRTUAL_HINT "(Sommige apparaten: alleen station 1)"
#define MIRRANE_DLG_CHANGE_MEDIUM "&Medium wisselen"

#endif  // MIRRANE_DIALOG_TEXTS_H_
