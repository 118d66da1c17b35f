// Identifiers of the library's resources. One line per identifier, `#define NAME number`: the
// resource compiler, the C++ code and the build's string-table generator all read this file.
#ifndef MIRRANE_RESOURCES_RESOURCE_IDS_H_
#define MIRRANE_RESOURCES_RESOURCE_IDS_H_

// Result-code messages.
#define IDS_GENERAL_MANAGEMENT_ERROR 111
#define IDS_UNKNOWN_MANAGEMENT_ERROR 112
#define IDS_NOT_INITIALISED 113
#define IDS_CANNOT_INITIALISE 114
#define IDS_WINSOCK_FAILED 115
#define IDS_AUTHENTICATION_FAILED 116
#define IDS_NO_PERMISSION 117
#define IDS_NOT_AVAILABLE 118
#define IDS_OTHER_EMULATION_SET 119
#define IDS_DISABLED_FOR_DEVICE 120
#define IDS_DEVICE_NOT_SUPPORTED 121
#define IDS_NO_SUCH_STORAGE_NUMBER 122
#define IDS_PLATFORM_NOT_SUPPORTED 123
#define IDS_CANNOT_OPEN_DRIVE 124
#define IDS_NO_MEDIUM 125
#define IDS_DRIVE_IO_ERROR 126
#define IDS_DRIVE_TYPE_NOT_SUPPORTED 127
#define IDS_LOCK_FAILED 128
#define IDS_MEDIUM_CHANGING 129
#define IDS_UNKNOWN_DRIVE_ERROR 130
#define IDS_CONNECTION_CLOSED 131
#define IDS_READ_ERROR 132
#define IDS_WRITE_ERROR 133
#define IDS_POLL_ERROR 134
#define IDS_CANNOT_CREATE_SOCKET 135
#define IDS_HOST_NOT_FOUND 136
#define IDS_CONNECT_FAILED 137
#define IDS_SOCKET_OPTION_FAILED 138
#define IDS_PROTOCOL_ERROR 139
#define IDS_NOT_CONNECTED 140
#define IDS_SSL_NOT_AVAILABLE 141
#define IDS_CONNECTION_QUIT 142
#define IDS_READ_TIMEOUT 143
#define IDS_UNKNOWN_NETWORK_ERROR 144
#define IDS_CANNOT_CREATE_WORKER 145
#define IDS_CANNOT_STOP_WORKER 146
#define IDS_UNKNOWN_WORKER_ERROR 147
#define IDS_NO_ERROR 148
#define IDS_GENERIC_ERROR 149
#define IDS_UNKNOWN_ERROR 150

// The question asked when a drive cannot be locked.
#define IDS_LOCK_WARNING_TEXT 151
#define IDS_LOCK_WARNING_CAPTION 152

// The main dialog, its tray menu and the tray icon.
#define IDS_DRIVE 157
#define IDS_MENU_EXIT 158
#define IDS_MENU_SHOW_DIALOG 159
#define IDS_MENU_DISCONNECT 160
#define IDS_SEARCHING_DRIVES 161
#define IDS_DRIVES_FOUND 162
#define IDS_IMAGE_WRITTEN 163
#define IDS_ERROR 164
#define IDS_WARNING 165
#define IDS_WRITE_SUPPORT_WARNING 166
#define IDS_CONNECTED_STATUS 167
#define IDS_DISCONNECTED_STATUS 168
#define IDS_DISCONNECTED_BY_DEVICE 169
#define IDS_CONNECTED 171
#define IDS_DRIVE_DISCONNECTED 172

// More result-code messages.
#define IDS_SSH_NOT_AVAILABLE 173
#define IDS_NO_SSH_SESSION 174
#define IDS_SSH_PROXY_ERROR 175
#define IDS_WRITE_NOT_ALLOWED 177
#define IDS_CERTIFICATE_NOT_VERIFIED 178
#define IDS_CREDENTIAL_TOO_LONG 179

// The main dialog's list entry that opens an image file.
#define IDS_IMAGE_FILE_ITEM 180
// The message of an image copy cancelled by its progress callback.
#define IDS_COPY_CANCELLED 181
// The question about a device certificate that cannot be verified, and the warning about one
// that changed.
#define IDS_TRUST_CAPTION 182
#define IDS_TRUST_TEXT 183
#define IDS_TRUST_SELF_SIGNED 184
#define IDS_TRUST_UNKNOWN_ISSUER 185
#define IDS_TRUST_WRONG_NAME 186
#define IDS_TRUST_EXPIRED 187
#define IDS_TRUST_NOT_YET_VALID 188
#define IDS_TRUST_OTHER 189
#define IDS_TRUST_FINGERPRINT 190
#define IDS_TRUST_DEVICE 191
#define IDS_TRUST_CONNECT_ONCE 192
#define IDS_TRUST_CANCEL 193
#define IDS_TRUST_CHANGED_CAPTION 194
#define IDS_TRUST_CHANGED_TEXT 195

// The main dialog's error status, and the causes and next steps of a failed connection.
#define IDS_ERROR_FORMAT 196
#define IDS_NOT_CONNECTED_CAPTION 197
#define IDS_ADVICE_NO_DEVICE 198
#define IDS_ADVICE_NO_TLS 199
#define IDS_ADVICE_EXPECTS_TLS 200
#define IDS_ADVICE_SILENT 201
#define IDS_ADVICE_HOST_NOT_FOUND 202
#define IDS_ADVICE_CONNECT_FAILED 203
#define IDS_ADVICE_AUTHENTICATION 204

// Losing the connection while hidden, and closing the dialog while sharing.
#define IDS_TRAY_RECONNECTING 205
#define IDS_BALLOON_LOST 206
#define IDS_BALLOON_BACK 207
#define IDS_BALLOON_GAVE_UP 208
#define IDS_BALLOON_STILL_SHARING 209
#define IDS_STATUS_RECONNECTING 210

// The change-medium prompt's texts in the chosen language (the template's are English).
#define IDS_CHANGE_MEDIUM_CAPTION 211
#define IDS_CHANGE_MEDIUM_TEXT 212
#define IDS_CHANGE_MEDIUM_OK 213
#define IDS_CHANGE_MEDIUM_CANCEL 214

// The file dialog's filters, named by the files they show.
#define IDS_FILTER_IMAGES 215
#define IDS_FILTER_ALL 216

// The message of an argument the library cannot use (-2).
#define IDS_INVALID_ARGUMENT 217

// Dialog templates: the main dialog and the change-medium prompt.
#define IDD_MAIN_DIALOG 102
#define IDD_CHANGE_MEDIUM 110
#define IDD_TRUST 112

// Icons: the shared disc (connected) and the disc crossed out (disconnected).
#define IDI_CONNECTED 106
#define IDI_DISCONNECTED 107

// Controls of the main dialog, and the items of its tray menu.
#define IDC_HIDE_TO_TRAY 3
#define IDC_EXIT 4
#define IDC_STATUS 1001
#define IDC_DRIVE_LIST 1002
#define IDC_ISO 1003
#define IDC_USER_NAME 1004
#define IDC_PASSWORD 1005
#define IDC_CONNECT 1006
#define IDC_DEVICE 1007
#define IDC_DISCONNECT 1008
#define IDM_SHOW_DIALOG 1009
#define IDM_DISCONNECT 1010
#define IDM_EXIT 1011
#define IDC_PORT 1012
#define IDC_SECURE 1013
#define IDT_START 1014
#define IDC_REFRESH 1015
#define IDC_WRITE_SUPPORT 1016
#define IDC_WRITE_WARNING 1017
#define IDC_VIRTUAL_DRIVE 1018
#define IDC_CHANGE_MEDIUM 1019
#define IDC_VIRTUAL_FRAME 1021
#define IDC_VIRTUAL_DRIVE_LABEL 1022
#define IDC_VIRTUAL_HINT 1023
#define IDC_SEPARATOR 1024
#define IDC_USER_NAME_LABEL 1025
#define IDC_PASSWORD_LABEL 1026
#define IDC_CONNECTION_FRAME 1027
#define IDT_POLL 1028
#define IDT_RECONNECT 1029

// Controls of the change-medium prompt (besides IDOK and IDCANCEL).
#define IDC_PROMPT_ICON 1020

// Controls of the certificate question (besides IDCANCEL).
#define IDC_TRUST_ICON 1030
#define IDC_TRUST_TEXT 1031
#define IDC_TRUST_FINGERPRINT_LABEL 1032
#define IDC_TRUST_FINGERPRINT 1033
#define IDC_TRUST_DEVICE 1034
#define IDC_TRUST_CONNECT_ONCE 1035
#define IDC_UNNAMED -1

#endif  // MIRRANE_RESOURCES_RESOURCE_IDS_H_
