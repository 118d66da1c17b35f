#include "api/message_table.h"

#include <cstdlib>
#include <cstring>
#include <cwchar>

namespace mirrane {
namespace {

struct KnownMessage {
  std::int32_t code;  // absolute value of the code, -1 for unknown codes
  unsigned stringId;
};

// In the order in which they are searched.
constexpr KnownMessage kKnownMessages[] = {
    {-1, 150},   {0, 148},    {1, 149},    {1000, 112}, {1001, 113}, {1002, 114}, {1003, 115},
    {1004, 111}, {1005, 116}, {1006, 117}, {1007, 118}, {1008, 119}, {1009, 120}, {1010, 121},
    {1011, 122}, {1012, 123}, {1013, 173}, {1014, 177}, {1015, 179}, {2000, 130}, {2001, 124},
    {2002, 125}, {2003, 126}, {2004, 127}, {2005, 128}, {2006, 129}, {3000, 144}, {3001, 131},
    {3002, 132}, {3003, 133}, {3004, 135}, {3005, 136}, {3006, 137}, {3007, 138}, {3008, 139},
    {3009, 140}, {3010, 141}, {3011, 142}, {3012, 143}, {3013, 134}, {3014, 174}, {3015, 175},
    {3016, 178}, {4000, 147}, {4001, 145}, {4002, 146},
};

template <typename Char>
Char* Copy(const Char* text, std::size_t length) {
  Char* copy = new Char[length + 1];
  std::memcpy(copy, text, length * sizeof(Char));
  copy[length] = 0;
  return copy;
}

}  // namespace

void MessageTable::Build(platform::ModuleHandle module) {
  Clear();
  for (const KnownMessage& message : kKnownMessages) Add(message.code, message.stringId, module);
}

void MessageTable::Add(std::int32_t code, unsigned stringId, platform::ModuleHandle module) {
  if (count_ >= kCapacity) return;
  char narrow[kTextSize];
  wchar_t wide[kTextSize];
  // A string the module lacks loads as an empty text.
  platform::LoadStringNarrow(module, stringId, narrow, kTextSize);
  platform::LoadStringWide(module, stringId, wide, kTextSize);
  Entry& entry = entries_[count_++];
  entry.code = code;
  entry.narrow = Copy(narrow, std::strlen(narrow));
  entry.wide = Copy(wide, std::wcslen(wide));
}

void MessageTable::Clear() {
  for (Entry& entry : entries_) {
    delete[] entry.narrow;
    delete[] entry.wide;
    entry = Entry();
  }
  count_ = 0;
}

const MessageTable::Entry* MessageTable::Find(std::int32_t code) const {
  if (count_ == 0) return nullptr;
  // The absolute value, computed without overflow for the most negative code.
  std::int64_t wide = code;
  std::int64_t absolute = wide < 0 ? -wide : wide;
  std::int64_t family = absolute / 1000 * 1000;
  auto search = [this](std::int64_t wanted) -> const Entry* {
    for (int i = 0; i < count_; ++i) {
      if (entries_[i].code == wanted) return &entries_[i];
    }
    return nullptr;
  };
  if (const Entry* exact = search(absolute)) return exact;
  if (family >= 1000 && family <= 4000) {
    if (const Entry* familyEntry = search(family)) return familyEntry;
  }
  return search(-1);
}

const char* MessageTable::Narrow(std::int32_t code) const {
  const Entry* entry = Find(code);
  return entry ? entry->narrow : nullptr;
}

const wchar_t* MessageTable::Wide(std::int32_t code) const {
  const Entry* entry = Find(code);
  return entry ? entry->wide : nullptr;
}

}  // namespace mirrane
