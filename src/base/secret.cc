#include "base/secret.h"

namespace mirrane::base {

void WipeBytes(void* data, std::size_t size) {
  if (data == nullptr || size == 0) return;
  volatile unsigned char* bytes = static_cast<volatile unsigned char*>(data);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = 0;
#if defined(__GNUC__) || defined(__clang__)
  // The memory counts as read after the writes, also for an optimiser that sees through the
  // volatile access.
  __asm__ __volatile__("" : : "r"(data) : "memory");
#endif
}

void Wipe(std::string& secret) {
  WipeBytes(secret.data(), secret.size());
  secret.clear();
}

void Wipe(std::wstring& secret) {
  WipeBytes(secret.data(), secret.size() * sizeof(wchar_t));
  secret.clear();
}

}  // namespace mirrane::base
