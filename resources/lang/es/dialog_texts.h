// The texts of the main dialog (dialog 102) in Spanish, UTF-8: the same names as
// lang/en/dialog_texts.h, each about as long as the English, so that it fits its control.
#ifndef MIRRANE_DIALOG_TEXTS_H_
#define MIRRANE_DIALOG_TEXTS_H_

#define MIRRANE_DLG_CAPTION "Mirrane"
#define MIRRANE_DLG_SECURE "Conexión se&gura"
#define MIRRANE_DLG_CONNECT "&Conectar"
#define MIRRANE_DLG_DISCONNECT "&Desconectar"
#define MIRRANE_DLG_EXIT "&Salir"
#define MIRRANE_DLG_HIDE "Ocu&ltar"
#define MIRRANE_DLG_REFRESH "&Actualizar"
#define MIRRANE_DLG_VIRTUAL_FRAME "Unidad virtual y autenticación"
#define MIRRANE_DLG_CONNECTION_FRAME "Parámetros de conexión"
#define MIRRANE_DLG_USERNAME "&Nombre de usuario:"
#define MIRRANE_DLG_PASSWORD "Con&traseña:"
#define MIRRANE_DLG_DEVICE "Disp&ositivo:"
#define MIRRANE_DLG_PORT "&Puerto:"
#define MIRRANE_DLG_ISO "ISO"
#define MIRRANE_DLG_DRIVE "&Unidad:"
#define MIRRANE_DLG_WRITE_SUPPORT "Permitir &escritura"
#define MIRRANE_DLG_WRITE_WARNING "ADVERTENCIA: ¡podrían perderse todos los datos del medio!"
#define MIRRANE_DLG_VIRTUAL_DRIVE "Unidad &virtual:"
#define MIRRANE_DLG_VIRTUAL_HINT "(Algunos dispositivos: solo unidad 1)"
#define MIRRANE_DLG_CHANGE_MEDIUM "Cambiar &medio"

#endif  // MIRRANE_DIALOG_TEXTS_H_
