// Resident memory and open descriptors of a process, read from /proc.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>

namespace soak {

struct ProcessSample {
  std::uint64_t rssKb = 0;
  std::uint64_t peakRssKb = 0;  // the kernel's high-water mark
  std::uint64_t descriptors = 0;
};

// Nothing when the process is gone.
std::optional<ProcessSample> ProbeProcess(pid_t pid);

}  // namespace soak
