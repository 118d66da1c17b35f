/*
 * Formats amounts for people and builds the copy's progress line from them. ProgressLine puts the
 * text on the right together first, then gives the bar the columns that remain.
 */
#include "progress.h"

#include <algorithm>
#include <cstdio>

namespace mirrane::share {

std::string Bytes(double bytes) {
  const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  int unit = 0;
  // 1536 becomes "1.5 KiB" and 500 stays "500 B". Beyond TiB the number just grows, as there is no
  // further unit.
  while (bytes >= 1024 && unit < 4) {
    bytes /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, units[unit]);
  return text;
}

std::string Rate(double bytes, double seconds) {
  return seconds > 0 ? Bytes(bytes / seconds) + "/s" : "-";
}

std::string Duration(double seconds) {
  // Rounded to the nearest second before it is split up, so 59.6 shows as "1:00" and not "0:60".
  const long total = static_cast<long>(seconds + 0.5);
  char text[32];
  if (total >= 3600) {
    std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", total / 3600, total / 60 % 60, total % 60);
  } else {
    std::snprintf(text, sizeof text, "%ld:%02ld", total / 60, total % 60);
  }
  return text;
}

std::string ProgressLine(uint64_t copied, uint64_t total, double seconds, int columns) {
  // Appended piece by piece: GCC 12 at -O3 warns falsely on a literal + std::string chain.
  std::string tail = " ";
  tail += Bytes(static_cast<double>(copied));
  tail += "  ";
  tail += Rate(static_cast<double>(copied), seconds);
  if (total == 0) return "copied" + tail;
  // Rules out a division by zero and an unsigned total - copied that wraps around. With 25 of 100
  // bytes after 10 seconds, 75 * 10 / 25 leaves 30 seconds.
  if (copied > 0 && seconds > 0 && copied < total) {
    const double left = static_cast<double>(total - copied) * seconds / static_cast<double>(copied);
    tail += "  ETA ";
    tail += Duration(left);
  }
  const double part = std::min(1.0, static_cast<double>(copied) / static_cast<double>(total));
  // The percentage takes 5 columns and the brackets 2; the eighth stays free. At 80 columns, a
  // tail of 30 leaves a bar of 42.
  const int barWidth = std::max(10, columns - static_cast<int>(tail.size()) - 8);
  const int filled = static_cast<int>(part * barWidth);
  char percent[8];
  std::snprintf(percent, sizeof percent, "%3d%% ", static_cast<int>(part * 100));
  return std::string(percent) + "[" + std::string(static_cast<size_t>(filled), '#') +
         std::string(static_cast<size_t>(barWidth - filled), '.') + "]" + tail;
}

}  // namespace mirrane::share
