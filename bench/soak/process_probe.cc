/*
 * Takes one snapshot of a process from procfs: two memory figures picked out of the status text by
 * label, and a count of the entries in its fd directory.
 */
#include "bench/soak/process_probe.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace soak {

std::optional<ProcessSample> ProbeProcess(pid_t pid) {
  const std::string base = "/proc/" + std::to_string(pid);
  ProcessSample sample;
  FILE* status = std::fopen((base + "/status").c_str(), "r");
  if (status == nullptr) return std::nullopt;
  char line[256];
  while (std::fgets(line, sizeof(line), status) != nullptr) {
    unsigned long long value = 0;
    if (std::sscanf(line, "VmRSS: %llu kB", &value) == 1) sample.rssKb = value;
    if (std::sscanf(line, "VmHWM: %llu kB", &value) == 1) sample.peakRssKb = value;
  }
  std::fclose(status);
  DIR* fds = opendir((base + "/fd").c_str());
  // A process that ends after its status was read can fail here, and the half-filled sample is
  // dropped.
  if (fds == nullptr) return std::nullopt;
  while (dirent* entry = readdir(fds)) {
    if (entry->d_name[0] != '.') ++sample.descriptors;
  }
  closedir(fds);
  // Our own listing holds one descriptor of its own.
  if (pid == getpid() && sample.descriptors > 0) --sample.descriptors;
  return sample;
}

}  // namespace soak
