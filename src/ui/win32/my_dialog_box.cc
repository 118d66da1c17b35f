/*
 * Ties C++ objects to the Win32 dialog manager. The object's address travels as the creation
 * parameter, WM_INITDIALOG stores it in the window's user data, and the dialog procedure reads it
 * back for later messages and hands them to the virtual handler. dialogWindow_ is the gate: a
 * message reaches the handler only while that field equals the window, and ending or destroying
 * the dialog clears it. Where the handler returns zero, the procedure applies the object's colours
 * or cursor. Modeless dialogs also install the thread's message hook when activated and remove it
 * when deactivated.
 */
#include "ui/win32/my_dialog_box.h"

namespace mirrane::ui {
namespace {

// The hook of the library and the dialog it serves; at most one modeless dialog has keyboard
// navigation at a time.
HHOOK hookHandle = nullptr;
HWND hookTarget = nullptr;

// Inclusive upper end of the range offered to the dialog manager. WM_KEYDOWN is 0x100, so WM_CHAR
// (0x102) and WM_SYSKEYDOWN (0x104) fall inside.
constexpr UINT kLastKeyMessage = 0x108;

// Relies on the edit, list box, button, dialog, scroll bar and static colour messages having
// consecutive values.
bool IsControlColorMessage(UINT message) {
  return message >= WM_CTLCOLOREDIT && message <= WM_CTLCOLORSTATIC;
}

LRESULT CALLBACK GetMessageHookProcedure(int code, WPARAM wParam, LPARAM lParam) {
  if (hookHandle == nullptr) return 0;
  MSG* msg = reinterpret_cast<MSG*>(lParam);
  // Only messages being removed from the queue count: a peek that leaves the key there would show
  // it again, and the dialog would act on it twice. A negative code must go straight to the next
  // hook.
  if (hookTarget != nullptr && code >= 0 && wParam == PM_REMOVE && msg->message >= WM_KEYDOWN &&
      msg->message <= kLastKeyMessage && IsDialogMessageW(hookTarget, msg)) {
    // The dialog manager took the key: the host's loop gets nothing to dispatch.
    msg->message = WM_NULL;
    msg->wParam = 0;
    msg->lParam = 0;
  }
  return CallNextHookEx(hookHandle, code, wParam, lParam);
}

}  // namespace

void InstallDialogHook(HWND window) {
  // Dropping the previous hook first keeps its handle from being lost, so repeated activation
  // still leaves one hook.
  RemoveDialogHook();
  hookHandle =
      SetWindowsHookExW(WH_GETMESSAGE, GetMessageHookProcedure, nullptr, GetCurrentThreadId());
  hookTarget = window;
}

void RemoveDialogHook() {
  if (hookHandle != nullptr) UnhookWindowsHookEx(hookHandle);
  hookHandle = nullptr;
  hookTarget = nullptr;
}

MyDialogBox::MyDialogBox(HINSTANCE resourceModule) : resourceModule_(resourceModule) {}

MyDialogBox::~MyDialogBox() {
  if (backgroundBrush_ != nullptr) DeleteObject(backgroundBrush_);
}

INT_PTR MyDialogBox::HandleMessage(UINT, WPARAM, LPARAM) {
  // Nonzero for each message, so the default colours and the cursor override apply only where a
  // derived handler returns 0.
  return 1;
}

INT_PTR MyDialogBox::DoModal(HWND owner) {
  modeless_ = false;
  return DialogBoxParamW(resourceModule_, MAKEINTRESOURCEW(GetTemplateId()), owner, DialogProcedure,
                         reinterpret_cast<LPARAM>(this));
}

INT_PTR MyDialogBox::DoModalUnowned(HWND notifyWindow, UINT createdMessage, UINT endedMessage) {
  // The notify fields must be set before the call below: WM_INITDIALOG arrives inside it and reads
  // them, and it returns only once the dialog has ended.
  notifyWindow_ = notifyWindow;
  createdMessage_ = createdMessage;
  endedMessage_ = endedMessage;
  modeless_ = false;
  return DialogBoxParamW(resourceModule_, MAKEINTRESOURCEW(GetTemplateId()), nullptr,
                         DialogProcedure, reinterpret_cast<LPARAM>(this));
}

HWND MyDialogBox::CreateModeless(HWND owner) {
  modeless_ = true;
  if (dialogWindow_ != nullptr) {
    SetForegroundWindow(dialogWindow_);
    return dialogWindow_;
  }
  // WM_INITDIALOG stores the window already; the assignment covers a dialog that failed.
  dialogWindow_ = CreateDialogParamW(resourceModule_, MAKEINTRESOURCEW(GetTemplateId()), owner,
                                     DialogProcedure, reinterpret_cast<LPARAM>(this));
  return dialogWindow_;
}

void MyDialogBox::DestroyModeless() {
  // WM_DESTROY arrives during this call and makes the dialog procedure clear dialogWindow_. End is
  // not involved, so no end message is posted.
  if (dialogWindow_ != nullptr) DestroyWindow(dialogWindow_);
}

void MyDialogBox::End(INT_PTR result) {
  if (dialogWindow_ != nullptr) {
    EndDialog(dialogWindow_, result);
    // What the dialog still receives while it is taken down no longer reaches the handler.
    dialogWindow_ = nullptr;
  }
  if (notifyWindow_ != nullptr) {
    // Sends the copy of the handle kept at creation, because dialogWindow_ is null by now.
    PostMessageW(notifyWindow_, endedMessage_, reinterpret_cast<WPARAM>(notifiedDialogWindow_), 0);
  }
}

void MyDialogBox::SetBackgroundColor(COLORREF color) {
  if (backgroundBrush_ != nullptr) DeleteObject(backgroundBrush_);
  backgroundColor_ = color;
  backgroundBrush_ = CreateSolidBrush(color);
}

void MyDialogBox::AddTextColor(int controlId, COLORREF color) {
  textColors_.push_back({controlId, color});
  // A static or button needs a brush returned: with a null one the result would be 0, and default
  // processing would replace the text colour.
  if (backgroundBrush_ == nullptr) SetBackgroundColor(GetSysColor(COLOR_BTNFACE));
}

void MyDialogBox::CenterOnWorkArea() {
  RECT workArea{};
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &workArea, 0);
  RECT dialog{};
  GetWindowRect(dialogWindow_, &dialog);
  const int workWidth = workArea.right - workArea.left;
  const int workHeight = workArea.bottom - workArea.top;
  int width = dialog.right - dialog.left;
  int height = dialog.bottom - dialog.top;
  // Clamping before centring keeps the top left corner inside. In a 1920 by 1040 work area at the
  // origin, a 400 by 300 dialog goes to (760, 370); one 1200 high is cut to 1040 and gets y = 0.
  if (width > workWidth) width = workWidth;
  if (height > workHeight) height = workHeight;
  const int x = workArea.left + (workWidth - width) / 2;
  const int y = workArea.top + (workHeight - height) / 2;
  SetWindowPos(dialogWindow_, HWND_TOP, x, y, width, height, SWP_SHOWWINDOW);
  SetForegroundWindow(dialogWindow_);
}

void MyDialogBox::SetCursorOverride(HCURSOR cursor) {
  cursorOverrideActive_ = cursor != nullptr;
  cursorOverride_ = cursor;
  // Takes effect at once; WM_SETCURSOR then reapplies the override as the mouse moves.
  SetCursor(cursor);
}

void MyDialogBox::EnableControl(int controlId, bool enable) {
  EnableWindow(GetDlgItem(dialogWindow_, controlId), enable ? TRUE : FALSE);
}

// Edit fields, list boxes and scroll bars keep the system's brush; buttons, statics and the
// dialog get the background brush. Every matching text colour is applied in order.
INT_PTR MyDialogBox::ColorControl(UINT message, HDC context, HWND control) {
  SetBkColor(context, backgroundColor_);
  INT_PTR result = 0;
  if (message == WM_CTLCOLORBTN || message == WM_CTLCOLORDLG || message == WM_CTLCOLORSTATIC) {
    result = reinterpret_cast<INT_PTR>(backgroundBrush_);
  }
  for (const TextColor& entry : textColors_) {
    if (GetDlgItem(dialogWindow_, entry.controlId) == control) {
      SetTextColor(context, entry.color);
    }
  }
  return result;
}

INT_PTR CALLBACK DialogProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  auto* object = reinterpret_cast<MyDialogBox*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (message == WM_INITDIALOG) {
    object = reinterpret_cast<MyDialogBox*>(lParam);
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(object));
    // Set before the handler runs, so that it can already reach its controls during WM_INITDIALOG.
    // Messages that come before that one find no object and return 0.
    object->dialogWindow_ = window;
    if (object->notifyWindow_ != nullptr) {
      PostMessageW(object->notifyWindow_, object->createdMessage_, reinterpret_cast<WPARAM>(window),
                   0);
      object->notifiedDialogWindow_ = window;
    }
  } else if (message == WM_NULL || message == WM_ACTIVATEAPP) {
    return 0;
  }
  INT_PTR result = 0;
  if (object != nullptr && object->dialogWindow_ != nullptr && object->dialogWindow_ == window) {
    if (message == WM_ACTIVATE && object->modeless_) {
      if (wParam == WA_ACTIVE || wParam == WA_CLICKACTIVE) {
        InstallDialogHook(window);
      } else if (wParam == WA_INACTIVE) {
        RemoveDialogHook();
      }
    }
    result = object->HandleMessage(message, wParam, lParam);
    if (result == 0 && IsControlColorMessage(message)) {
      result = object->ColorControl(message, reinterpret_cast<HDC>(wParam),
                                    reinterpret_cast<HWND>(lParam));
    } else if (result == 0 && message == WM_SETCURSOR && object->cursorOverrideActive_) {
      SetCursor(object->cursorOverride_);
      // Nonzero stops default processing from putting the ordinary cursor back.
      return 1;
    }
  }
  // Comes after the handler, which still sees WM_DESTROY with a valid window. The object is
  // touched here, so the handler must not delete it.
  if (object != nullptr && message == WM_DESTROY) object->dialogWindow_ = nullptr;
  return result;
}

}  // namespace mirrane::ui
