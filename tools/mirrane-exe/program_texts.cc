/*
 * Keeps the messages and the language names in constant tables, and finds, lists and completes
 * them. A row of kLanguages ties a language's code, names and primary identifier to its texts:
 * FindLanguage picks a row by a typed name, LanguageOf by a numeric identifier, and UsageText
 * walks the table to list the choices. Texts with a gap for an argument go through Message. The
 * tables do not change at run time, so the pointers and references handed out stay valid for the
 * whole run.
 */
#include "program_texts.h"

#include <cwchar>
#include <cwctype>
#include <vector>

namespace mirrane::program {
namespace {

// The strings follow the field order of ProgramTexts. All fields have the same type, so two
// swapped strings would still compile and show the wrong message. Message uses a text as a format:
// the four that take an argument hold one %ls each, and a literal percent sign in them would have
// to be written %%.
constexpr ProgramTexts kEnTexts = {
    L"Usage: Mirrane.exe [/language:LANGUAGE]\n\nOpens the Mirrane dialog, which shares a local "
    L"drive or an image file with a remote device.\n\n/language:LANGUAGE   the dialog's language, "
    L"by its name or its code (its module must lie beside Mirrane.exe). Without it the dialog "
    L"takes the system's language when it can, else English. The languages:",
    L"Unexpected argument \"%ls\".",
    L"The switch /language: needs a language's name or code.",
    L"The language is given twice.",
    L"Unknown switch \"%ls\".",
    L"The language \"%ls\" is not available: its module does not lie beside Mirrane.exe, or it is "
    L"not a language Mirrane knows.",
    L"Mirrane could not start: %ls",
    L"The dialog could not be shown.",
};

// Only the placeholder after the colon is translated. The switch itself stays "/language:" in each
// table, because that is the one spelling the parser accepts.
constexpr ProgramTexts kFrTexts = {
    L"Utilisation : Mirrane.exe [/language:LANGUE]\n\nOuvre la fenêtre de Mirrane, qui partage un "
    L"lecteur local ou un fichier image avec un appareil distant.\n\n/language:LANGUE   la langue "
    L"de la fenêtre, par son nom ou son code (son module doit se trouver à côté de Mirrane.exe). "
    L"Sans ce paramètre, la fenêtre prend la langue du système si possible, sinon l'anglais. Les "
    L"langues :",
    L"Argument inattendu « %ls ».",
    L"Le paramètre /language: attend le nom ou le code d'une langue.",
    L"La langue est indiquée deux fois.",
    L"Paramètre inconnu « %ls ».",
    L"La langue « %ls » n'est pas disponible : son module ne se trouve pas à côté de Mirrane.exe, "
    L"ou Mirrane ne connaît pas cette langue.",
    L"Mirrane n'a pas pu démarrer : %ls",
    L"La fenêtre n'a pas pu être affichée.",
};

// The German quotation marks are characters of their own, so unlike the plain ones in the English
// texts they need no backslash.
constexpr ProgramTexts kDeTexts = {
    L"Aufruf: Mirrane.exe [/language:SPRACHE]\n\nÖffnet das Fenster von Mirrane, das ein lokales "
    L"Laufwerk oder eine Abbilddatei für ein entferntes Gerät freigibt.\n\n/language:SPRACHE   die "
    L"Sprache des Fensters, mit ihrem Namen oder Kürzel (ihr Modul muss neben Mirrane.exe liegen). "
    L"Ohne diese Angabe nimmt das Fenster die Sprache des Systems, wenn möglich, sonst Englisch. "
    L"Die Sprachen:",
    L"Unerwartetes Argument „%ls“.",
    L"Die Option /language: braucht den Namen oder das Kürzel einer Sprache.",
    L"Die Sprache ist zweimal angegeben.",
    L"Unbekannte Option „%ls“.",
    L"Die Sprache „%ls“ ist nicht verfügbar: Ihr Modul liegt nicht neben Mirrane.exe, oder Mirrane "
    L"kennt diese Sprache nicht.",
    L"Mirrane konnte nicht starten: %ls",
    L"Das Fenster konnte nicht angezeigt werden.",
};

constexpr ProgramTexts kNlTexts = {
    L"Gebruik: Mirrane.exe [/language:TAAL]\n\nOpent het venster van Mirrane, dat een lokaal "
    L"station of een imagebestand deelt met een extern apparaat.\n\n/language:TAAL   de taal van "
    L"het venster, met haar naam of code (haar module moet naast Mirrane.exe staan). Zonder deze "
    L"optie neemt het venster de taal van het systeem als dat kan, anders Engels. De talen:",
    L"Onverwacht argument \"%ls\".",
    L"De optie /language: vraagt de naam of code van een taal.",
    L"De taal is twee keer opgegeven.",
    L"Onbekende optie \"%ls\".",
    L"De taal \"%ls\" is niet beschikbaar: haar module staat niet naast Mirrane.exe, of Mirrane "
    L"kent deze taal niet.",
    L"Mirrane kon niet starten: %ls",
    L"Het venster kon niet worden getoond.",
};

constexpr ProgramTexts kItTexts = {
    L"Uso: Mirrane.exe [/language:LINGUA]\n\nApre la finestra di Mirrane, che condivide un'unità "
    L"locale o un file immagine con un dispositivo remoto.\n\n/language:LINGUA   la lingua della "
    L"finestra, con il suo nome o codice (il suo modulo deve trovarsi accanto a Mirrane.exe). "
    L"Senza questa opzione la finestra usa la lingua del sistema se può, altrimenti l'inglese. Le "
    L"lingue:",
    L"Argomento inatteso «%ls».",
    L"L'opzione /language: richiede il nome o il codice di una lingua.",
    L"La lingua è indicata due volte.",
    L"Opzione sconosciuta «%ls».",
    L"La lingua «%ls» non è disponibile: il suo modulo non si trova accanto a Mirrane.exe, oppure "
    L"Mirrane non conosce questa lingua.",
    L"Impossibile avviare Mirrane: %ls",
    L"Impossibile mostrare la finestra.",
};

constexpr ProgramTexts kEsTexts = {
    L"Uso: Mirrane.exe [/language:IDIOMA]\n\nAbre la ventana de Mirrane, que comparte una unidad "
    L"local o un archivo de imagen con un dispositivo remoto.\n\n/language:IDIOMA   el idioma de "
    L"la ventana, por su nombre o su código (su módulo debe estar junto a Mirrane.exe). Sin esta "
    L"opción, la ventana usa el idioma del sistema si puede y, si no, el inglés. Los idiomas:",
    L"Argumento inesperado «%ls».",
    L"La opción /language: necesita el nombre o el código de un idioma.",
    L"El idioma se indica dos veces.",
    L"Opción desconocida «%ls».",
    L"El idioma «%ls» no está disponible: su módulo no está junto a Mirrane.exe o Mirrane no "
    L"conoce ese idioma.",
    L"Mirrane no pudo iniciarse: %ls",
    L"No se pudo mostrar la ventana.",
};

// The library's table, in its order.
constexpr ProgramLanguage kLanguages[] = {
    {L"en", L"English", L"English", 9, &kEnTexts},
    {L"fr", L"French", L"Français", 12, &kFrTexts},
    {L"de", L"German", L"Deutsch", 7, &kDeTexts},
    {L"nl", L"Dutch", L"Nederlands", 19, &kNlTexts},
    {L"it", L"Italian", L"Italiano", 16, &kItTexts},
    {L"es", L"Spanish", L"Español", 10, &kEsTexts},
};

// The lengths are compared first, which keeps b[i] inside its string and rules out prefixes: "Ger"
// does not match "German". Letters are folded one at a time by the current C locale, so letters
// beyond ASCII match in both cases only if that locale maps them.
bool SameText(const std::wstring& a, const wchar_t* b) {
  if (a.size() != std::wcslen(b)) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::towlower(a[i]) != std::towlower(b[i])) return false;
  }
  return true;
}

}  // namespace

// The first matching row wins, so a new language must not reuse a code or name of an earlier one.
// An empty name finds nothing, since no row has an empty field.
const ProgramLanguage* FindLanguage(const std::wstring& name) {
  for (const ProgramLanguage& language : kLanguages) {
    if (SameText(name, language.code) || SameText(name, language.english) ||
        SameText(name, language.own)) {
      return &language;
    }
  }
  return nullptr;
}

// Expects the primary part of a language identifier, not the whole: 0x0407 must arrive as 7 to
// find German. An identifier outside the table, such as 17, gets the first row, so English has to
// stay first.
const ProgramLanguage& LanguageOf(unsigned short primary) {
  for (const ProgramLanguage& language : kLanguages) {
    if (language.primary == primary) return language;
  }
  return kLanguages[0];
}

// Each entry brings its own line break in front, so the text ends without one. The English name is
// left out where it equals the own name: "English (en)", but "Deutsch (de, German)".
std::wstring UsageText(const ProgramLanguage& language) {
  std::wstring text = language.texts->usage;
  for (const ProgramLanguage& each : kLanguages) {
    text += L"\n    ";
    text += each.own;
    text += L" (";
    text += each.code;
    if (std::wcscmp(each.own, each.english) != 0) {
      text += L", ";
      text += each.english;
    }
    text += L")";
  }
  return text;
}

// The buffer has room for the text, the argument and the terminator; as the argument replaces the
// three characters of %ls, some room stays over. A text of 21 characters with "/x" gets 24 places
// and needs 21 - 3 + 2 + 1 = 21. A text without %ls ignores the argument.
std::wstring Message(const wchar_t* text, const std::wstring& argument) {
  std::vector<wchar_t> buffer(std::wcslen(text) + argument.size() + 1, L'\0');
  std::swprintf(buffer.data(), buffer.size(), text, argument.c_str());
  return buffer.data();
}

}  // namespace mirrane::program
