// The host's choice of language through the exported functions: which module the texts come
// from, and when the result-code messages take it up. CTest runs every test in a process of its
// own; each test also makes its own choice first, so that none depends on another's.
#include <gtest/gtest.h>

#include <string>

#include "mirrane/mirrane.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

// One message in each language, with the letters that only a right code page keeps.
constexpr int kProbe = MIRRANE_E_SSL_NOT_AVAILABLE;
const std::wstring kEnglish = L"SSL encryption not available";
const std::wstring kFrench = L"Chiffrement SSL non disponible";
const std::wstring kGerman = L"SSL-Verschl\u00fcsselung nicht verf\u00fcgbar";
const std::wstring kDutch = L"SSL-versleuteling niet beschikbaar";
const std::wstring kItalian = L"Crittografia SSL non disponibile";
const std::wstring kSpanish = L"Cifrado SSL no disponible";
// A French accent.
constexpr int kAccentProbe = MIRRANE_E_NOT_CONNECTED;
const std::wstring kFrenchAccent = L"Non connect\u00e9";

// The probe's message as a library started now gives it.
std::wstring MessageNow(int code = kProbe) {
  EXPECT_EQ(0, CDExtractionInitLibrary(0, 0));
  const wchar_t* text = CDExtractionGetErrorStringW(code);
  std::wstring result = text ? text : L"(null)";
  CDExtractionCleanupLibrary();
  return result;
}

// The narrow form of a wide text: the system code page on Windows, UTF-8 elsewhere.
std::string Narrow(const std::wstring& text) {
#ifdef _WIN32
  int size = WideCharToMultiByte(CP_ACP, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
  std::string result(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_ACP, 0, text.c_str(), -1, result.data(), size, nullptr, nullptr);
  result.resize(static_cast<std::size_t>(size) - 1);
  return result;
#else
  std::string result;
  for (wchar_t c : text) {
    const auto v = static_cast<char32_t>(c);
    if (v < 0x80) {
      result += static_cast<char>(v);
    } else {
      // The probes stay below U+0800.
      result += static_cast<char>(0xC0 | (v >> 6));
      result += static_cast<char>(0x80 | (v & 0x3F));
    }
  }
  return result;
#endif
}

struct ById {
  int languageId;
  const std::wstring* text;
};

TEST(LanguageApiTest, AnIdentifierChoosesByItsPrimaryLanguage) {
  const ById cases[] = {
      {0x0407, &kGerman},  // German (Germany)
      {0x0807, &kGerman},  // German (Switzerland): the same low 10 bits
      {0x040C, &kFrench},  {0x0C0C, &kFrench},  {0x0413, &kDutch},  {0x0410, &kItalian},
      {0x0C0A, &kSpanish}, {0x0409, &kEnglish}, {0x0007, &kGerman},  // the primary language alone
  };
  for (const ById& c : cases) {
    SCOPED_TRACE(c.languageId);
    EXPECT_TRUE(CDExtractionSetLanguageID(c.languageId));
    EXPECT_EQ(*c.text, MessageNow());
  }
}

TEST(LanguageApiTest, AnIdentifierWithoutAModuleChangesNothing) {
  ASSERT_TRUE(CDExtractionSetLanguageID(0x0407));
  for (int languageId : {0x0419, 0x0411, 0, 0x03FF, -1}) {
    SCOPED_TRACE(languageId);
    EXPECT_FALSE(CDExtractionSetLanguageID(languageId));
  }
  EXPECT_EQ(kGerman, MessageNow());
}

TEST(LanguageApiTest, GermanSwissIdentifierReplacesFrench) {
  ASSERT_TRUE(CDExtractionSetLanguageW(L"French"));
  EXPECT_EQ(kFrench, MessageNow());
  EXPECT_TRUE(CDExtractionSetLanguageID(0x0807));
  EXPECT_EQ(kGerman, MessageNow());
}

TEST(LanguageApiTest, NamesMatchWithoutRegardToCase) {
  const struct {
    const wchar_t* name;
    const std::wstring* text;
  } cases[] = {
      {L"french", &kFrench},   {L"FRENCH", &kFrench},   {L"German", &kGerman},
      {L"dUTCH", &kDutch},     {L"italian", &kItalian}, {L"Spanish", &kSpanish},
      {L"english", &kEnglish},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(c.name)));
    EXPECT_TRUE(CDExtractionSetLanguageW(c.name));
    EXPECT_EQ(*c.text, MessageNow());
  }
}

TEST(LanguageApiTest, TheNarrowNameChoosesToo) {
  EXPECT_TRUE(CDExtractionSetLanguageA("german"));
  EXPECT_EQ(kGerman, MessageNow());
  EXPECT_TRUE(CDExtractionSetLanguageA("FRENCH"));
  EXPECT_EQ(kFrench, MessageNow());
}

TEST(LanguageApiTest, UnknownEmptyAndNullNamesFailAndTheTextsStay) {
  ASSERT_TRUE(CDExtractionSetLanguageW(L"german"));
  for (const wchar_t* name :
       {L"Deutsch", L"Fran\u00e7ais", L"", L"Germa", L"Germany", L"German ", L"en", L"de"}) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(name)));
    EXPECT_FALSE(CDExtractionSetLanguageW(name));
  }
  EXPECT_FALSE(CDExtractionSetLanguageW(nullptr));
  EXPECT_FALSE(CDExtractionSetLanguageA(nullptr));
  EXPECT_FALSE(CDExtractionSetLanguageA(""));
  EXPECT_FALSE(CDExtractionSetLanguageA("Nederlands"));
  EXPECT_EQ(kGerman, MessageNow());
}

TEST(LanguageApiTest, ChoosingTheLoadedLanguageAgainSucceeds) {
  ASSERT_TRUE(CDExtractionSetLanguageW(L"Italian"));
  EXPECT_TRUE(CDExtractionSetLanguageW(L"Italian"));
  EXPECT_TRUE(CDExtractionSetLanguageID(0x0410));
  EXPECT_EQ(kItalian, MessageNow());
}

TEST(LanguageApiTest, MessagesKeepTheLanguageOfTheStart) {
  ASSERT_TRUE(CDExtractionSetLanguageW(L"French"));
  ASSERT_EQ(0, CDExtractionInitLibrary(0, 0));
  EXPECT_TRUE(CDExtractionSetLanguageW(L"German"));
  ASSERT_NE(nullptr, CDExtractionGetErrorStringW(kProbe));
  EXPECT_EQ(kFrench, CDExtractionGetErrorStringW(kProbe));
  EXPECT_EQ(kFrenchAccent, CDExtractionGetErrorStringW(kAccentProbe));
  ASSERT_NE(nullptr, CDExtractionGetErrorStringA(kProbe));
  EXPECT_EQ(Narrow(kFrench), CDExtractionGetErrorStringA(kProbe));
  CDExtractionCleanupLibrary();
  // A new start takes the language chosen since.
  EXPECT_EQ(kGerman, MessageNow());
}

TEST(LanguageApiTest, GermanChosenBeforeTheStartGivesGermanMessagesInBothForms) {
  ASSERT_TRUE(CDExtractionSetLanguageID(0x0407));
  ASSERT_EQ(0, CDExtractionInitLibrary(0, 0));
  const wchar_t* wide = CDExtractionGetErrorStringW(kProbe);
  const char* narrow = CDExtractionGetErrorStringA(kProbe);
  ASSERT_NE(nullptr, wide);
  ASSERT_NE(nullptr, narrow);
  EXPECT_EQ(kGerman, wide);
  EXPECT_EQ(Narrow(kGerman), narrow);
#ifndef _WIN32
  EXPECT_STREQ("SSL-Verschl\xc3\xbcsselung nicht verf\xc3\xbcgbar", narrow);
#endif
  EXPECT_EQ(L"Kein Fehler", std::wstring(CDExtractionGetErrorStringW(MIRRANE_OK)));
  CDExtractionCleanupLibrary();
}

}  // namespace
