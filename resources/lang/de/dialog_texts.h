// The texts of the main dialog (dialog 102) in German, UTF-8: the same names as
// lang/en/dialog_texts.h, each about as long as the English, so that it fits its control.
#ifndef MIRRANE_DIALOG_TEXTS_H_
#define MIRRANE_DIALOG_TEXTS_H_

#define MIRRANE_DLG_CAPTION "Mirrane"
#define MIRRANE_DLG_SECURE "&Sichere Verbindung"
#define MIRRANE_DLG_CONNECT "&Verbinden"
#define MIRRANE_DLG_DISCONNECT "&Trennen"
#define MIRRANE_DLG_EXIT "Be&enden"
#define MIRRANE_DLG_HIDE "&Ausblenden"
#define MIRRANE_DLG_REFRESH "A&ktualisieren"
#define MIRRANE_DLG_VIRTUAL_FRAME "Virtuelles Laufwerk und Anmeldung"
#define MIRRANE_DLG_CONNECTION_FRAME "Verbindungsparameter"
#define MIRRANE_DLG_USERNAME "&Benutzername:"
#define MIRRANE_DLG_PASSWORD "Kenn&wort:"
#define MIRRANE_DLG_DEVICE "&Gerät:"
#define MIRRANE_DLG_PORT "&Port:"
#define MIRRANE_DLG_ISO "ISO"
#define MIRRANE_DLG_DRIVE "&Laufwerk:"
#define MIRRANE_DLG_WRITE_SUPPORT "Schreib&zugriff zulassen"
#define MIRRANE_DLG_WRITE_WARNING "WARNUNG: Alle Daten auf dem Medium können zerstört werden!"
#define MIRRANE_DLG_VIRTUAL_DRIVE "Vi&rtuelles Laufwerk:"
#define MIRRANE_DLG_VIRTUAL_HINT "(Manche Geräte: nur Laufwerk 1)"
#define MIRRANE_DLG_CHANGE_MEDIUM "&Medium wechseln"

#endif  // MIRRANE_DIALOG_TEXTS_H_
