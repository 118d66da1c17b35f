// How amounts and progress are shown: sizes, rates, durations and the progress line of a copy.
#pragma once

#include <cstdint>
#include <string>

namespace mirrane::share {

// "14.9 GiB"
std::string Bytes(double bytes);
// "9.8 MiB/s"; "-" before any time has passed.
std::string Rate(double bytes, double seconds);
// "1:05:09" or "4:07"
std::string Duration(double seconds);

// The progress line of a copy `columns` wide: the share done as a bar, the bytes, the rate and
// the time left at the rate so far (ETA). Without a known total: the bytes and the rate.
std::string ProgressLine(uint64_t copied, uint64_t total, double seconds, int columns);

}  // namespace mirrane::share
