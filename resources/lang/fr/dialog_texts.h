// The texts of the main dialog (dialog 102) in French, UTF-8: the same names as
// lang/en/dialog_texts.h, each about as long as the English, so that it fits its control.
#ifndef MIRRANE_DIALOG_TEXTS_H_
#define MIRRANE_DIALOG_TEXTS_H_

#define MIRRANE_DLG_CAPTION "Mirrane"
#define MIRRANE_DLG_SECURE "Connexion &sécurisée"
#define MIRRANE_DLG_CONNECT "&Connecter"
#define MIRRANE_DLG_DISCONNECT "&Déconnecter"
#define MIRRANE_DLG_EXIT "&Quitter"
#define MIRRANE_DLG_HIDE "M&asquer"
#define MIRRANE_DLG_REFRESH "Ac&tualiser"
#define MIRRANE_DLG_VIRTUAL_FRAME "Lecteur virtuel et authentification"
#define MIRRANE_DLG_CONNECTION_FRAME "Paramètres de connexion"
#define MIRRANE_DLG_USERNAME "&Nom d'utilisateur :"
#define MIRRANE_DLG_PASSWORD "&Mot de passe :"
#define MIRRANE_DLG_DEVICE "Appa&reil :"
#define MIRRANE_DLG_PORT "&Port :"
#define MIRRANE_DLG_ISO "ISO"
#define MIRRANE_DLG_DRIVE "&Lecteur :"
#define MIRRANE_DLG_WRITE_SUPPORT "A&utoriser l'écriture"
#define MIRRANE_DLG_WRITE_WARNING "ATTENTION : risque de perte de toutes les données du support !"
#define MIRRANE_DLG_VIRTUAL_DRIVE "Lecteur &virtuel :"
#define MIRRANE_DLG_VIRTUAL_HINT "(Lecteur 1 seul sur certains appareils)"
#define MIRRANE_DLG_CHANGE_MEDIUM "Chan&ger de support"

#endif  // MIRRANE_DIALOG_TEXTS_H_
