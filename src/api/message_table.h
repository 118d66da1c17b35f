// The readable message of every result code, loaded once from the string resources.
#ifndef MIRRANE_API_MESSAGE_TABLE_H_
#define MIRRANE_API_MESSAGE_TABLE_H_

#include <cstdint>

namespace mirrane {

class MessageTable {
 public:
  static constexpr int kCapacity = 100;
  static constexpr int kTextSize = 512;

  MessageTable() = default;
  ~MessageTable() { Clear(); }
  MessageTable(const MessageTable&) = delete;
  MessageTable& operator=(const MessageTable&) = delete;

  // Clears the table, then loads the texts of every known code from the language resource
  // handle.
  void Build();
  // Frees every text and empties the table.
  void Clear();

  // The text for `code` (its family's text, else the text of unknown codes); null while empty.
  const char* Narrow(std::int32_t code) const;
  const wchar_t* Wide(std::int32_t code) const;

  int count() const { return count_; }

 private:
  struct Entry {
    std::int32_t code = 0;
    char* narrow = nullptr;
    wchar_t* wide = nullptr;
  };

  void Add(std::int32_t code, unsigned stringId);
  const Entry* Find(std::int32_t code) const;

  Entry entries_[kCapacity];
  int count_ = 0;
};

}  // namespace mirrane

#endif  // MIRRANE_API_MESSAGE_TABLE_H_
