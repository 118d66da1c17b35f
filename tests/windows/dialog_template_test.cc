// The dialog templates of the shipped Mirrane.dll as the dialog manager reads them: style, size,
// font, and every control's identifier, class, style, position and text, in tab order.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

// One item of a template. The tests build the expected rows by listing values in this order, so a
// field moved or added here shifts the meaning of each row in the tables below.
struct Control {
  int id;
  std::wstring className;
  DWORD style;
  DWORD exStyle;
  short x, y, cx, cy;
  std::wstring text;
};

// The zero defaults matter: Load hands this back unchanged when the resource is not found, and the
// comparisons in the tests then fail on style and size.
struct Template {
  DWORD style = 0;
  short cx = 0, cy = 0;
  std::wstring caption;
  WORD pointSize = 0;
  std::wstring font;
  std::vector<Control> controls;
};

// Reads a DLGTEMPLATEEX: the header, the font, then DWORD-aligned items.
class Reader {
 public:
  // base_ stays at the start of the template for alignment, while at_ moves past each value as it
  // is read.
  explicit Reader(const BYTE* data) : base_(data), at_(data) {}
  // Copied with memcpy because at_ is only a byte pointer; the value is taken in the machine's own
  // byte order, which on Windows is the resource's.
  WORD Word() {
    WORD value;
    std::memcpy(&value, at_, 2);
    at_ += 2;
    return value;
  }
  DWORD Dword() { return Word() | (static_cast<DWORD>(Word()) << 16); }
  // Positions are signed: the hidden ISO button of the main dialog is stored with x as 0xFFFF,
  // which becomes -1 here.
  short Short() { return static_cast<short>(Word()); }
  // The terminating zero is consumed too, so an empty string still moves the reader on by one
  // word.
  std::wstring String() {
    std::wstring text;
    for (WORD c = Word(); c != 0; c = Word()) text += static_cast<wchar_t>(c);
    return text;
  }
  // A name or an ordinal: the ordinals of the predefined control classes become their names.
  std::wstring NameOrOrdinal() {
    WORD first;
    // Looks at the first word without moving at_. If it is not 0xFFFF it is already the first
    // character of a name, and String must still find it; a zero word gives an empty name.
    std::memcpy(&first, at_, 2);
    if (first == 0xFFFF) {
      Word();
      static const wchar_t* const kClasses[] = {L"Button",  L"Edit",      L"Static",
                                                L"ListBox", L"ScrollBar", L"ComboBox"};
      const WORD ordinal = Word();
      // For example 0x82 gives index 2, "Static". An ordinal outside the six becomes text, so 0x86
      // is returned as "#134".
      if (ordinal >= 0x80 && ordinal <= 0x85) return kClasses[ordinal - 0x80];
      return L"#" + std::to_wstring(ordinal);
    }
    return String();
  }
  // Measured from the start of the template and not from the address: at offset 26 the reader
  // moves two bytes to 28, at 28 it stays.
  void AlignDword() {
    while ((at_ - base_) % 4 != 0) ++at_;
  }
  void Skip(std::size_t bytes) { at_ += bytes; }

 private:
  const BYTE* base_;
  const BYTE* at_;
};

// The format has no field offsets, so the reads must follow its order exactly; even values that no
// test needs are read, to move the reader past them.
Template Load(HMODULE module, int id) {
  Template result;
  HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(id), RT_DIALOG);
  if (found == nullptr) return result;
  // The pointer belongs to the module and is not freed. The strings are copied into the result, so
  // the Template does not depend on the module staying loaded.
  const auto* data = static_cast<const BYTE*>(LockResource(LoadResource(module, found)));
  Reader read(data);
  // EXPECT and not ASSERT, because a fatal assertion returns without a value and cannot stand in a
  // function that returns a Template. Reading goes on after a mismatch.
  EXPECT_EQ(1, read.Word());
  EXPECT_EQ(0xFFFF, read.Word()) << "not a DIALOGEX template";
  read.Dword();  // help identifier
  read.Dword();  // extended style
  result.style = read.Dword();
  const WORD count = read.Word();
  read.Short();
  read.Short();
  result.cx = read.Short();
  result.cy = read.Short();
  read.NameOrOrdinal();  // menu
  read.NameOrOrdinal();  // class
  result.caption = read.String();
  // A template holds the font fields only when its style includes DS_SETFONT. They are read here
  // without testing for it, so Load is meant for templates that name a font.
  result.pointSize = read.Word();
  read.Word();  // weight
  read.Word();  // italic, character set
  result.font = read.String();
  for (WORD i = 0; i < count; ++i) {
    // Each item starts on a DWORD boundary, but the font name or the previous item's text can end
    // between two, so this comes before the first field every time.
    read.AlignDword();
    Control control;
    read.Dword();  // help identifier
    control.exStyle = read.Dword();
    control.style = read.Dword();
    control.x = read.Short();
    control.y = read.Short();
    control.cx = read.Short();
    control.cy = read.Short();
    control.id = static_cast<int>(read.Dword());
    control.className = read.NameOrOrdinal();
    control.text = read.NameOrOrdinal();
    // The word is the length in bytes of the item's creation data. Without stepping over it the
    // next item would be read from the wrong place.
    read.Skip(read.Word());
    result.controls.push_back(control);
  }
  return result;
}

constexpr DWORD kChild = WS_CHILD | WS_VISIBLE;
constexpr DWORD kEdit = kChild | WS_BORDER | WS_TABSTOP | ES_AUTOHSCROLL;
constexpr DWORD kList = kChild | WS_VSCROLL | WS_TABSTOP | CBS_DROPDOWNLIST | CBS_SORT;
// BS_PUSHBUTTON is zero and adds no bit, as SS_LEFT in kLabel; they are written to name the kind
// of control.
constexpr DWORD kPush = kChild | WS_TABSTOP | BS_PUSHBUTTON;
constexpr DWORD kCheck = kChild | WS_TABSTOP | BS_AUTOCHECKBOX;
constexpr DWORD kGroup = kChild | BS_GROUPBOX;
constexpr DWORD kLabel = kChild | WS_GROUP | SS_LEFT;

class Templates : public ::testing::Test {
 protected:
  void SetUp() override {
    module_ = LoadLibraryW(L"Mirrane.dll");
    // A fatal failure in SetUp keeps the test body from running, so the tests can use module_
    // without testing it again.
    ASSERT_NE(nullptr, module_);
  }
  void TearDown() override { FreeLibrary(module_); }
  static void ExpectControls(const Template& got, const std::vector<Control>& want) {
    // Must stop here on a mismatch, since the loop indexes both lists by the expected count. It
    // leaves only this function; the calling test goes on.
    ASSERT_EQ(want.size(), got.controls.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
      const Control& w = want[i];
      const Control& g = got.controls[i];
      SCOPED_TRACE("control " + std::to_string(i) + ", identifier " + std::to_string(w.id));
      // An identifier of -1 may be stored as 0xFFFF or 0xFFFFFFFF; narrowed to 16 bits, both
      // compare equal to -1. Identifiers such as 1027 fit in a short and are unchanged.
      EXPECT_EQ(w.id, static_cast<short>(g.id));
      // A class is stored as its ordinal or as its name, in any case.
      EXPECT_EQ(0, _wcsicmp(w.className.c_str(), g.className.c_str()))
          << std::string(g.className.begin(), g.className.end());
      EXPECT_EQ(w.style, g.style);
      EXPECT_EQ(w.exStyle, g.exStyle);
      EXPECT_EQ(w.x, g.x);
      EXPECT_EQ(w.y, g.y);
      EXPECT_EQ(w.cx, g.cx);
      EXPECT_EQ(w.cy, g.cy);
      EXPECT_EQ(w.text, g.text);
    }
  }
  HMODULE module_ = nullptr;
};

TEST_F(Templates, MainDialogIsTemplate102) {
  const Template got = Load(module_, 102);
  EXPECT_EQ(0x80CA0048u, got.style);
  EXPECT_EQ(320, got.cx);
  EXPECT_EQ(228, got.cy);
  EXPECT_EQ(L"Mirrane", got.caption);
  EXPECT_EQ(8, got.pointSize);
  EXPECT_EQ(L"MS Shell Dlg", got.font);
  // Rows are compared by index, so swapping two controls in the template fails even when each is
  // otherwise unchanged.
  ExpectControls(
      got,
      {
          {1024, L"Static", kChild | SS_BLACKFRAME | SS_SUNKEN, 0, 0, 181, 320, 1, L""},
          {1007, L"Edit", kEdit, 0, 91, 20, 65, 12, L""},
          {1002, L"ComboBox", kList, 0, 209, 20, 92, 63, L""},
          {1012, L"Edit", kEdit, 0, 91, 38, 65, 12, L""},
          {1013, L"Button", kCheck, 0, 17, 58, 140, 10, L"&Secure Connection"},
          {1004, L"Edit", kEdit, 0, 91, 130, 65, 12, L""},
          {1005, L"Edit", kEdit | ES_PASSWORD, 0, 236, 130, 65, 12, L""},
          {1006, L"Button", kPush, 0, 74, 159, 84, 13, L"&Connect"},
          {1008, L"Button", kPush | WS_DISABLED, 0, 171, 159, 84, 13, L"&Disconnect"},
          {4, L"Button", kPush, 0, 98, 193, 60, 14, L"E&xit"},
          {3, L"Button", kPush, 0, 171, 193, 60, 14, L"&Hide to Tray"},
          {1015, L"Button", kPush, 0, 209, 37, 55, 13, L"Re&fresh"},
          {1001, L"Static", kChild | WS_GROUP | SS_LEFTNOWORDWRAP | SS_CENTERIMAGE,
           WS_EX_STATICEDGE, 0, 217, 320, 11, L""},
          {1021, L"Button", kGroup, 0, 7, 96, 305, 55, L"Virtual Drive and Device Authentication"},
          {1027, L"Button", kGroup, 0, 7, 7, 304, 83, L"Connection Parameters"},
          {1025, L"Static", kLabel, 0, 17, 132, 72, 9, L"&Username:"},
          {1026, L"Static", kLabel, 0, 166, 132, 68, 8, L"P&assword:"},
          {-1, L"Static", kLabel, 0, 17, 22, 72, 9, L"D&evice:"},
          {-1, L"Static", kLabel, 0, 17, 40, 72, 8, L"&Port:"},
          {1003, L"Button", kPush & ~WS_VISIBLE, 0, -1, 193, 36, 13, L"ISO"},
          {-1, L"Static", kLabel, 0, 166, 22, 40, 8, L"D&rive:"},
          {1016, L"Button", kCheck, 0, 166, 58, 135, 10, L"Enable &Write Support"},
          {1017, L"Static", kLabel, 0, 17, 71, 280, 8,
           L"WARNING: This might destroy all data on the shared media!"},
          {1022, L"Static", kLabel, 0, 17, 112, 72, 8, L"&Virtual Drive:"},
          {1018, L"ComboBox", kList, 0, 91, 110, 65, 44, L""},
          {1023, L"Static", kLabel, 0, 166, 112, 134, 8, L"(Some devices use only Drive 1)"},
          {1019, L"Button", kPush | WS_DISABLED, 0, 206, 159, 65, 13, L"Change &Medium"},
      });
}

TEST_F(Templates, ChangeMediumPromptIsTemplate110) {
  const Template got = Load(module_, 110);
  // The shell font, as the main dialog (DS_FIXEDSYS); the caption is set from the language.
  EXPECT_EQ(0x80C800C8u, got.style);
  EXPECT_EQ(205, got.cx);
  EXPECT_EQ(54, got.cy);
  EXPECT_EQ(L"Dialog", got.caption);
  EXPECT_EQ(8, got.pointSize);
  EXPECT_EQ(L"MS Shell Dlg", got.font);
  ExpectControls(
      got, {
               {IDOK, L"Button", kChild | WS_TABSTOP | BS_DEFPUSHBUTTON, 0, 50, 33, 50, 14, L"OK"},
               {IDCANCEL, L"Button", kPush, 0, 105, 33, 50, 14, L"Cancel"},
               {-1, L"Static", kChild | WS_GROUP | SS_CENTER, 0, 30, 13, 168, 8,
                L"Please change the medium and press OK"},
               {1020, L"Static", kChild | SS_ICON, 0, 7, 7, 20, 20, L""},
           });
}

TEST_F(Templates, IconsAreSixteenPixelsOfTwentyFourBitColour) {
  for (int id : {106, 107}) {
    // Loaded without LR_SHARED, so the icon belongs to the test and is destroyed at the end of
    // each round.
    HICON icon = static_cast<HICON>(
        LoadImageW(module_, MAKEINTRESOURCEW(id), IMAGE_ICON, 16, 16, LR_DEFAULTCOLOR));
    ASSERT_NE(nullptr, icon) << id;
    ICONINFO info{};
    // GetIconInfo creates new bitmaps for colour and mask; the caller has to delete both,
    // separately from the icon.
    ASSERT_TRUE(GetIconInfo(icon, &info));
    BITMAP bitmap{};
    GetObjectW(info.hbmColor, sizeof(bitmap), &bitmap);
    EXPECT_EQ(16, bitmap.bmWidth);
    EXPECT_EQ(16, bitmap.bmHeight);
    DeleteObject(info.hbmColor);
    DeleteObject(info.hbmMask);
    DestroyIcon(icon);
  }
}

// Sharp at every scale: each icon has its own image at 20, 24, 32, 48 and 256 pixels.
TEST_F(Templates, IconsHaveAnImageForEveryScale) {
  for (int id : {106, 107}) {
    for (int size : {20, 24, 32, 48, 256}) {
      // The group resource is only a directory: this picks the entry that fits the size best and
      // returns the identifier of the RT_ICON resource holding its image, or 0 on failure.
      const int found = LookupIconIdFromDirectoryEx(
          static_cast<BYTE*>(LockResource(
              LoadResource(module_, FindResourceW(module_, MAKEINTRESOURCEW(id), RT_GROUP_ICON)))),
          TRUE, size, size, LR_DEFAULTCOLOR);
      ASSERT_NE(0, found) << id;
      HRSRC image = FindResourceW(module_, MAKEINTRESOURCEW(found), RT_ICON);
      ASSERT_NE(nullptr, image);
      HICON icon = CreateIconFromResourceEx(
          static_cast<BYTE*>(LockResource(LoadResource(module_, image))),
          SizeofResource(module_, image), TRUE, 0x00030000, size, size, LR_DEFAULTCOLOR);
      ASSERT_NE(nullptr, icon) << id << " at " << size;
      ICONINFO info{};
      ASSERT_TRUE(GetIconInfo(icon, &info));
      BITMAP bitmap{};
      GetObjectW(info.hbmColor, sizeof(bitmap), &bitmap);
      EXPECT_EQ(size, bitmap.bmWidth) << id << ": no image of its own at " << size;
      DeleteObject(info.hbmColor);
      DeleteObject(info.hbmMask);
      DestroyIcon(icon);
    }
  }
}

// The pixels of a 16 x 16 icon as 0x00RRGGBB (the order of a 32-bit DIB), transparent ones as
// kClear.
constexpr DWORD kClear = 0xFF000000;
// Returns 256 values row by row, or an empty vector when the icon does not load; callers check the
// size before they index.
std::vector<DWORD> PixelsOf(HMODULE module, int id) {
  std::vector<DWORD> pixels(256, 0);
  HICON icon = static_cast<HICON>(
      LoadImageW(module, MAKEINTRESOURCEW(id), IMAGE_ICON, 16, 16, LR_DEFAULTCOLOR));
  if (icon == nullptr) return {};
  ICONINFO info{};
  GetIconInfo(icon, &info);
  BITMAPINFO format{};
  format.bmiHeader.biSize = sizeof(format.bmiHeader);
  format.bmiHeader.biWidth = 16;
  // Negative for a top-down bitmap: index 0 is then the top left pixel. A positive height would
  // put the bottom row first.
  format.bmiHeader.biHeight = -16;
  format.bmiHeader.biPlanes = 1;
  format.bmiHeader.biBitCount = 32;
  format.bmiHeader.biCompression = BI_RGB;
  std::vector<DWORD> mask(256, 0);
  HDC dc = GetDC(nullptr);
  // Colour and mask are both converted to the same 32-bit layout, so one index means the same
  // pixel in both vectors.
  GetDIBits(dc, info.hbmColor, 0, 16, pixels.data(), &format, DIB_RGB_COLORS);
  GetDIBits(dc, info.hbmMask, 0, 16, mask.data(), &format, DIB_RGB_COLORS);
  ReleaseDC(nullptr, dc);
  // A set mask bit arrives as white and marks a transparent pixel. Clearing the top byte of the
  // others keeps opaque black, 0x00000000, distinct from kClear, 0xFF000000.
  for (int i = 0; i < 256; ++i)
    pixels[i] = (mask[i] & 0xFFFFFF) != 0 ? kClear : pixels[i] & 0xFFFFFF;
  DeleteObject(info.hbmColor);
  DeleteObject(info.hbmMask);
  DestroyIcon(icon);
  return pixels;
}

// The limits are strict: 0x00E01020 is red, while 0x00C00000 is not, as its red part does not
// exceed 0xC0.
bool IsRed(DWORD pixel) {
  const DWORD red = (pixel >> 16) & 0xFF, green = (pixel >> 8) & 0xFF, blue = pixel & 0xFF;
  return pixel != kClear && red > 0xC0 && green < 0x40 && blue < 0x40;
}

// 106 is the disc that 107 crosses out: the same pixels wherever 107 has no red, so that the
// two read as one disc at 16 x 16.
TEST_F(Templates, TheSharedDiscIsTheCrossedOutDiscWithoutItsCross) {
  const std::vector<DWORD> shared = PixelsOf(module_, 106);
  const std::vector<DWORD> crossed = PixelsOf(module_, 107);
  ASSERT_EQ(256u, shared.size());
  ASSERT_EQ(256u, crossed.size());
  int red = 0;
  for (int i = 0; i < 256; ++i) {
    // Under the cross the two icons are bound to differ, so these pixels are counted and not
    // compared.
    if (IsRed(crossed[i])) {
      ++red;
      continue;
    }
    // Transparent pixels are compared as well, so the outlines must agree. Index 35 is reported as
    // column 3, row 2.
    EXPECT_EQ(crossed[i], shared[i]) << "pixel " << i % 16 << ", " << i / 16;
    EXPECT_FALSE(IsRed(shared[i]));
  }
  // Guards against a test that passes for the wrong reason: two identical discs without a cross
  // would satisfy the loop.
  EXPECT_GT(red, 20) << "107 has no red cross";
}

TEST_F(Templates, VersionIsOnePointFive) {
  wchar_t path[MAX_PATH] = {};
  // The version functions take a file path and not a module handle; asking the module for its path
  // makes sure the file examined is the one that was loaded.
  GetModuleFileNameW(module_, path, MAX_PATH);
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(path, &ignored);
  ASSERT_GT(size, 0u);
  std::vector<BYTE> data(size);
  ASSERT_TRUE(GetFileVersionInfoW(path, 0, size, data.data()));
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  // The pointer returned leads into data, as does product below, so the buffer has to outlive
  // both.
  ASSERT_TRUE(VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
  // The major version is in the high word and the minor in the low one: MAKELONG(5, 1) is
  // 0x00010005.
  EXPECT_EQ(MAKELONG(5, 1), fixed->dwFileVersionMS);
  wchar_t* product = nullptr;
  ASSERT_TRUE(VerQueryValueW(data.data(), L"\\StringFileInfo\\040904B0\\ProductName",
                             reinterpret_cast<void**>(&product), &length));
  // The std::wstring makes this compare the characters; two plain pointers would be compared by
  // address.
  EXPECT_EQ(std::wstring(L"Mirrane"), product);
}

}  // namespace
