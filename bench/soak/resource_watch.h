// Follows the memory and descriptors of the soak's processes minute by minute, and judges
// whether they stayed flat from the second minute to the last.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bench/soak/process_probe.h"

namespace soak {

struct Tolerance {
  std::uint64_t rssKb;
  std::uint64_t descriptors;
};

class ResourceWatch {
 public:
  void Add(std::string name, pid_t pid);
  // Samples every process; false when one of them is gone.
  bool Sample();
  // Closes the current minute; the text describes it.
  std::string EndMinute();
  // The growth of each process from the second minute to the last (peak memory, median
  // descriptors); false when one grew beyond the tolerance, or when fewer than three minutes
  // were seen.
  bool Judge(const Tolerance& tolerance, std::string* text) const;

 private:
  // Descriptors come and go with the connections; the median of a minute's samples is the
  // level they keep, the maximum shows the bursts.
  struct Minute {
    std::uint64_t rssKb = 0;
    std::uint64_t peakRssKb = 0;
    std::uint64_t maxDescriptors = 0;
    std::uint64_t medianDescriptors = 0;
    std::vector<std::uint64_t> descriptorSamples;
  };
  struct Process {
    std::string name;
    pid_t pid;
    Minute current;
    std::vector<Minute> minutes;
  };
  std::vector<Process> processes_;
};

}  // namespace soak
