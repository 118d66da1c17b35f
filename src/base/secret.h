// The one wiper of secrets (passwords, keys derived from them, the text they were converted
// from): memory that held one is overwritten before it is given back, so that a secret does not
// linger in freed memory, a swap file or a core file.
//
// The writes go through volatile storage, which the language counts as observable behaviour: a
// compiler may not drop them as stores to memory that dies right after (as it may drop a plain
// memset before free). Pure functions of their arguments; any thread, on memory it owns.
#ifndef MIRRANE_BASE_SECRET_H_
#define MIRRANE_BASE_SECRET_H_

#include <cstddef>
#include <string>

namespace mirrane::base {

// Overwrites `size` bytes at `data` with zeros; nothing for null or 0.
void WipeBytes(void* data, std::size_t size);

// Overwrites the characters of `secret` with zeros and empties it.
void Wipe(std::string& secret);
void Wipe(std::wstring& secret);

}  // namespace mirrane::base

#endif  // MIRRANE_BASE_SECRET_H_
