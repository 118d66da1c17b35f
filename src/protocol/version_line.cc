/*
 * Reads and writes the 16-byte text line in which each side states its protocol version.
 */
#include "protocol/version_line.h"

#include <cstdio>
#include <cstring>

#include "protocol/wire.h"

namespace mirrane::wire {

static_assert(sizeof(kLibraryVersionLine) - 1 == kVersionLineLength);

bool ParseVersionLine(const char* line, std::size_t length, int* major, int* minor) {
  // The extra zero byte ends the text for sscanf even when all 16 bytes are filled.
  char text[kVersionLineLength + 1] = {};
  std::memcpy(text, line, length < kVersionLineLength ? length : kVersionLineLength);
  return std::sscanf(text, "ZOLAN MSP %2d.%2d\n", major, minor) == 2;
}

std::string FormatVersionLine(int major, int minor) {
  char line[32];
  std::snprintf(line, sizeof(line), "ZOLAN MSP %02d.%02d\n", major, minor);
  return line;
}

}  // namespace mirrane::wire
