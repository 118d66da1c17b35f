#include "ui/win32/main_dialog_box.h"

#include <commdlg.h>

#include <algorithm>
#include <cstdarg>
#include <cwchar>
#include <cwctype>
#include <random>

#include "base/secret.h"
#include "language/language.h"
#include "language/text.h"
#include "platform/module.h"
#include "resources/resource_ids.h"
#include "ui/entry_labels.h"
#include "ui/main_dialog.h"
#include "ui/win32/trust_dialog.h"

namespace mirrane::ui {
namespace {

constexpr wchar_t kWindowTitle[] = L"Mirrane " MIRRANE_VERSION_STRING;
constexpr UINT kDefaultPort = 443;
constexpr UINT kStartMilliseconds = 10;
constexpr UINT kPollMilliseconds = 500;
constexpr COLORREF kWarningColor = RGB(255, 0, 0);
constexpr std::size_t kStatusCapacity = 257;
constexpr int kFieldCapacity = 100;
constexpr int kTestImageTextCapacity = 199;
constexpr std::size_t kWarningCapacity = 2000;
constexpr int kTestImageBlocks = 100;
constexpr int kMediumRemoved = 1;
constexpr int kMediumInserted = 2;
constexpr int kImagePathCapacity = 32768;
constexpr std::size_t kAdviceCapacity = 1000;
// A connection that fails sooner was ended by the device before it could have timed out.
constexpr ULONGLONG kAtOnceMilliseconds = 1500;

// The controls that take the connection's parameters: enabled only while not connected.
constexpr int kInputControls[] = {IDC_DEVICE,        IDC_PORT,      IDC_DRIVE_LIST,
                                  IDC_SECURE,        IDC_REFRESH,   IDC_WRITE_SUPPORT,
                                  IDC_VIRTUAL_DRIVE, IDC_USER_NAME, IDC_PASSWORD};

// MoveWindow places a child in its parent's client coordinates, while GetWindowRect answers in
// screen coordinates. The 2 maps both corners of the rectangle in one call.
RECT ClientRectOf(HWND dialog, int controlId) {
  RECT rect{};
  GetWindowRect(GetDlgItem(dialog, controlId), &rect);
  MapWindowPoints(HWND_DESKTOP, dialog, reinterpret_cast<POINT*>(&rect), 2);
  return rect;
}

// An ISO image is served as a CD-ROM, any other file as a removable disk.
bool IsIsoFile(const std::wstring& path) {
  // Without this check, size() - 4 would wrap around for a short path and substr would throw.
  // "D:\Disc.ISO" gives ".iso" and counts as an image of a CD.
  if (path.size() < 4) return false;
  std::wstring extension = path.substr(path.size() - 4);
  for (wchar_t& c : extension) c = static_cast<wchar_t>(std::towlower(c));
  return extension == L".iso";
}

// The pause before attempt `attempt` (0 for the first) after a loss, as the command line waits:
// doubling from half a second up to ten, each drawn from its upper three quarters, so that hosts
// that lost one device together do not all come back at the same moment.
UINT ReconnectPause(int attempt, std::mt19937& random) {
  constexpr UINT kFirst = 500;
  constexpr UINT kLongest = 10000;
  UINT pause = kFirst;
  for (int i = 0; i < attempt && pause < kLongest; ++i) pause *= 2;
  pause = std::min(pause, kLongest);
  std::uniform_int_distribution<UINT> draw(pause - pause / 4, pause);
  return draw(random);
}

// Whether a failed attempt may succeed later by waiting (the network, a device that restarts or
// still holds the lost connection), as the command line decides; a refusal does not pass.
bool FailureMayPass(int result) {
  switch (result) {
    case MIRRANE_E_NO_SUCH_STORAGE_NUMBER:
    case MIRRANE_E_DEVICE_NOT_SUPPORTED:
    case MIRRANE_E_NOT_AVAILABLE:
      return true;
    case MIRRANE_E_CERTIFICATE_NOT_VERIFIED:
      return false;
    default:
      return result <= -3000 && result > -4000;
  }
}

UINT ShowDialogMessage() {
  static const UINT message = RegisterWindowMessageW(L"Mirrane.ShowDialog");
  return message;
}

// "host:port", an IPv6 address in brackets.
std::wstring AddressText(const std::wstring& host, int port) {
  const bool ipv6 = host.find(L':') != std::wstring::npos;
  return (ipv6 ? L"[" + host + L"]" : host) + L":" + std::to_wstring(port);
}

}  // namespace

Dialog::Dialog(HINSTANCE resourceModule, HINSTANCE ownModule) : MyDialogBox(resourceModule) {
  trayIcon_.LoadIcons(ownModule);
  trayMenu_ = CreatePopupMenu();
  AppendMenuW(trayMenu_, MF_STRING, IDM_SHOW_DIALOG, Text(IDS_MENU_SHOW_DIALOG).c_str());
  // Grey from the start because nothing is connected; Connect enables the item and WorkerEnded
  // greys it again.
  AppendMenuW(trayMenu_, MF_STRING | MF_GRAYED, IDM_DISCONNECT, Text(IDS_MENU_DISCONNECT).c_str());
  AppendMenuW(trayMenu_, MF_SEPARATOR, 0, nullptr);
  AppendMenuW(trayMenu_, MF_STRING, IDM_EXIT, Text(IDS_MENU_EXIT).c_str());
  dialogIcon_ = LoadIconW(ownModule, MAKEINTRESOURCEW(IDI_CONNECTED));
}

Dialog::~Dialog() {
  if (trayMenu_ != nullptr) DestroyMenu(trayMenu_);
  if (dialogIcon_ != nullptr) DestroyIcon(dialogIcon_);
  if (driveEnumeration_ != nullptr) CDExtractionReleaseDriveEnumeration(driveEnumeration_);
  for (const Image& image : images_) CDExtractionReleaseRedirectableObject(image.entry);
}

int Dialog::GetTemplateId() const {
  return IDD_MAIN_DIALOG;
}

std::wstring Dialog::Text(unsigned id, std::size_t capacity) const {
  return language::LoadText(id, capacity);
}

std::wstring Dialog::ControlText(int controlId, int capacity) const {
  std::wstring text(static_cast<std::size_t>(capacity), L'\0');
  // `capacity` includes the terminator, but the returned length does not: with 100, at most 99
  // characters come back. The resize cuts off the unused zeros, and leaves an empty string when
  // nothing was read.
  const UINT length = GetDlgItemTextW(dialogWindow(), controlId, text.data(), capacity);
  text.resize(length);
  return text;
}

// Callers pass loaded texts directly as `format`, so a translated text must not ask for more
// arguments, or other types, than its caller supplies. Text from elsewhere belongs in an argument,
// as in SetErrorStatus.
void Dialog::SetStatus(const wchar_t* format, ...) {
  wchar_t status[kStatusCapacity] = {};
  va_list arguments;
  va_start(arguments, format);
  std::vswprintf(status, kStatusCapacity, format, arguments);
  va_end(arguments);
  status[kStatusCapacity - 1] = L'\0';
  SetDlgItemTextW(dialogWindow(), IDC_STATUS, status);
}

void Dialog::SetErrorStatus(int result) {
  const wchar_t* message = CDExtractionGetErrorStringW(result);
  // The separator is the language's: French sets a space before the colon.
  const std::wstring format = Text(IDS_ERROR_FORMAT);
  SetStatus(format.empty() ? L"%ls: %ls" : format.c_str(), Text(IDS_ERROR).c_str(),
            message ? message : L"");
}

// The cause of a failed connection and what to do next, for the failures a user meets; empty
// when the library's message says all there is to say.
std::wstring Dialog::ConnectAdvice(int result, bool secure, const std::wstring& device,
                                   int port) const {
  const std::wstring address = AddressText(device, port);
  // A device that ends the connection at once did not wait for the greeting's answer.
  const bool atOnce = lastAttemptMilliseconds_ < kAtOnceMilliseconds;
  unsigned id = 0;
  const wchar_t* argument = address.c_str();
  switch (result) {
    case MIRRANE_E_SSL_NOT_AVAILABLE:
      if (secure) id = IDS_ADVICE_NO_TLS;
      break;
    case MIRRANE_E_DEVICE_NOT_SUPPORTED:
    case MIRRANE_E_CONNECTION_CLOSED:
    case MIRRANE_E_PROTOCOL_ERROR:
    case MIRRANE_E_READ_TIMEOUT:
    case MIRRANE_E_READ_ERROR:
      if (!atOnce) {
        id = IDS_ADVICE_SILENT;
      } else if (!secure) {
        id = IDS_ADVICE_EXPECTS_TLS;
      }
      break;
    case MIRRANE_E_HOST_NOT_FOUND:
      id = IDS_ADVICE_HOST_NOT_FOUND;
      argument = device.c_str();
      break;
    case MIRRANE_E_CONNECT_FAILED:
      id = IDS_ADVICE_CONNECT_FAILED;
      break;
    case MIRRANE_E_AUTHENTICATION_FAILED:
      id = IDS_ADVICE_AUTHENTICATION;
      break;
    default:
      break;
  }
  if (id == 0) return L"";
  wchar_t text[kAdviceCapacity] = {};
  std::swprintf(text, kAdviceCapacity, Text(id, kAdviceCapacity).c_str(), argument);
  text[kAdviceCapacity - 1] = L'\0';
  return text;
}

void Dialog::ShowFailure(int result, const std::wstring& advice) {
  const wchar_t* message = CDExtractionGetErrorStringW(result);
  std::wstring text = message != nullptr ? message : L"";
  if (!text.empty()) text += L"\n\n";
  text += advice;
  MessageBoxW(dialogWindow(), text.c_str(), Text(IDS_NOT_CONNECTED_CAPTION).c_str(),
              MB_OK | MB_ICONWARNING);
}

INT_PTR Dialog::HandleMessage(UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_INITDIALOG:
      Initialise();
      return 1;
    case WM_COMMAND:
      switch (LOWORD(wParam)) {
        case IDC_HIDE_TO_TRAY:
          ShowWindow(dialogWindow(), SW_HIDE);
          break;
        case IDC_EXIT:
        case IDM_EXIT:
          End(0);
          break;
        case IDC_ISO:
          WriteTestImage();
          break;
        case IDC_CONNECT:
          Connect();
          break;
        case IDC_DISCONNECT:
        case IDM_DISCONNECT:
          DisconnectByUser();
          break;
        case IDM_SHOW_DIALOG:
          ShowFromTray();
          break;
        case IDC_REFRESH:
          RefreshDrives();
          break;
        case IDC_CHANGE_MEDIUM:
          ChangeMedium();
          break;
        case IDC_DRIVE_LIST:
          // A choice in the open list may come before or after it closes: the image's file
          // is asked for once it is closed.
          if (HIWORD(wParam) == CBN_DROPDOWN) ShowItemsWhole(true);
          if (HIWORD(wParam) == CBN_CLOSEUP) {
            ShowItemsWhole(false);
            ChooseImageFile();
          }
          if (HIWORD(wParam) == CBN_SELCHANGE && !listOpen_) ChooseImageFile();
          break;
        default:
          break;
      }
      return 1;
    case WM_SYSCOMMAND:
      if ((wParam & 0xFFF0) != SC_MINIMIZE) return 0;
      ShowWindow(dialogWindow(), SW_HIDE);
      return 1;
    case WM_CLOSE:
      Close();
      return 1;
    case WM_TIMER:
      if (wParam == IDT_START) {
        RefreshDrives();
        KillTimer(dialogWindow(), startTimer_);
      } else if (wParam == IDT_POLL) {
        PollMedium();
      } else if (wParam == IDT_RECONNECT) {
        Reconnect();
      } else {
        return 0;
      }
      return 1;
    case MIRRANE_WM_WORKER_ENDED:
      WorkerEnded(wParam != 0);
      return 1;
    case kTrayCallbackMessage:
      if (lParam == WM_LBUTTONDBLCLK) {
        ShowFromTray();
      } else if (lParam == WM_RBUTTONUP) {
        OpenTrayMenu();
      }
      return 1;
    default:
      // A second start of the program asks the running dialog to come forward.
      if (message == ShowDialogMessage()) {
        ShowFromTray();
        return 1;
      }
      return 0;
  }
}

void Dialog::Initialise() {
  HWND window = dialogWindow();
  SetWindowTextW(window, kWindowTitle);
  ArrangeButtons();
  AddTextColor(IDC_WRITE_WARNING, kWarningColor);
  CenterOnWorkArea();
  SetStatus(L"");
  SendMessageW(window, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(dialogIcon_));
  SetDlgItemInt(window, IDC_PORT, kDefaultPort, FALSE);
  SendDlgItemMessageW(window, IDC_SECURE, BM_SETCHECK, BST_CHECKED, 0);
  const std::wstring drive = Text(IDS_DRIVE);
  for (int position = 0; position < 2; ++position) {
    wchar_t item[kFieldCapacity] = {};
    std::swprintf(item, kFieldCapacity, L"%ls %d", drive.c_str(), position + 1);
    SendDlgItemMessageW(window, IDC_VIRTUAL_DRIVE, CB_INSERTSTRING, position,
                        reinterpret_cast<LPARAM>(item));
  }
  SendDlgItemMessageW(window, IDC_VIRTUAL_DRIVE, CB_SETCURSEL, 0, 0);
  startTimer_ = SetTimer(window, IDT_START, kStartMilliseconds, nullptr);
  trayIcon_.SetCallbackWindow(window);
  trayIcon_.ShowDisconnected();
  trayIcon_.Add();
  FollowTheEye();
  SendMessageW(window, DM_SETDEFID, IDC_CONNECT, 0);
  SetControlsConnected(false, false);
}

// The template keeps its own order of controls; the tab order and the labels' mnemonics follow the
// layout instead: row by row, left to right, each label just before its control (where the
// dialog manager sends its Alt key), then the buttons.
void Dialog::FollowTheEye() {
  HWND window = dialogWindow();
  // The labels without an identifier of their own, in template order: device, port, drive.
  std::vector<HWND> unnamed;
  for (HWND child = GetWindow(window, GW_CHILD); child != nullptr;
       child = GetWindow(child, GW_HWNDNEXT)) {
    const int id = GetDlgCtrlID(child);
    if (id == IDC_UNNAMED || id == 0xFFFF) unnamed.push_back(child);
  }
  if (unnamed.size() != 3) return;
  const HWND deviceLabel = unnamed[0];
  const HWND portLabel = unnamed[1];
  const HWND driveLabel = unnamed[2];
  auto item = [window](int id) { return GetDlgItem(window, id); };
  const HWND order[] = {item(IDC_CONNECTION_FRAME),
                        deviceLabel,
                        item(IDC_DEVICE),
                        driveLabel,
                        item(IDC_DRIVE_LIST),
                        portLabel,
                        item(IDC_PORT),
                        item(IDC_REFRESH),
                        item(IDC_SECURE),
                        item(IDC_WRITE_SUPPORT),
                        item(IDC_WRITE_WARNING),
                        item(IDC_VIRTUAL_FRAME),
                        item(IDC_VIRTUAL_DRIVE_LABEL),
                        item(IDC_VIRTUAL_DRIVE),
                        item(IDC_VIRTUAL_HINT),
                        item(IDC_USER_NAME_LABEL),
                        item(IDC_USER_NAME),
                        item(IDC_PASSWORD_LABEL),
                        item(IDC_PASSWORD),
                        item(IDC_CONNECT),
                        item(IDC_DISCONNECT),
                        item(IDC_CHANGE_MEDIUM),
                        item(IDC_EXIT),
                        item(IDC_HIDE_TO_TRAY),
                        item(IDC_ISO),
                        item(IDC_SEPARATOR),
                        item(IDC_STATUS)};
  HWND after = HWND_TOP;
  for (HWND control : order) {
    if (control == nullptr) continue;
    SetWindowPos(control, after, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    after = control;
  }
}

// The focus goes to the connection button that can be pressed now; Enter presses Connect
// while it is enabled.
void Dialog::FocusTheEnabledButton(bool connected) {
  HWND window = dialogWindow();
  SendMessageW(window, DM_SETDEFID, IDC_CONNECT, 0);
  HWND button = GetDlgItem(window, connected ? IDC_DISCONNECT : IDC_CONNECT);
  HWND focus = GetFocus();
  if (focus == nullptr || focus == window || IsChild(window, focus)) {
    SendMessageW(window, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(button), TRUE);
  }
}

// "&Connect" ends at the right edge of "Exit" and "&Disconnect" starts at the left edge of
// "Hide to Tray"; "Change Medium" is hidden, the poll timer changes the medium instead.
void Dialog::ArrangeButtons() {
  HWND window = dialogWindow();
  // All four rectangles are read before anything moves, so each new place is worked out from the
  // template's layout. If "Exit" ends at 300 and "Connect" is 75 wide, "Connect" starts at 225.
  const RECT connect = ClientRectOf(window, IDC_CONNECT);
  const RECT disconnect = ClientRectOf(window, IDC_DISCONNECT);
  const RECT exit = ClientRectOf(window, IDC_EXIT);
  const RECT hide = ClientRectOf(window, IDC_HIDE_TO_TRAY);
  const int connectWidth = connect.right - connect.left;
  MoveWindow(GetDlgItem(window, IDC_CONNECT), exit.right - connectWidth, connect.top, connectWidth,
             connect.bottom - connect.top, TRUE);
  MoveWindow(GetDlgItem(window, IDC_DISCONNECT), hide.left, disconnect.top,
             disconnect.right - disconnect.left, disconnect.bottom - disconnect.top, TRUE);
  ShowWindow(GetDlgItem(window, IDC_CHANGE_MEDIUM), SW_HIDE);
}

// Greying the controls also protects the open connection: Connect would overwrite `context_`, and
// RefreshDrives would release the entry being served. Both must stay out of reach until
// WorkerEnded enables them.
void Dialog::SetControlsConnected(bool connected, bool mediumChangeSupported) {
  EnableControl(IDC_CONNECT, !connected);
  EnableControl(IDC_DISCONNECT, connected);
  EnableControl(IDC_CHANGE_MEDIUM, connected && mediumChangeSupported);
  for (int control : kInputControls) EnableControl(control, !connected);
}

void Dialog::RefreshDrives() {
  if (driveEnumeration_ != nullptr) {
    CDExtractionReleaseDriveEnumeration(driveEnumeration_);
    driveEnumeration_ = nullptr;
  }
  SetCursorOverride(LoadCursorW(nullptr, IDC_WAIT));
  SetStatus(Text(IDS_SEARCHING_DRIVES).c_str());
  driveEnumeration_ = CDExtractionEnumerateDrives();
  SendDlgItemMessageW(dialogWindow(), IDC_DRIVE_LIST, CB_RESETCONTENT, 0, 0);
  int count = 0;
  if (driveEnumeration_ != nullptr) {
    for (; driveEnumeration_[count] != nullptr; ++count) {
      const wchar_t* name = CDExtractionGetRedirectableObjectNameW(driveEnumeration_[count]);
      InsertEntry(count, name ? name : L"", driveEnumeration_[count]);
    }
  }
  RelabelImages();
  InsertDriveItems(count);
  FitDroppedWidth();
  SendDlgItemMessageW(dialogWindow(), IDC_DRIVE_LIST, CB_SETCURSEL, 0, 0);
  lastSelection_ = 0;
  SetStatus(Text(IDS_DRIVES_FOUND).c_str(), count);
  SetCursorOverride(LoadCursorW(nullptr, IDC_ARROW));
}

// The list's items: shortened in their middle to fit the box, whole while the list is open.
void Dialog::InsertEntry(int position, const std::wstring& label, RedirectableObject* entry) {
  HWND list = GetDlgItem(dialogWindow(), IDC_DRIVE_LIST);
  const std::wstring text = listOpen_ ? label : FitToBox(label);
  const LRESULT at =
      SendMessageW(list, CB_INSERTSTRING, position, reinterpret_cast<LPARAM>(text.c_str()));
  if (at != CB_ERR && at != CB_ERRSPACE) {
    SendMessageW(list, CB_SETITEMDATA, at, reinterpret_cast<LPARAM>(entry));
  }
}

int Dialog::TextWidth(HWND control, const std::wstring& text) const {
  HDC dc = GetDC(control);
  HGDIOBJ old = SelectObject(dc, reinterpret_cast<HFONT>(SendMessageW(control, WM_GETFONT, 0, 0)));
  SIZE size{};
  GetTextExtentPoint32W(dc, text.c_str(), static_cast<int>(text.size()), &size);
  SelectObject(dc, old);
  ReleaseDC(control, dc);
  return size.cx;
}

std::wstring Dialog::FitToBox(const std::wstring& label) const {
  HWND list = GetDlgItem(dialogWindow(), IDC_DRIVE_LIST);
  RECT box{};
  GetClientRect(list, &box);
  const int room =
      box.right - box.left - GetSystemMetrics(SM_CXVSCROLL) - 4 * GetSystemMetrics(SM_CXEDGE);
  std::wstring text = label;
  for (std::size_t limit = label.size(); limit > 5 && TextWidth(list, text) > room; --limit) {
    text = MiddleEllipsis(label, limit - 1);
  }
  return text;
}

// The whole text of item `index`: its drive's name, its image's label, or the item that
// chooses an image.
std::wstring Dialog::ItemLabel(int index) const {
  HWND list = GetDlgItem(dialogWindow(), IDC_DRIVE_LIST);
  const LRESULT data = SendMessageW(list, CB_GETITEMDATA, index, 0);
  auto* entry = reinterpret_cast<RedirectableObject*>(data == CB_ERR ? 0 : data);
  if (entry == nullptr) return Text(IDS_IMAGE_FILE_ITEM);
  if (const std::wstring* label = ImageLabel(entry)) return *label;
  const wchar_t* name = CDExtractionGetRedirectableObjectNameW(entry);
  return name != nullptr ? name : L"";
}

// Opened, the list shows every item whole; closed, the box shows them shortened.
void Dialog::ShowItemsWhole(bool whole) {
  HWND list = GetDlgItem(dialogWindow(), IDC_DRIVE_LIST);
  listOpen_ = whole;
  const LRESULT selection = SendMessageW(list, CB_GETCURSEL, 0, 0);
  const LRESULT count = SendMessageW(list, CB_GETCOUNT, 0, 0);
  for (int i = 0; i < count; ++i) {
    const std::wstring label = ItemLabel(i);
    const std::wstring wanted = whole ? label : FitToBox(label);
    wchar_t shown[kImagePathCapacity / 64] = {};
    if (SendMessageW(list, CB_GETLBTEXTLEN, i, 0) < static_cast<LRESULT>(ARRAYSIZE(shown))) {
      SendMessageW(list, CB_GETLBTEXT, i, reinterpret_cast<LPARAM>(shown));
    }
    if (wanted == shown) continue;
    const LRESULT data = SendMessageW(list, CB_GETITEMDATA, i, 0);
    SendMessageW(list, CB_DELETESTRING, i, 0);
    SendMessageW(list, CB_INSERTSTRING, i, reinterpret_cast<LPARAM>(wanted.c_str()));
    SendMessageW(list, CB_SETITEMDATA, i, data);
  }
  SendMessageW(list, CB_SETCURSEL, selection, 0);
}

// The opened list is as wide as its longest item, at least as the box, at most half the screen.
void Dialog::FitDroppedWidth() {
  HWND list = GetDlgItem(dialogWindow(), IDC_DRIVE_LIST);
  RECT box{};
  GetWindowRect(list, &box);
  int width = box.right - box.left;
  const LRESULT count = SendMessageW(list, CB_GETCOUNT, 0, 0);
  const int margins = GetSystemMetrics(SM_CXVSCROLL) + 4 * GetSystemMetrics(SM_CXEDGE);
  for (int i = 0; i < count; ++i) width = std::max(width, TextWidth(list, ItemLabel(i)) + margins);
  width = std::min(width, GetSystemMetrics(SM_CXSCREEN) / 2);
  SendMessageW(list, CB_SETDROPPEDWIDTH, width, 0);
}

std::vector<std::wstring> Dialog::DriveNames() const {
  std::vector<std::wstring> names;
  for (int i = 0; driveEnumeration_ != nullptr && driveEnumeration_[i] != nullptr; ++i) {
    const wchar_t* name = CDExtractionGetRedirectableObjectNameW(driveEnumeration_[i]);
    names.emplace_back(name ? name : L"");
  }
  return names;
}

void Dialog::RelabelImages() {
  std::vector<std::wstring> paths;
  for (const Image& image : images_) paths.push_back(image.path);
  const std::vector<std::wstring> labels = ImageLabels(paths, DriveNames());
  for (std::size_t i = 0; i < images_.size(); ++i) images_[i].label = labels[i];
}

// After the drives: the image files chosen so far, then the item that chooses another one.
void Dialog::InsertDriveItems(int from) {
  int position = from;
  for (const Image& image : images_) InsertEntry(position++, image.label, image.entry);
  InsertEntry(position, Text(IDS_IMAGE_FILE_ITEM), nullptr);
}

// The list's last item asks for an image file and lists it, selected, before that item; without
// a choice the previous selection comes back. A file listed already is selected again.
void Dialog::ChooseImageFile() {
  HWND list = GetDlgItem(dialogWindow(), IDC_DRIVE_LIST);
  const LRESULT count = SendMessageW(list, CB_GETCOUNT, 0, 0);
  const LRESULT selection = SendMessageW(list, CB_GETCURSEL, 0, 0);
  if (selection == CB_ERR || selection != count - 1) {
    if (selection != CB_ERR) lastSelection_ = static_cast<int>(selection);
    return;
  }
  std::wstring path(kImagePathCapacity, L'\0');
  OPENFILENAMEW choice{};
  choice.lStructSize = sizeof(choice);
  choice.hwndOwner = dialogWindow();
  // "Disc and disk images (*.iso, *.img)" and "All files (*.*)", each with its patterns.
  std::wstring filter = Text(IDS_FILTER_IMAGES);
  filter += L'\0';
  filter += L"*.iso;*.img";
  filter += L'\0';
  filter += Text(IDS_FILTER_ALL);
  filter += L'\0';
  filter += L"*.*";
  filter += L'\0';
  choice.lpstrFilter = filter.c_str();
  choice.lpstrFile = path.data();
  choice.nMaxFile = kImagePathCapacity;
  choice.Flags = OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST | OFN_HIDEREADONLY | OFN_EXPLORER;
  if (!GetOpenFileNameW(&choice)) {
    SendMessageW(list, CB_SETCURSEL, lastSelection_, 0);
    return;
  }
  path.resize(std::wcslen(path.c_str()));
  const int firstImage = static_cast<int>(count - 1 - static_cast<LRESULT>(images_.size()));
  for (std::size_t i = 0; i < images_.size(); ++i) {
    if (_wcsicmp(images_[i].path.c_str(), path.c_str()) == 0) {
      lastSelection_ = firstImage + static_cast<int>(i);
      SendMessageW(list, CB_SETCURSEL, lastSelection_, 0);
      return;
    }
  }
  RedirectableObject* image = CDExtractionCreateImageObjectW(
      path.c_str(), IsIsoFile(path) ? MIRRANE_KIND_CDROM : MIRRANE_KIND_REMOVABLE);
  if (image == nullptr) {
    SendMessageW(list, CB_SETCURSEL, lastSelection_, 0);
    return;
  }
  images_.push_back(Image{image, path, L""});
  RelabelImages();
  // The older images may have changed their labels: the images' items are listed anew.
  for (std::size_t i = 0; i + 1 < images_.size(); ++i) {
    SendMessageW(list, CB_DELETESTRING, firstImage, 0);
  }
  SendMessageW(list, CB_DELETESTRING, firstImage, 0);  // the item that chooses an image
  InsertDriveItems(firstImage);
  FitDroppedWidth();
  lastSelection_ = firstImage + static_cast<int>(images_.size()) - 1;
  SendMessageW(list, CB_SETCURSEL, lastSelection_, 0);
}

RedirectableObject* Dialog::SelectedEntry() const {
  HWND list = GetDlgItem(dialogWindow(), IDC_DRIVE_LIST);
  const LRESULT selection = SendMessageW(list, CB_GETCURSEL, 0, 0);
  if (selection == CB_ERR) return nullptr;
  const LRESULT data = SendMessageW(list, CB_GETITEMDATA, selection, 0);
  if (data == CB_ERR) return nullptr;
  return reinterpret_cast<RedirectableObject*>(data);
}

const std::wstring* Dialog::ImageLabel(const RedirectableObject* entry) const {
  for (const Image& image : images_) {
    if (image.entry == entry) return &image.label;
  }
  return nullptr;
}

// Connects `context_` with `share_`. A certificate that cannot be verified is shown with its
// fingerprint and the user decides: trusted (pinned for this address and port from then on) or
// once, the connection is made again with the certificate pinned. A device trusted before that
// offers another certificate is refused with a warning. kAnswered when the user's answer or the
// warning ended the attempt and the status says so already. On success share_.pin is the
// fingerprint that was pinned, for the connections that come back after a loss.
int Dialog::ConnectTrusting() {
  HWND window = dialogWindow();
  const TrustedDevices trusted = UserTrustedDevices();
  const std::string pinned = share_.secure ? trusted.Find(share_.device, share_.port) : "";
  share_.pin = pinned;
  for (int attempt = 0;; ++attempt) {
    const int result = ConnectOnce();
    if (result != MIRRANE_E_CERTIFICATE_NOT_VERIFIED || attempt > 0) return result;
    const char* seen = CDExtractionGetDeviceCertificateFingerprintA(context_);
    const std::string fingerprint = seen != nullptr ? seen : "";
    if (fingerprint.empty()) return result;
    const int problem = CDExtractionGetCertificateProblem(context_);
    const wchar_t* words = CDExtractionGetCertificateProblemTextW(context_);
    const std::wstring problemText = words != nullptr ? words : L"";
    Disconnect();
    const std::wstring address = AddressText(share_.device, share_.port);
    if (!pinned.empty()) {
      SetStatus(L"%ls", Text(IDS_TRUST_CHANGED_CAPTION).c_str());
      WarnCertificateChanged(window, address, pinned, fingerprint, trusted.file().wstring());
      return kAnswered;
    }
    const auto ownModule = static_cast<HINSTANCE>(platform::OwnModule());
    const TrustAnswer answer =
        AskToTrust(window, ownModule, address, problem, problemText, fingerprint);
    if (answer == TrustAnswer::kCancel) return result;
    if (answer == TrustAnswer::kTrust) {
      TrustedDevices store = trusted;
      store.Remember(share_.device, share_.port, fingerprint);
    }
    share_.pin = fingerprint;
  }
}

// One attempt with `share_` and its pin, asking nothing.
int Dialog::ConnectOnce() {
  context_ = CDExtractionInit();
  if (context_ == nullptr) return MIRRANE_E_CANNOT_INITIALISE;
  if (!share_.pin.empty()) CDExtractionPinCertificateA(context_, share_.pin.c_str());
  const ULONGLONG start = GetTickCount64();
  const int result = CDExtractionEstablishConnectionW(
      context_, share_.device.c_str(), share_.port, share_.secure ? 1 : 0, share_.user.c_str(),
      share_.password.c_str(), share_.virtualDrive, share_.entry, share_.writeSupport ? 1 : 0,
      dialogWindow());
  lastAttemptMilliseconds_ = GetTickCount64() - start;
  return result;
}

void Dialog::Connect() {
  HWND window = dialogWindow();
  const std::wstring device = ControlText(IDC_DEVICE);
  const std::wstring drive = ControlText(IDC_DRIVE_LIST);
  const std::wstring user = ControlText(IDC_USER_NAME);
  if (device.empty()) {
    const std::wstring advice = Text(IDS_ADVICE_NO_DEVICE, kAdviceCapacity);
    SetStatus(L"%ls", advice.c_str());
    MessageBoxW(window, advice.c_str(), Text(IDS_NOT_CONNECTED_CAPTION).c_str(),
                MB_OK | MB_ICONWARNING);
    SendMessageW(window, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(GetDlgItem(window, IDC_DEVICE)),
                 TRUE);
    return;
  }
  std::wstring password = ControlText(IDC_PASSWORD);
  const bool secure = IsDlgButtonChecked(window, IDC_SECURE) == BST_CHECKED;
  bool writeSupport = IsDlgButtonChecked(window, IDC_WRITE_SUPPORT) == BST_CHECKED;
  const int virtualDrive =
      static_cast<int>(SendDlgItemMessageW(window, IDC_VIRTUAL_DRIVE, CB_GETCURSEL, 0, 0));
  const std::wstring warning = Text(IDS_WRITE_SUPPORT_WARNING, kWarningCapacity);
  const std::wstring caption = Text(IDS_WARNING);
  if (writeSupport && MessageBoxW(window, warning.c_str(), caption.c_str(),
                                  MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2) == IDNO) {
    SendDlgItemMessageW(window, IDC_WRITE_SUPPORT, BM_SETCHECK, BST_UNCHECKED, 0);
    writeSupport = false;
  }
  BOOL isNumber = FALSE;
  UINT port = GetDlgItemInt(window, IDC_PORT, &isNumber, FALSE);
  if (!isNumber) port = kDefaultPort;
  RedirectableObject* entry = driveEnumeration_ != nullptr ? SelectedEntry() : nullptr;
  if (entry == nullptr) {
    base::Wipe(password);
    return;
  }

  ForgetShare();
  share_.device = device;
  share_.port = static_cast<int>(port);
  share_.secure = secure;
  share_.user = user;
  share_.password = password;
  base::Wipe(password);
  share_.virtualDrive = virtualDrive;
  share_.entry = entry;
  share_.writeSupport = writeSupport;
  // A drive is named by its letter, an image file by its label.
  const std::wstring* label = ImageLabel(entry);
  share_.name = label != nullptr ? *label : std::wstring();
  share_.letter = drive.empty() ? L'\0' : drive[0];
  const int result = ConnectTrusting();
  if (result != 0) {
    Disconnect();
    ForgetShare();
    if (result == kAnswered) return;
    SetErrorStatus(result);
    const std::wstring advice = ConnectAdvice(result, secure, device, static_cast<int>(port));
    if (!advice.empty()) ShowFailure(result, advice);
    return;
  }
  ShowConnected();
}

// The connected state: controls, status, tray menu and icon, the poll timer.
void Dialog::ShowConnected() {
  SetControlsConnected(true, CDExtractionMediumChangeSupported(context_) != 0);
  FocusTheEnabledButton(true);
  SetStatus(Text(IDS_CONNECTED_STATUS).c_str());
  EnableMenuItem(trayMenu_, IDM_DISCONNECT, MF_BYCOMMAND | MF_ENABLED);
  if (!share_.name.empty()) {
    trayIcon_.ShowConnectedImage(share_.device.c_str(), share_.name.c_str());
  } else {
    trayIcon_.ShowConnected(share_.device.c_str(), share_.letter);
  }
  StartPollTimer();
}

// The controls, the status and the tray change when the worker's notification arrives.
void Dialog::Disconnect() {
  // The timer is stopped even without a context, because ChangeMedium clears `context_` and leaves
  // it running. The null check below lets End and WorkerEnded call this in any state without
  // closing a connection twice.
  StopPollTimer();
  if (context_ == nullptr) return;
  CDExtractionCloseConnection(context_);
  CDExtractionCleanup(context_);
  context_ = nullptr;
}

// "&Disconnect" and the tray's "Disconnect": also ends the attempts to connect again, after
// which no worker will end to tell it.
void Dialog::DisconnectByUser() {
  if (!reconnecting_) {
    Disconnect();
    return;
  }
  StopReconnecting();
  ForgetShare();
  ShowDisconnected(IDS_DISCONNECTED_STATUS);
}

void Dialog::ShowDisconnected(unsigned status) {
  SetStatus(Text(status).c_str());
  SetControlsConnected(false, false);
  FocusTheEnabledButton(false);
  EnableMenuItem(trayMenu_, IDM_DISCONNECT, MF_BYCOMMAND | MF_GRAYED);
  trayIcon_.ShowDisconnected();
}

void Dialog::ForgetShare() {
  base::Wipe(share_.password);
  share_ = Share{};
}

void Dialog::WorkerEnded(bool byDevice) {
  // Lost while hidden: nobody sees the dialog, so the connection is made again, as the command
  // line does, and the notification area says so.
  if (byDevice && share_.entry != nullptr && !IsWindowVisible(dialogWindow())) {
    Disconnect();
    BeginReconnecting();
    return;
  }
  const std::wstring status = Text(byDevice ? IDS_DISCONNECTED_BY_DEVICE : IDS_DISCONNECTED_STATUS);
  StopPollTimer();
  SetStatus(status.c_str());
  if (byDevice) Disconnect();
  SetControlsConnected(false, false);
  FocusTheEnabledButton(false);
  EnableMenuItem(trayMenu_, IDM_DISCONNECT, MF_BYCOMMAND | MF_GRAYED);
  trayIcon_.ShowDisconnected();
  Disconnect();
  ForgetShare();
  OutputDebugStringW(L"Worker thread ended.\n");
}

std::wstring Dialog::Formatted(unsigned id, const wchar_t* first, const wchar_t* second) const {
  wchar_t text[kAdviceCapacity] = {};
  std::swprintf(text, kAdviceCapacity, Text(id, kAdviceCapacity).c_str(), first, second);
  text[kAdviceCapacity - 1] = L'\0';
  return text;
}

void Dialog::BeginReconnecting() {
  reconnecting_ = true;
  reconnectAttempt_ = 0;
  const std::wstring address = AddressText(share_.device, share_.port);
  trayIcon_.ShowReconnecting(share_.device.c_str());
  trayIcon_.ShowBalloon(kWindowTitle, Formatted(IDS_BALLOON_LOST, address.c_str()));
  ScheduleReconnect();
}

void Dialog::ScheduleReconnect() {
  const UINT pause = ReconnectPause(reconnectAttempt_, random_);
  SetStatus(Text(IDS_STATUS_RECONNECTING).c_str(), static_cast<int>((pause + 999) / 1000));
  reconnectTimer_ = SetTimer(dialogWindow(), IDT_RECONNECT, pause, nullptr);
}

void Dialog::StopReconnecting() {
  if (reconnectTimer_ != 0) KillTimer(dialogWindow(), reconnectTimer_);
  reconnectTimer_ = 0;
  reconnecting_ = false;
}

void Dialog::Reconnect() {
  if (reconnectTimer_ != 0) KillTimer(dialogWindow(), reconnectTimer_);
  reconnectTimer_ = 0;
  if (!reconnecting_) return;
  const int result = ConnectOnce();
  const std::wstring address = AddressText(share_.device, share_.port);
  if (result == 0) {
    reconnecting_ = false;
    ShowConnected();
    if (!IsWindowVisible(dialogWindow())) {
      trayIcon_.ShowBalloon(kWindowTitle, Formatted(IDS_BALLOON_BACK, address.c_str()));
    }
    return;
  }
  Disconnect();
  if (FailureMayPass(result)) {
    ++reconnectAttempt_;
    ScheduleReconnect();
    return;
  }
  StopReconnecting();
  ForgetShare();
  ShowDisconnected(IDS_DISCONNECTED_BY_DEVICE);
  SetErrorStatus(result);
  const wchar_t* message = CDExtractionGetErrorStringW(result);
  trayIcon_.ShowBalloon(kWindowTitle,
                        Formatted(IDS_BALLOON_GAVE_UP, address.c_str(), message ? message : L""));
}

// Alt+F4 and the close box while sharing: the share goes on from the notification area, which
// says so the first time.
void Dialog::Close() {
  if (context_ == nullptr && !reconnecting_) {
    End(0);
    return;
  }
  ShowWindow(dialogWindow(), SW_HIDE);
  if (toldStillSharing_) return;
  toldStillSharing_ = true;
  const std::wstring address = AddressText(share_.device, share_.port);
  trayIcon_.ShowBalloon(kWindowTitle, Formatted(IDS_BALLOON_STILL_SHARING, address.c_str()));
}

void Dialog::PollMedium() {
  const int state = CDExtractionMediumChangeState(context_);
  int result = 0;
  // A removed medium (1) and an inserted one (2) are each reported to the library; any other state
  // leaves `result` at 0 and the connection as it is. A report that fails ends the connection.
  if (state == kMediumRemoved) {
    result = CDExtractionMediumRemovedForChange(context_);
  } else if (state == kMediumInserted) {
    result = CDExtractionMediumInsertedAfterChange(context_);
  }
  if (result != 0) Disconnect();
}

// The poll timer keeps running; it finds no context until the notification stops it.
void Dialog::ChangeMedium() {
  // A result of 0 keeps the connection open; any other closes it below.
  if (context_ == nullptr || CDExtractionChangeMedium(context_) == 0) return;
  CDExtractionCloseConnection(context_);
  CDExtractionCleanup(context_);
  context_ = nullptr;
}

void Dialog::WriteTestImage() {
  const std::wstring drive = ControlText(IDC_DRIVE_LIST, kTestImageTextCapacity);
  // The first character of the selected text is passed as the drive, or 0 when the text is empty.
  const int result =
      CDExtractionWriteISOImageW(drive.empty() ? 0 : drive[0], L"test.iso", kTestImageBlocks);
  if (result == 0) {
    SetStatus(Text(IDS_IMAGE_WRITTEN).c_str());
  } else {
    SetErrorStatus(result);
  }
}

void Dialog::ShowFromTray() {
  // Showing a hidden window does not by itself make it the foreground window, hence the second
  // call.
  ShowWindow(dialogWindow(), SW_SHOW);
  SetForegroundWindow(dialogWindow());
}

void Dialog::OpenTrayMenu() {
  POINT cursor{};
  GetCursorPos(&cursor);
  // In front, so that the menu closes when the user clicks elsewhere.
  SetForegroundWindow(dialogWindow());
  // Without TPM_RETURNCMD the chosen item arrives as a WM_COMMAND, so the tray menu shares
  // HandleMessage with the buttons.
  TrackPopupMenu(trayMenu_, TPM_BOTTOMALIGN, cursor.x, cursor.y, 0, dialogWindow(), nullptr);
}

void Dialog::StartPollTimer() {
  // Keeps to one poll timer; `pollTimer_` is 0 when none runs, also after SetTimer has failed.
  StopPollTimer();
  pollTimer_ = SetTimer(dialogWindow(), IDT_POLL, kPollMilliseconds, nullptr);
}

void Dialog::StopPollTimer() {
  if (pollTimer_ == 0) return;
  KillTimer(dialogWindow(), pollTimer_);
  pollTimer_ = 0;
}

void Dialog::End(INT_PTR result) {
  StopReconnecting();
  Disconnect();
  ForgetShare();
  StopPollTimer();
  trayIcon_.Remove();
  MyDialogBox::End(result);
}

int ShowMainDialog(MirraneWindow owner) {
  const auto ownModule = static_cast<HINSTANCE>(platform::OwnModule());
  // The dialog lives on this stack frame, so its menu, drive entries and images are released on
  // return.
  Dialog dialog(static_cast<HINSTANCE>(ResourceModule()), ownModule);
  return static_cast<int>(dialog.DoModal(owner));
}

int ShowMainDialogUnowned(MirraneWindow notifyWindow, unsigned createdMessage,
                          unsigned endedMessage) {
  const auto ownModule = static_cast<HINSTANCE>(platform::OwnModule());
  Dialog dialog(static_cast<HINSTANCE>(ResourceModule()), ownModule);
  return static_cast<int>(dialog.DoModalUnowned(notifyWindow, createdMessage, endedMessage));
}

}  // namespace mirrane::ui
