// The greeting and the version lines that open the conversation, as both sides write and read
// them.
#ifndef MIRRANE_PROTOCOL_VERSION_LINE_H_
#define MIRRANE_PROTOCOL_VERSION_LINE_H_

#include <cstddef>
#include <string>

namespace mirrane::wire {

// The first 11 bytes of the 19-byte greeting; the rest are zeros.
inline constexpr char kGreetingText[] = "ZOLAN MSP P";
// The library's own version line: 1.02.
inline constexpr char kLibraryVersionLine[] = "ZOLAN MSP 01.02\n";
// From 1.02 on a device reads the extended announcement and understands medium changes.
inline constexpr int kExtendedVersion = 1002;

// Parses a 16-byte version line; false unless both numbers are read. The line is taken as a
// text of at most 16 characters under the rules of formatted input: a blank matches any run of
// white space, each number has at most two digits.
bool ParseVersionLine(const char* line, std::size_t length, int* major, int* minor);

// Whether a parsed version speaks the extended layout. Both numbers have at most two digits
// (and a sign), so this cannot overflow.
inline bool IsExtendedVersion(int major, int minor) {
  return major * 1000 + minor >= kExtendedVersion;
}

// The version line of version major.minor ("ZOLAN MSP MM.mm\n"): 16 bytes for numbers of at
// most two digits.
std::string FormatVersionLine(int major, int minor);

}  // namespace mirrane::wire

#endif  // MIRRANE_PROTOCOL_VERSION_LINE_H_
