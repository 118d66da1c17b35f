// The question asked when the device's certificate cannot be verified: why, its SHA-256
// fingerprint, and "Trust this device", "Connect once" or "Cancel" (dialog 112 of the library's
// own module, its texts from the chosen language). And the warning when a trusted device offers
// another certificate.
#ifndef MIRRANE_UI_WIN32_TRUST_DIALOG_H_
#define MIRRANE_UI_WIN32_TRUST_DIALOG_H_

#include <windows.h>

#include <string>

#include "ui/trusted_devices.h"

namespace mirrane::ui {

enum class TrustAnswer { kTrust, kConnectOnce, kCancel };

// Asks about the certificate that `device` (its address and port as text) offered; `problem` is
// one of MIRRANE_CERTIFICATE_*, `problemText` the TLS library's words for it.
TrustAnswer AskToTrust(HWND owner, HINSTANCE ownModule, const std::wstring& device, int problem,
                       const std::wstring& problemText, const std::string& fingerprint);

// Warns that `device` offered `offered` instead of the trusted fingerprint, and says how to
// trust a renewed certificate.
void WarnCertificateChanged(HWND owner, const std::wstring& device, const std::string& trusted,
                            const std::string& offered, const std::wstring& file);

// The user's file of trusted devices: %MIRRANE_TRUSTED_DEVICES% when set, else
// Mirrane\trusted-devices.txt in the user's application data folder.
TrustedDevices UserTrustedDevices();

}  // namespace mirrane::ui

#endif  // MIRRANE_UI_WIN32_TRUST_DIALOG_H_
