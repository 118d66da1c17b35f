// The texts of the main dialog (dialog 102) in Italian, UTF-8: the same names as
// lang/en/dialog_texts.h, each about as long as the English, so that it fits its control.
#ifndef MIRRANE_DIALOG_TEXTS_H_
#define MIRRANE_DIALOG_TEXTS_H_

#define MIRRANE_DLG_CAPTION "Mirrane"
#define MIRRANE_DLG_SECURE "Connessione s&icura"
#define MIRRANE_DLG_CONNECT "&Connetti"
#define MIRRANE_DLG_DISCONNECT "&Disconnetti"
#define MIRRANE_DLG_EXIT "&Esci"
#define MIRRANE_DLG_HIDE "Na&scondi"
#define MIRRANE_DLG_REFRESH "&Aggiorna"
#define MIRRANE_DLG_VIRTUAL_FRAME "Unità virtuale e autenticazione"
#define MIRRANE_DLG_CONNECTION_FRAME "Parametri di connessione"
#define MIRRANE_DLG_USERNAME "&Nome utente:"
#define MIRRANE_DLG_PASSWORD "Pass&word:"
#define MIRRANE_DLG_DEVICE "Disp&ositivo:"
#define MIRRANE_DLG_PORT "&Porta:"
#define MIRRANE_DLG_ISO "ISO"
#define MIRRANE_DLG_DRIVE "&Unità:"
#define MIRRANE_DLG_WRITE_SUPPORT "Abilita sc&rittura"
#define MIRRANE_DLG_WRITE_WARNING "ATTENZIONE: tutti i dati del supporto potrebbero andare persi!"
#define MIRRANE_DLG_VIRTUAL_DRIVE "Unità &virtuale:"
#define MIRRANE_DLG_VIRTUAL_HINT "(Alcuni dispositivi: solo unità 1)"
#define MIRRANE_DLG_CHANGE_MEDIUM "Ca&mbia supporto"

#endif  // MIRRANE_DIALOG_TEXTS_H_
