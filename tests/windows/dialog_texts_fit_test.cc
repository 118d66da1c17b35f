// Every language's main dialog, laid out by the dialog manager from its own module: each label,
// button, check box and frame shows its whole text, the lists show their items beside the arrow,
// and the status texts fit the status line. Measured in the control's own font.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cwctype>
#include <string>
#include <utility>
#include <vector>

#include "resources/resource_ids.h"

namespace {

constexpr const wchar_t* kLanguages[] = {L"en", L"fr", L"de", L"nl", L"it", L"es"};
// An image file's name as the drive list shows it, and the longest name of a letter drive.
constexpr const wchar_t* kDriveListItems[] = {L"CD1.iso", L"debian-12.iso", L"C:"};
constexpr int kStatusTexts[] = {IDS_SEARCHING_DRIVES, IDS_CONNECTED_STATUS, IDS_DISCONNECTED_STATUS,
                                IDS_DISCONNECTED_BY_DEVICE};

INT_PTR CALLBACK Quiet(HWND, UINT, WPARAM, LPARAM) {
  return FALSE;
}

std::wstring ModulePath(const wchar_t* code) {
  wchar_t path[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring folder(path);
  folder.resize(folder.rfind(L'\\') + 1);
  return folder + L"Mirrane_i18n_" + code + L".dll";
}

// The width in pixels of `text` in the control's font, with "&" read as the mnemonic's mark.
int TextWidth(HWND control, const std::wstring& text) {
  HDC dc = GetDC(control);
  HGDIOBJ old = SelectObject(dc, reinterpret_cast<HFONT>(SendMessageW(control, WM_GETFONT, 0, 0)));
  RECT rect{0, 0, 0, 0};
  DrawTextW(dc, text.c_str(), -1, &rect, DT_CALCRECT | DT_SINGLELINE);
  SelectObject(dc, old);
  ReleaseDC(control, dc);
  return rect.right - rect.left;
}

int ClientWidth(HWND control) {
  RECT rect{};
  GetClientRect(control, &rect);
  return rect.right - rect.left;
}

std::wstring ClassOf(HWND window) {
  wchar_t name[64] = {};
  GetClassNameW(window, name, 64);
  return name;
}

std::wstring TextOf(HWND window) {
  wchar_t text[512] = {};
  GetWindowTextW(window, text, 512);
  return text;
}

// The room a control leaves beside its text: the check box's square, a button's edges, a
// frame's indent on both sides.
int Decoration(HWND control) {
  const std::wstring type = ClassOf(control);
  if (_wcsicmp(type.c_str(), L"Button") != 0) return 0;
  const LONG style = GetWindowLongW(control, GWL_STYLE) & BS_TYPEMASK;
  const int edge = GetSystemMetrics(SM_CXEDGE);
  switch (style) {
    case BS_AUTOCHECKBOX:
    case BS_CHECKBOX:
      return GetSystemMetrics(SM_CXMENUCHECK) + 2 * edge;
    case BS_GROUPBOX:
      return 4 * GetSystemMetrics(SM_CXDLGFRAME) + 4 * edge;
    default:
      return 4 * edge;
  }
}

class DialogTextsFit : public ::testing::TestWithParam<const wchar_t*> {
 protected:
  void SetUp() override {
    module_ = LoadLibraryExW(ModulePath(GetParam()).c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(nullptr, module_) << "no language module";
    dialog_ = CreateDialogParamW(module_, MAKEINTRESOURCEW(IDD_MAIN_DIALOG), nullptr, Quiet, 0);
    ASSERT_NE(nullptr, dialog_);
  }
  void TearDown() override {
    if (dialog_ != nullptr) DestroyWindow(dialog_);
    if (module_ != nullptr) FreeLibrary(module_);
  }
  std::wstring String(int id) const {
    wchar_t text[2048] = {};
    LoadStringW(module_, id, text, 2048);
    return text;
  }
  // The items a list shows in its box: text, arrow and the box's edges side by side.
  void ExpectItemsFit(int listId, const std::vector<std::wstring>& items) {
    HWND list = GetDlgItem(dialog_, listId);
    const int room =
        ClientWidth(list) - GetSystemMetrics(SM_CXVSCROLL) - 4 * GetSystemMetrics(SM_CXEDGE);
    for (const std::wstring& item : items) {
      EXPECT_LE(TextWidth(list, item), room)
          << "list " << listId << ": \"" << std::string(item.begin(), item.end()) << "\"";
    }
  }

  HMODULE module_ = nullptr;
  HWND dialog_ = nullptr;
};

TEST_P(DialogTextsFit, EveryControlShowsItsWholeText) {
  int checked = 0;
  for (HWND child = GetWindow(dialog_, GW_CHILD); child != nullptr;
       child = GetWindow(child, GW_HWNDNEXT)) {
    const std::wstring text = TextOf(child);
    const std::wstring type = ClassOf(child);
    // "Change Medium" is never shown: the poll timer changes the medium instead.
    const int id = GetDlgCtrlID(child);
    if (text.empty() || _wcsicmp(type.c_str(), L"Edit") == 0 || id == IDC_CHANGE_MEDIUM) continue;
    const int needed = TextWidth(child, text) + Decoration(child);
    EXPECT_LE(needed, ClientWidth(child))
        << "control " << id << " (" << std::string(type.begin(), type.end()) << "): text of "
        << text.size() << " characters";
    ++checked;
  }
  EXPECT_GE(checked, 15) << "the dialog's texts were not found";
  // The measure is a Windows system's only in its fonts: the shell font is Tahoma.
  HDC dc = GetDC(dialog_);
  HGDIOBJ old = SelectObject(dc, reinterpret_cast<HFONT>(SendMessageW(dialog_, WM_GETFONT, 0, 0)));
  // The family of the font file in use; the face name would be the substitute's ("MS Shell Dlg").
  std::wstring family;
  const UINT size = GetOutlineTextMetricsW(dc, 0, nullptr);
  if (size > 0) {
    std::vector<BYTE> metrics(size);
    auto* outline = reinterpret_cast<OUTLINETEXTMETRICW*>(metrics.data());
    if (GetOutlineTextMetricsW(dc, size, outline) != 0) {
      family = reinterpret_cast<const wchar_t*>(
          metrics.data() + reinterpret_cast<std::uintptr_t>(outline->otmpFamilyName));
    }
  }
  SelectObject(dc, old);
  ReleaseDC(dialog_, dc);
  EXPECT_EQ(std::wstring(L"Tahoma"), family) << "the dialog's font is not the shell font";
}

TEST_P(DialogTextsFit, TheListsShowTheirItemsBesideTheArrow) {
  std::vector<std::wstring> drives(std::begin(kDriveListItems), std::end(kDriveListItems));
  drives.push_back(String(IDS_IMAGE_FILE_ITEM));
  ExpectItemsFit(IDC_DRIVE_LIST, drives);
  ExpectItemsFit(IDC_VIRTUAL_DRIVE, {String(IDS_DRIVE) + L" 1", String(IDS_DRIVE) + L" 2"});
}

TEST_P(DialogTextsFit, TheStatusTextsFitTheStatusLine) {
  HWND status = GetDlgItem(dialog_, IDC_STATUS);
  for (int id : kStatusTexts) {
    const std::wstring text = String(id);
    ASSERT_FALSE(text.empty()) << id;
    EXPECT_LE(TextWidth(status, text), ClientWidth(status)) << "string " << id;
  }
}

// The letter after the text's mnemonic mark, upper case; 0 when it has none.
wchar_t Mnemonic(const std::wstring& text) {
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] != L'&') continue;
    if (text[i + 1] == L'&') {
      ++i;
      continue;
    }
    return static_cast<wchar_t>(towupper(text[i + 1]));
  }
  return 0;
}

// Alt and a letter reach each label's control, check box and button, and no letter two of them.
TEST_P(DialogTextsFit, EveryLabelCheckBoxAndButtonHasItsOwnMnemonic) {
  std::vector<std::pair<wchar_t, int>> seen;
  int checked = 0;
  for (HWND child = GetWindow(dialog_, GW_CHILD); child != nullptr;
       child = GetWindow(child, GW_HWNDNEXT)) {
    const int id = GetDlgCtrlID(child);
    const std::wstring text = TextOf(child);
    const std::wstring type = ClassOf(child);
    const LONG style = GetWindowLongW(child, GWL_STYLE);
    // Texts that name no control: the warning, the hint, the frames; the hidden test button.
    if (text.empty() || id == IDC_WRITE_WARNING || id == IDC_VIRTUAL_HINT || id == IDC_ISO ||
        _wcsicmp(type.c_str(), L"Edit") == 0 ||
        (_wcsicmp(type.c_str(), L"Button") == 0 && (style & BS_TYPEMASK) == BS_GROUPBOX)) {
      continue;
    }
    const wchar_t letter = Mnemonic(text);
    EXPECT_NE(0, letter) << "control " << id << " has no mnemonic";
    for (const auto& [other, otherId] : seen) {
      EXPECT_FALSE(letter != 0 && other == letter)
          << "controls " << otherId << " and " << id << " share Alt+" << static_cast<char>(letter);
    }
    seen.emplace_back(letter, id);
    ++checked;
  }
  EXPECT_GE(checked, 14);
  // The certificate question's label and buttons (Cancel is Escape).
  std::vector<wchar_t> question;
  for (int id : {IDS_TRUST_FINGERPRINT, IDS_TRUST_DEVICE, IDS_TRUST_CONNECT_ONCE}) {
    const wchar_t letter = Mnemonic(String(id));
    EXPECT_NE(0, letter) << "string " << id;
    for (wchar_t other : question) EXPECT_NE(other, letter) << "string " << id;
    question.push_back(letter);
  }
}

INSTANTIATE_TEST_SUITE_P(Languages, DialogTextsFit, ::testing::ValuesIn(kLanguages),
                         [](const ::testing::TestParamInfo<const wchar_t*>& info) {
                           const std::wstring code = info.param;
                           return std::string(code.begin(), code.end());
                         });

}  // namespace
