/*
 * Asks the user whether to go on with an unverified certificate, warns when a known device offers
 * a different one, and locates the file of trusted devices. For the question, the problem code
 * becomes a reason, the reason and the device name are formatted into one message, and only then
 * is the dialog built around the finished strings. The dialog copies them into its controls when
 * it starts, fits its buttons to the translated texts and ends with the identifier of the chosen
 * button, which AskToTrust turns into a TrustAnswer. The warning offers no choice, so a plain
 * message box does for it.
 */
#include "ui/win32/trust_dialog.h"

#include <shlobj.h>

#include <algorithm>
#include <cstdarg>
#include <cwchar>
#include <vector>

#include "language/text.h"
#include "mirrane/mirrane.h"
#include "resources/resource_ids.h"
#include "ui/win32/my_dialog_box.h"

namespace mirrane::ui {
namespace {

constexpr std::size_t kTextCapacity = 2000;
constexpr std::size_t kMessageCapacity = 4096;

std::wstring Text(unsigned id) {
  return language::LoadText(id, kTextCapacity);
}

// The reason in words: OpenSSL calls a certificate that signed itself an unknown issuer too.
unsigned ReasonText(int problem, const std::wstring& problemText) {
  // The search is case-sensitive: "self-signed certificate" gives IDS_TRUST_SELF_SIGNED, and any
  // wording without a lower-case "self" gives IDS_TRUST_UNKNOWN_ISSUER. The text matters for this
  // one code alone.
  switch (problem) {
    case MIRRANE_CERTIFICATE_UNKNOWN_ISSUER:
      return problemText.find(L"self") != std::wstring::npos ? IDS_TRUST_SELF_SIGNED
                                                             : IDS_TRUST_UNKNOWN_ISSUER;
    case MIRRANE_CERTIFICATE_NAME_MISMATCH:
      return IDS_TRUST_WRONG_NAME;
    case MIRRANE_CERTIFICATE_EXPIRED:
      return IDS_TRUST_EXPIRED;
    case MIRRANE_CERTIFICATE_NOT_YET_VALID:
      return IDS_TRUST_NOT_YET_VALID;
    default:
      return IDS_TRUST_OTHER;
  }
}

class TrustDialog final : public MyDialogBox {
 public:
  TrustDialog(HINSTANCE module, std::wstring text, std::wstring fingerprint)
      : MyDialogBox(module), text_(std::move(text)), fingerprint_(std::move(fingerprint)) {}

  int GetTemplateId() const override { return IDD_TRUST; }

  INT_PTR HandleMessage(UINT message, WPARAM wParam, LPARAM) override {
    switch (message) {
      case WM_INITDIALOG: {
        HWND window = dialogWindow();
        SetWindowTextW(window, Text(IDS_TRUST_CAPTION).c_str());
        SetDlgItemTextW(window, IDC_TRUST_TEXT, text_.c_str());
        SetDlgItemTextW(window, IDC_TRUST_FINGERPRINT_LABEL, Text(IDS_TRUST_FINGERPRINT).c_str());
        SetDlgItemTextW(window, IDC_TRUST_FINGERPRINT, fingerprint_.c_str());
        SetDlgItemTextW(window, IDC_TRUST_DEVICE, Text(IDS_TRUST_DEVICE).c_str());
        SetDlgItemTextW(window, IDC_TRUST_CONNECT_ONCE, Text(IDS_TRUST_CONNECT_ONCE).c_str());
        SetDlgItemTextW(window, IDCANCEL, Text(IDS_TRUST_CANCEL).c_str());
        // LoadIconW with a null module returns a shared system icon, so nothing here has to
        // destroy it.
        SendDlgItemMessageW(window, IDC_TRUST_ICON, STM_SETICON,
                            reinterpret_cast<WPARAM>(LoadIconW(nullptr, IDI_WARNING)), 0);
        // This measures the texts set above and may widen the window, so it has to come after them
        // and before the centering.
        FitTheButtons();
        CenterOnWorkArea();
        // The first answer is the one that trusts: the person reads the question first.
        SetFocus(GetDlgItem(window, IDC_TRUST_DEVICE));
        // For WM_INITDIALOG a dialog procedure answers FALSE when it has set the focus itself;
        // TRUE would let Windows put it on its default control.
        return 0;
      }
      case WM_CLOSE:
        End(IDCANCEL);
        return 1;
      case WM_COMMAND:
        switch (LOWORD(wParam)) {
          case IDC_TRUST_DEVICE:
          case IDOK:  // Enter: the default button
            End(IDC_TRUST_DEVICE);
            return 1;
          case IDC_TRUST_CONNECT_ONCE:
            End(IDC_TRUST_CONNECT_ONCE);
            return 1;
          case IDCANCEL:
            End(IDCANCEL);
            return 1;
          default:
            return 0;
        }
      default:
        return 0;
    }
  }

 private:
  // The buttons as wide as their texts in the language, side by side from the right edge; the
  // dialog grows when they need more room than the template gives them.
  void FitTheButtons() {
    HWND window = dialogWindow();
    RECT unit{0, 0, 10, 4};  // a button's inner margin and the gap between two buttons
    // Turns dialog units into pixels for the dialog's font: with base units of 8 by 16, right
    // becomes 10 * 8 / 4 = 20 and bottom 4 * 16 / 8 = 8.
    MapDialogRect(window, &unit);
    const int margin = unit.right;
    const int gap = unit.bottom;
    const int ids[] = {IDC_TRUST_DEVICE, IDC_TRUST_CONNECT_ONCE, IDCANCEL};
    int widths[3] = {};
    int total = 0;
    for (int i = 0; i < 3; ++i) {
      HWND button = GetDlgItem(window, ids[i]);
      RECT place{};
      GetWindowRect(button, &place);
      wchar_t text[200] = {};
      GetWindowTextW(button, text, 200);
      HDC dc = GetDC(button);
      // A fresh device context holds the system font, so the button's own font is selected for
      // measuring and the old one put back before the release.
      HGDIOBJ old =
          SelectObject(dc, reinterpret_cast<HFONT>(SendMessageW(button, WM_GETFONT, 0, 0)));
      RECT needed{0, 0, 0, 0};
      DrawTextW(dc, text, -1, &needed, DT_CALCRECT | DT_SINGLELINE);
      SelectObject(dc, old);
      ReleaseDC(button, dc);
      // A button never gets narrower than in the template: with a margin of 20, a text of 100
      // pixels makes an 80 pixel button 140 wide.
      widths[i] = std::max<int>(place.right - place.left, needed.right + 2 * margin);
      total += widths[i] + (i > 0 ? gap : 0);
    }
    RECT client{};
    GetClientRect(window, &client);
    RECT first{};
    GetWindowRect(GetDlgItem(window, ids[0]), &first);
    // GetWindowRect answers in screen coordinates, while SetWindowPos places a child in its
    // parent's client coordinates.
    MapWindowPoints(HWND_DESKTOP, window, reinterpret_cast<POINT*>(&first), 2);
    RECT cancel{};
    GetWindowRect(GetDlgItem(window, IDCANCEL), &cancel);
    MapWindowPoints(HWND_DESKTOP, window, reinterpret_cast<POINT*>(&cancel), 2);
    const int right = cancel.right;
    const int room = right - first.left;
    if (total > room) {
      // With widths 140, 100 and 80 and two gaps of 8, total is 336; a room of 300 makes the
      // window and the three text controls 36 wider.
      const int grow = total - room;
      RECT frame{};
      GetWindowRect(window, &frame);
      SetWindowPos(window, nullptr, 0, 0, frame.right - frame.left + grow, frame.bottom - frame.top,
                   SWP_NOMOVE | SWP_NOZORDER);
      for (int id : {IDC_TRUST_TEXT, IDC_TRUST_FINGERPRINT_LABEL, IDC_TRUST_FINGERPRINT}) {
        HWND control = GetDlgItem(window, id);
        RECT place{};
        GetWindowRect(control, &place);
        SetWindowPos(control, nullptr, 0, 0, place.right - place.left + grow,
                     place.bottom - place.top, SWP_NOMOVE | SWP_NOZORDER);
      }
    }
    // The row ends at Cancel's old right edge, or further right by the growth. With first.left 20,
    // right 320 and total 336, x starts at 356; the loop puts Cancel at 276, the middle button at
    // 168 and the first at 20, where it was.
    int x = std::max<int>(right, first.left + total);
    for (int i = 2; i >= 0; --i) {
      x -= widths[i];
      SetWindowPos(GetDlgItem(window, ids[i]), nullptr, x, first.top, widths[i],
                   first.bottom - first.top, SWP_NOZORDER);
      x -= gap;
    }
  }

  std::wstring text_;
  std::wstring fingerprint_;
};

std::wstring Format(const wchar_t* format, ...) {
  std::vector<wchar_t> buffer(kMessageCapacity, L'\0');
  va_list arguments;
  va_start(arguments, format);
  std::vswprintf(buffer.data(), buffer.size(), format, arguments);
  va_end(arguments);
  // Together with the zero-filled buffer this ends the string inside the buffer even when the text
  // does not fit; 4095 characters are the most it can hold.
  buffer.back() = L'\0';
  return buffer.data();
}

}  // namespace

TrustAnswer AskToTrust(HWND owner, HINSTANCE ownModule, const std::wstring& device, int problem,
                       const std::wstring& problemText, const std::string& fingerprint) {
  const std::wstring reason = Text(ReasonText(problem, problemText));
  // The text in every language must take two wide strings, the device and then the reason, because
  // the arguments are matched by position.
  TrustDialog dialog(ownModule,
                     Format(Text(IDS_TRUST_TEXT).c_str(), device.c_str(), reason.c_str()),
                     GroupedFingerprint(fingerprint, L"\r\n"));
  switch (dialog.DoModal(owner)) {
    case IDC_TRUST_DEVICE:
      return TrustAnswer::kTrust;
    case IDC_TRUST_CONNECT_ONCE:
      return TrustAnswer::kConnectOnce;
    // Every result other than the two buttons above counts as a cancel, so trust needs an explicit
    // answer.
    default:
      return TrustAnswer::kCancel;
  }
}

void WarnCertificateChanged(HWND owner, const std::wstring& device, const std::string& trusted,
                            const std::string& offered, const std::wstring& file) {
  const std::wstring text =
      Format(Text(IDS_TRUST_CHANGED_TEXT).c_str(), device.c_str(),
             GroupedFingerprint(trusted, L"\n").c_str(), GroupedFingerprint(offered, L"\n").c_str(),
             device.c_str(), file.c_str());
  MessageBoxW(owner, text.c_str(), Text(IDS_TRUST_CHANGED_CAPTION).c_str(), MB_OK | MB_ICONERROR);
}

TrustedDevices UserTrustedDevices() {
  wchar_t setting[MAX_PATH] = {};
  const DWORD length = GetEnvironmentVariableW(L"MIRRANE_TRUSTED_DEVICES", setting, MAX_PATH);
  // The length is 0 when the variable is unset, and the needed size when the value does not fit:
  // 259 characters are accepted, while 260 give 261 and the default folder is used instead.
  if (length > 0 && length < MAX_PATH) return TrustedDevices(std::filesystem::path(setting));
  wchar_t folder[MAX_PATH] = {};
  if (SHGetFolderPathW(nullptr, CSIDL_APPDATA | CSIDL_FLAG_CREATE, nullptr, SHGFP_TYPE_CURRENT,
                       folder) != S_OK) {
    return TrustedDevices(std::filesystem::path());
  }
  return TrustedDevices(std::filesystem::path(folder) / L"Mirrane" / L"trusted-devices.txt");
}

}  // namespace mirrane::ui
