// The exit statuses of mirrane-share, as --help and the README list them.
#pragma once

namespace mirrane::share::exit_status {

inline constexpr int kSuccess = 0;      // done; a share closed with Ctrl-C after serving
inline constexpr int kRefused = 1;      // refused by the device or the library (login, rights)
inline constexpr int kLocalDrive = 2;   // the drive or image cannot be used, or the output
inline constexpr int kNetwork = 3;      // network; no device answers; the device ended it
inline constexpr int kWorker = 4;       // the library's worker failed
inline constexpr int kInterrupted = 5;  // a copy was interrupted
inline constexpr int kUsage = 64;       // bad usage: the command line, --pin, --ca-file, password
// Interrupted (Ctrl-C, SIGTERM) before anything was shared: 128 + SIGINT, as a shell reports a
// program that the key ended.
inline constexpr int kNothingShared = 130;

// The exit status of a failed result code of the library: its group of thousands.
inline int OfResult(int code) {
  if (code >= 0) return kSuccess;
  const int group = -code / 1000;
  return group >= 1 && group <= 4 ? group : kRefused;
}

}  // namespace mirrane::share::exit_status
