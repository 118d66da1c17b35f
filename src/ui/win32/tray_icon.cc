#include "ui/win32/tray_icon.h"

#include <shellapi.h>

#include <algorithm>
#include <cstdarg>
#include <cwchar>
#include <string>

#include "language/text.h"
#include "resources/resource_ids.h"
#include "ui/entry_labels.h"

namespace mirrane::ui {
namespace {

constexpr std::size_t kTextCapacity = 100;

BOOL ShellNotifyIcon(DWORD message, const NotifyIconDataV1* data) {
  return Shell_NotifyIconW(message,
                           reinterpret_cast<NOTIFYICONDATAW*>(const_cast<NotifyIconDataV1*>(data)));
}

NotifyIconCall notifyIcon = ShellNotifyIcon;

BOOL ShellBalloon(const NOTIFYICONDATAW* data) {
  return Shell_NotifyIconW(NIM_MODIFY, const_cast<NOTIFYICONDATAW*>(data));
}

BalloonCall balloon = ShellBalloon;

// The room of a tip without its terminator.
constexpr std::size_t kTipRoom = kTipCapacity - 1;

// `name` shortened in its middle to what is left of the tip beside `fixed` characters.
std::wstring Fit(const wchar_t* name, std::size_t fixed) {
  const std::wstring text = name != nullptr ? name : L"";
  return MiddleEllipsis(text, fixed < kTipRoom ? kTipRoom - fixed : 0);
}

}  // namespace

void SetNotifyIconForTesting(NotifyIconCall call) {
  notifyIcon = call ? call : ShellNotifyIcon;
}

void SetBalloonForTesting(BalloonCall call) {
  balloon = call ? call : ShellBalloon;
}

void MyTrayIcon::ShowBalloon(const std::wstring& title, const std::wstring& text) {
  if (shown_ != 1) return;
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof(data);
  data.hWnd = notifyData_.hWnd;
  data.uID = notifyData_.uID;
  data.uFlags = NIF_INFO;
  data.dwInfoFlags = NIIF_INFO;
  std::wcsncpy(data.szInfoTitle, title.c_str(), ARRAYSIZE(data.szInfoTitle) - 1);
  std::wcsncpy(data.szInfo, text.c_str(), ARRAYSIZE(data.szInfo) - 1);
  balloon(&data);
}

MyTrayIcon::~MyTrayIcon() {
  Remove();
}

void MyTrayIcon::Add() {
  if (currentIcon_ == nullptr || shown_ == 1) return;
  notifyData_.hWnd = callbackWindow_;
  notifyData_.cbSize = sizeof(NotifyIconDataV1);
  notifyData_.uID = kTrayIconId;
  notifyData_.uCallbackMessage = kTrayCallbackMessage;
  std::wmemcpy(notifyData_.szTip, pendingTip_, kTipCapacity);
  notifyData_.hIcon = currentIcon_;
  notifyData_.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
  notifyIcon(NIM_ADD, &notifyData_);
  // A failed add still counts, so that later changes and the removal reach the shell.
  shown_ = 1;
}

void MyTrayIcon::Remove() {
  if (shown_ != 1) return;
  notifyData_.uFlags = 0;
  notifyIcon(NIM_DELETE, &notifyData_);
  shown_ = 0;
}

void MyTrayIcon::SetIcon(HICON icon) {
  if (icon == nullptr) return;
  currentIcon_ = icon;
  if (shown_ != 1) return;
  notifyData_.hIcon = icon;
  notifyData_.uFlags = NIF_ICON;
  notifyIcon(NIM_MODIFY, &notifyData_);
}

int MyTrayIcon::SetTip(const wchar_t* format, ...) {
  std::wmemset(pendingTip_, L'\0', kTipCapacity);
  va_list arguments;
  va_start(arguments, format);
  // A longer text is cut; vswprintf reports that as failure but has written what fits.
  int result = std::vswprintf(pendingTip_, kTipCapacity, format, arguments);
  va_end(arguments);
  pendingTip_[kTipCapacity - 1] = L'\0';
  if (shown_ != 1) return result;
  std::wmemset(notifyData_.szTip, L'\0', kTipCapacity);
  std::wcsncpy(notifyData_.szTip, pendingTip_, kTipCapacity - 1);
  notifyData_.uFlags = NIF_TIP;
  return notifyIcon(NIM_MODIFY, &notifyData_);
}

TrayIcon::~TrayIcon() {
  // The base takes the icon out of the area first: the shell must not keep a destroyed icon.
  Remove();
  if (connectedIcon_ != nullptr) DestroyIcon(connectedIcon_);
  if (disconnectedIcon_ != nullptr) DestroyIcon(disconnectedIcon_);
}

void TrayIcon::LoadIcons(HINSTANCE module) {
  connectedIcon_ = LoadIconW(module, MAKEINTRESOURCEW(IDI_CONNECTED));
  disconnectedIcon_ = LoadIconW(module, MAKEINTRESOURCEW(IDI_DISCONNECTED));
  currentIcon_ = disconnectedIcon_;
}

void TrayIcon::ShowConnected(const wchar_t* deviceText, wchar_t driveLetter) {
  SetIcon(connectedIcon_);
  const std::wstring drive = language::LoadText(IDS_DRIVE, kTextCapacity);
  const std::wstring connected = language::LoadText(IDS_CONNECTED, kTextCapacity);
  // " - ", the word for drive, " X: " and the state word.
  const std::wstring device = Fit(deviceText, 3 + drive.size() + 4 + connected.size());
  SetTip(L"%ls - %ls %lc: %ls", device.c_str(), drive.c_str(), static_cast<wint_t>(driveLetter),
         connected.c_str());
}

void TrayIcon::ShowConnectedImage(const wchar_t* deviceText, const wchar_t* imageName) {
  SetIcon(connectedIcon_);
  const std::wstring connected = language::LoadText(IDS_CONNECTED, kTextCapacity);
  // When both names do not fit, the image keeps at least half of the room they share.
  const std::size_t fixed = 3 + 1 + connected.size();
  const std::size_t room = fixed < kTipRoom ? kTipRoom - fixed : 0;
  const std::wstring fullDevice = deviceText != nullptr ? deviceText : L"";
  const std::wstring image = imageName != nullptr ? imageName : L"";
  std::size_t imageRoom = image.size();
  std::size_t deviceRoom = fullDevice.size();
  if (deviceRoom + imageRoom > room) {
    const std::size_t besideDevice = room > fullDevice.size() ? room - fullDevice.size() : 0;
    imageRoom = std::min(image.size(), std::max(room / 2, besideDevice));
    deviceRoom = room - imageRoom;
  }
  const std::wstring device = MiddleEllipsis(fullDevice, deviceRoom);
  const std::wstring name = MiddleEllipsis(image, imageRoom);
  SetTip(L"%ls - %ls %ls", device.c_str(), name.c_str(), connected.c_str());
}

void TrayIcon::ShowReconnecting(const wchar_t* deviceText) {
  SetIcon(disconnectedIcon_);
  const std::wstring reconnecting = language::LoadText(IDS_TRAY_RECONNECTING, kTextCapacity);
  const std::wstring device = Fit(deviceText, 3 + reconnecting.size());
  SetTip(L"%ls - %ls", device.c_str(), reconnecting.c_str());
}

void TrayIcon::ShowDisconnected() {
  SetIcon(disconnectedIcon_);
  const std::wstring disconnected = language::LoadText(IDS_DRIVE_DISCONNECTED, kTextCapacity);
  // The text is the format, as the string table gives it.
  SetTip(disconnected.c_str());
}

}  // namespace mirrane::ui
