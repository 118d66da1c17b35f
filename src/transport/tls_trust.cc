#include "transport/tls_trust.h"

#include <openssl/err.h>
#include <openssl/x509.h>

namespace mirrane {

bool IsUsableCaFile(const std::string& utf8Path) {
  if (utf8Path.empty()) return false;
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) return false;
  bool usable = X509_STORE_load_locations(store, utf8Path.c_str(), nullptr) == 1;
  X509_STORE_free(store);
  ERR_clear_error();
  return usable;
}

std::string WideToUtf8(const wchar_t* text) {
  std::string out;
  if (text == nullptr) return out;
  for (const wchar_t* p = text; *p != L'\0'; ++p) {
    std::uint32_t unit = static_cast<std::uint32_t>(*p);
    std::uint32_t code = unit;
    if (sizeof(wchar_t) == 2 && unit >= 0xD800 && unit <= 0xDBFF) {
      std::uint32_t low = static_cast<std::uint32_t>(p[1]);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        code = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        ++p;
      } else {
        code = 0xFFFD;
      }
    } else if ((unit >= 0xD800 && unit <= 0xDFFF) || unit > 0x10FFFF) {
      code = 0xFFFD;
    }
    if (code < 0x80) {
      out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (code >> 6)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (code >> 12)));
      out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (code >> 18)));
      out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
  }
  return out;
}

}  // namespace mirrane
