// UTF-8 and the wide text of the system (UTF-16 on Windows, UTF-32 elsewhere), for the tools'
// texts: command-line arguments, file names and the library's wide texts. Malformed input
// becomes U+FFFD.
#ifndef MIRRANE_TOOLS_COMMON_UTF8_H_
#define MIRRANE_TOOLS_COMMON_UTF8_H_

#include <cstddef>
#include <string>

namespace mirrane::tools {

// Decodes one sequence per round: the lead byte gives the length and the top bits, and each
// following byte adds six. E2 82 AC goes 0x2, 0x82, 0x20AC.
inline std::wstring Utf8ToWide(const std::string& text) {
  std::wstring out;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  for (std::size_t i = 0; i < size;) {
    const unsigned char lead = bytes[i];
    // Length 0 marks a byte that cannot start a sequence, such as a stray continuation byte.
    int length = lead < 0x80         ? 1
                 : (lead >> 5) == 6  ? 2
                 : (lead >> 4) == 14 ? 3
                 : (lead >> 3) == 30 ? 4
                                     : 0;
    char32_t point = length == 1   ? lead
                     : length == 2 ? lead & 0x1F
                     : length == 3 ? lead & 0x0F
                                   : lead & 0x07;
    // Checked before the loop reads on, so a sequence cut off by the end of the text is never read
    // past it.
    bool valid = length > 0 && i + static_cast<std::size_t>(length) <= size;
    for (int k = 1; valid && k < length; ++k) {
      const unsigned char next = bytes[i + static_cast<std::size_t>(k)];
      valid = (next & 0xC0) == 0x80;
      point = (point << 6) | (next & 0x3F);
    }
    // The least code point for each length; it refuses overlong forms, such as C0 80 for 0.
    static constexpr char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    valid =
        valid && point >= kLeast[length] && point <= 0x10FFFF && (point < 0xD800 || point > 0xDFFF);
    if (!valid) {
      out.push_back(static_cast<wchar_t>(0xFFFD));
      // Skips one byte only, so the next is tried as a lead: E2 82 41 gives two U+FFFD and then
      // "A".
      ++i;
      continue;
    }
    i += static_cast<std::size_t>(length);
    if (sizeof(wchar_t) == 2 && point >= 0x10000) {
      // U+1F600 leaves 0xF600, which splits into D83D and DE00.
      point -= 0x10000;
      out.push_back(static_cast<wchar_t>(0xD800 + (point >> 10)));
      out.push_back(static_cast<wchar_t>(0xDC00 + (point & 0x3FF)));
    } else {
      out.push_back(static_cast<wchar_t>(point));
    }
  }
  return out;
}

inline std::string WideToUtf8(const std::wstring& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t point = static_cast<char32_t>(text[i]);
    if (sizeof(wchar_t) == 2) point &= 0xFFFF;
    // Joins a surrogate pair, also where wchar_t has 32 bits: D83D DE00 becomes 0x10000 + 0xF400 +
    // 0x200 = U+1F600.
    if (point >= 0xD800 && point <= 0xDBFF && i + 1 < text.size() &&
        (static_cast<char32_t>(text[i + 1]) & 0xFC00) == 0xDC00) {
      point = 0x10000 + ((point - 0xD800) << 10) +
              ((static_cast<char32_t>(text[++i]) & 0xFFFF) - 0xDC00);
    } else if ((point >= 0xD800 && point <= 0xDFFF) || point > 0x10FFFF) {
      // A surrogate without its partner, or a value beyond Unicode, has no UTF-8 form.
      point = 0xFFFD;
    }
    if (point < 0x80) {
      out.push_back(static_cast<char>(point));
    } else if (point < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (point >> 6)));
      out.push_back(static_cast<char>(0x80 | (point & 0x3F)));
    } else if (point < 0x10000) {
      // U+20AC gives E2 82 AC.
      out.push_back(static_cast<char>(0xE0 | (point >> 12)));
      out.push_back(static_cast<char>(0x80 | ((point >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (point & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (point >> 18)));
      out.push_back(static_cast<char>(0x80 | ((point >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((point >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (point & 0x3F)));
    }
  }
  return out;
}

}  // namespace mirrane::tools

#endif  // MIRRANE_TOOLS_COMMON_UTF8_H_
