/*
 * Converts text between UTF-8 and wide strings one code point at a time. The two whole-string
 * functions loop over a decoder, which moves the position forward by at least one unit per call,
 * and pass each code point to an appender. Decoders and encoders share one test for scalar values,
 * so whatever fails it comes out as U+FFFD on either side. The decoders read text[*pos] unchecked,
 * so the position must be below the text's size.
 */
#include "base/utf.h"

namespace mirrane::base {
namespace {

// Surrogates, 0xD800 to 0xDFFF, are code points but not scalar values, so neither UTF-8 nor UTF-32
// may carry them.
bool IsScalarValue(char32_t value) {
  return value <= 0x10FFFF && (value < 0xD800 || value > 0xDFFF);
}

bool IsContinuation(unsigned char byte) {
  return (byte & 0xC0) == 0x80;
}

}  // namespace

char32_t DecodeUtf8(std::string_view text, std::size_t* pos) {
  const auto lead = static_cast<unsigned char>(text[*pos]);
  std::size_t extra;
  char32_t value;
  // The smallest value that needs this length; a smaller result means an overlong sequence, such
  // as C0 80 for zero.
  char32_t minimum;
  if (lead < 0x80) {
    ++*pos;
    return lead;
  } else if ((lead & 0xE0) == 0xC0) {
    extra = 1, value = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    extra = 2, value = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    extra = 3, value = lead & 0x07, minimum = 0x10000;
  } else {
    ++*pos;
    return kReplacementCharacter;
  }
  // The last byte of the sequence would lie past the end of the text.
  if (*pos + extra >= text.size()) {
    ++*pos;
    return kReplacementCharacter;
  }
  for (std::size_t i = 1; i <= extra; ++i) {
    const auto next = static_cast<unsigned char>(text[*pos + i]);
    if (!IsContinuation(next)) {
      // Only the lead byte is consumed, so the byte that broke the sequence is decoded afresh: E2
      // 28 A1 gives U+FFFD, then "(", then U+FFFD.
      ++*pos;
      return kReplacementCharacter;
    }
    value = (value << 6) | (next & 0x3F);
  }
  if (value < minimum || !IsScalarValue(value)) {
    ++*pos;
    return kReplacementCharacter;
  }
  *pos += extra + 1;
  return value;
}

char32_t DecodeWide(std::wstring_view text, std::size_t* pos) {
  const auto unit = static_cast<char32_t>(text[*pos]);
  ++*pos;
  if constexpr (sizeof(wchar_t) == 2) {
    if (unit >= 0xD800 && unit <= 0xDBFF && *pos < text.size()) {
      const auto low = static_cast<char32_t>(text[*pos]);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        ++*pos;
        // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
        return 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
      }
    }
  }
  return IsScalarValue(unit) ? unit : kReplacementCharacter;
}

std::size_t Utf8Length(char32_t value) {
  // The same replacement as in EncodeUtf8; if the two differed, AppendUtf8 would reserve the wrong
  // number of bytes.
  if (!IsScalarValue(value)) value = kReplacementCharacter;
  if (value < 0x80) return 1;
  if (value < 0x800) return 2;
  if (value < 0x10000) return 3;
  return 4;
}

void EncodeUtf8(char32_t value, char* out) {
  if (!IsScalarValue(value)) value = kReplacementCharacter;
  if (value < 0x80) {
    out[0] = static_cast<char>(value);
  } else if (value < 0x800) {
    out[0] = static_cast<char>(0xC0 | (value >> 6));
    out[1] = static_cast<char>(0x80 | (value & 0x3F));
  } else if (value < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (value >> 12));
    out[1] = static_cast<char>(0x80 | ((value >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (value & 0x3F));
  } else {
    out[0] = static_cast<char>(0xF0 | (value >> 18));
    out[1] = static_cast<char>(0x80 | ((value >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((value >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (value & 0x3F));
  }
}

void AppendUtf8(char32_t value, std::string* out) {
  const std::size_t length = Utf8Length(value);
  out->resize(out->size() + length);
  EncodeUtf8(value, out->data() + out->size() - length);
}

void AppendWide(char32_t value, std::wstring* out) {
  if (!IsScalarValue(value)) value = kReplacementCharacter;
  if constexpr (sizeof(wchar_t) == 2) {
    if (value >= 0x10000) {
      // What remains has 20 bits: the upper ten go into the high surrogate, the lower ten into the
      // low one.
      value -= 0x10000;
      out->push_back(static_cast<wchar_t>(0xD800 + (value >> 10)));
      out->push_back(static_cast<wchar_t>(0xDC00 + (value & 0x3FF)));
      return;
    }
  }
  out->push_back(static_cast<wchar_t>(value));
}

std::string WideToUtf8(std::wstring_view text) {
  std::string out;
  // A first guess that fits ASCII exactly; other text makes the string grow.
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) AppendUtf8(DecodeWide(text, &pos), &out);
  return out;
}

std::wstring Utf8ToWide(std::string_view text) {
  std::wstring out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) AppendWide(DecodeUtf8(text, &pos), &out);
  return out;
}

}  // namespace mirrane::base
