#include "copy_command.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>

#include "advice.h"
#include "console.h"
#include "drive_facts.h"
#include "entry.h"
#include "exit_status.h"
#include "progress.h"
#include "report.h"
#include "share_link.h"
#include "system_text.h"

namespace mirrane::share {
namespace {

// How often the copy's progress line is rewritten.
constexpr int kProgressRefreshMilliseconds = 200;

std::atomic<bool> interrupted{false};

// How far an image copy is, as the library tells it on the copying thread.
struct CopyProgress {
  std::atomic<uint64_t> copied{0};
  std::atomic<uint64_t> total{0};
};

int MIRRANE_CALL TellProgress(void* user, uint64_t copied, uint64_t total) {
  auto* progress = static_cast<CopyProgress*>(user);
  progress->copied.store(copied);
  progress->total.store(total);
  return interrupted.load() ? 1 : 0;
}

// What is copied, and how much of it.
struct CopyPlan {
  // The image file, or the drive's device (a path on POSIX systems alone); empty for a URL.
  std::string source;
  uint64_t total = 0;  // the bytes expected, 0 when unknown
  // The library's limit L copies blocks 0 to L + 1; -1 copies block 0 alone.
  int blockLimit = 0;
  // Two blocks: three are copied, and the output is trimmed to two afterwards.
  bool trimToLimit = false;
};

CopyPlan Plan(const Options& options, const Entry& entry) {
  CopyPlan plan;
  plan.source = options.image;
#ifndef _WIN32
  if (plan.source.empty()) plan.source = "/dev/" + entry.name();
#endif
  if (IsImageUrl(plan.source)) plan.source.clear();
  std::error_code failed;
  if (!options.image.empty()) {
    plan.total = std::filesystem::file_size(PathOf(options.image), failed);
    if (failed) plan.total = 0;
  } else {
    plan.total = ReadDriveFacts(entry.name()).sizeBytes;
  }
  const uint64_t blockSize = entry.kind() == MIRRANE_KIND_CDROM ? 2048 : 512;
  if (options.limit == 1) {
    plan.blockLimit = -1;
  } else if (options.limit == 2) {
    plan.blockLimit = 1;
    plan.trimToLimit = true;
  } else if (options.limit > 2) {
    plan.blockLimit = static_cast<int>(options.limit - 2);
  }
  if (options.limit > 0 && plan.total > 0) {
    plan.total = std::min<uint64_t>(plan.total, static_cast<uint64_t>(options.limit) * blockSize);
  }
  return plan;
}

// Copies on a thread of its own while the progress line is drawn; the library's result.
int RunCopy(const Options& options, const Entry& entry, const CopyPlan& plan,
            Clock::time_point start) {
  CopyProgress progress;
  std::atomic<bool> done{false};
  int result = 0;
  std::thread worker([&] {
    result = WriteImage(entry.get(), options.output, plan.blockLimit, TellProgress, &progress);
    done.store(true);
    WakeWaiter();
  });
  const bool live = ErrorIsTerminal() && !options.quiet;
  while (!done.load()) {
    // Woken at once by the copy's end and by Ctrl-C; the time-out only redraws the progress.
    WaitForEvents(live ? kProgressRefreshMilliseconds : -1);
    if (!live || interrupted.load()) continue;
    const uint64_t told = progress.total.load();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const int columns = std::max(40, TerminalColumns() - 1);
    const std::string line =
        ProgressLine(progress.copied.load(), told > 0 ? told : plan.total, seconds, columns);
    Say(stderr, "\r%-*s", columns, line.substr(0, static_cast<size_t>(columns)).c_str());
    std::fflush(stderr);
  }
  worker.join();
  if (live) Say(stderr, "\n");
  return result;
}

// Tells how the copy failed; its exit status.
int CopyFailure(const Options& options, const Entry& entry, const CopyPlan& plan, int result) {
  if (result == MIRRANE_E_COPY_CANCELLED) {
    Say(stderr, "mirrane-share: interrupted; %s is as it was\n", options.output.c_str());
    return exit_status::kInterrupted;
  }
  // A failure to write is the output's, not the drive's.
  std::string blame = OutputProblem(options.output, plan.source);
  if (blame.empty() && entry.isDrive() &&
      (result == MIRRANE_E_CANNOT_OPEN_DRIVE || result == MIRRANE_E_LOCK_FAILED)) {
    blame = DriveOpenProblem(entry.name());
  }
  return Failure("cannot copy " + entry.name() + " to " + options.output, result, blame);
}

// Trims the output where the plan says so and tells what was copied.
int CopyDone(const Options& options, const Entry& entry, const CopyPlan& plan,
             Clock::time_point start) {
  const std::filesystem::path output = PathOf(options.output);
  std::error_code failed;
  uint64_t copied = std::filesystem::file_size(output, failed);
  if (plan.trimToLimit && !failed && copied % 3 == 0 && copied > 0) {
    std::filesystem::resize_file(output, copied / 3 * 2, failed);
    copied = copied / 3 * 2;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  Say(stderr, "Copied %s into %s: %s in %.1f s, %s.\n", entry.name().c_str(),
      options.output.c_str(), Bytes(static_cast<double>(copied)).c_str(), seconds,
      Rate(static_cast<double>(copied), seconds).c_str());
  return exit_status::kSuccess;
}

}  // namespace

int Copy(const Options& options) {
  Entry entry;
  int status = 0;
  if (!OpenEntry(options, &entry, &status)) return status;
  const CopyPlan plan = Plan(options, entry);
  const std::string outputProblem = OutputProblem(options.output, plan.source);
  if (!outputProblem.empty()) return Problem(outputProblem, exit_status::kLocalDrive);
  CatchInterrupts(&interrupted);
  // The library tells how far it is; Ctrl-C cancels the copy through the same callback.
  const Clock::time_point start = Clock::now();
  const int result = RunCopy(options, entry, plan, start);
  if (result != 0) return CopyFailure(options, entry, plan, result);
  return CopyDone(options, entry, plan, start);
}

}  // namespace mirrane::share
