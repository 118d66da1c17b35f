/*
 * Gathers probe results into a running minute for each process and compares closed minutes to
 * judge growth. Sample adds to the running minute, and EndMinute files it and starts an empty one.
 * Judge reads filed minutes alone, so samples taken since the last EndMinute do not count.
 */
#include "bench/soak/resource_watch.h"

#include <algorithm>
#include <cstdio>

namespace soak {

namespace {

std::string Mebibytes(std::uint64_t kb) {
  char text[32];
  std::snprintf(text, sizeof(text), "%.1f MiB", static_cast<double>(kb) / 1024.0);
  return text;
}

// The longest 64-bit value takes 20 characters with its sign, so it fits with the terminator.
std::string Signed(std::int64_t value) {
  char text[24];
  std::snprintf(text, sizeof(text), "%+lld", static_cast<long long>(value));
  return text;
}

}  // namespace

void ResourceWatch::Add(std::string name, pid_t pid) {
  processes_.push_back({std::move(name), pid, {}, {}});
}

bool ResourceWatch::Sample() {
  bool all = true;
  for (Process& process : processes_) {
    std::optional<ProcessSample> sample = ProbeProcess(process.pid);
    if (!sample) {
      all = false;
      continue;
    }
    process.current.rssKb = sample->rssKb;
    process.current.peakRssKb = std::max(process.current.peakRssKb, sample->peakRssKb);
    process.current.maxDescriptors = std::max(process.current.maxDescriptors, sample->descriptors);
    process.current.descriptorSamples.push_back(sample->descriptors);
  }
  return all;
}

std::string ResourceWatch::EndMinute() {
  std::string text;
  for (Process& process : processes_) {
    std::vector<std::uint64_t>& samples = process.current.descriptorSamples;
    if (!samples.empty()) {
      // Places the middle sample without sorting the rest. An even count takes the upper of the
      // two middle values: 4, 9, 5, 7 gives index 2, which is 7.
      std::nth_element(samples.begin(), samples.begin() + samples.size() / 2, samples.end());
      process.current.medianDescriptors = samples[samples.size() / 2];
    }
    samples.clear();
    if (!text.empty()) text += " | ";
    text += process.name + " rss " + Mebibytes(process.current.rssKb) + " peak " +
            Mebibytes(process.current.peakRssKb) + " fds " +
            std::to_string(process.current.medianDescriptors) + " (max " +
            std::to_string(process.current.maxDescriptors) + ")";
    process.minutes.push_back(process.current);
    process.current = Minute{};
  }
  return text;
}

bool ResourceWatch::Judge(const Tolerance& tolerance, std::string* text) const {
  // EndMinute files one minute for every process, so the first one's count stands for all as long
  // as each Add came before the first EndMinute.
  if (processes_.empty() || processes_.front().minutes.size() < 3) {
    *text = "  too short to judge growth (needs 3 minutes)\n";
    return false;
  }
  bool flat = true;
  text->clear();
  for (const Process& process : processes_) {
    const Minute& second = process.minutes[1];
    const Minute& last = process.minutes.back();
    // Subtracted as signed numbers, since a process may shrink: 5000 to 4000 KiB gives -1000,
    // which passes, where an unsigned difference would wrap to a huge growth.
    const auto rss =
        static_cast<std::int64_t>(last.peakRssKb) - static_cast<std::int64_t>(second.peakRssKb);
    const auto fds = static_cast<std::int64_t>(last.medianDescriptors) -
                     static_cast<std::int64_t>(second.medianDescriptors);
    const bool ok = rss <= static_cast<std::int64_t>(tolerance.rssKb) &&
                    fds <= static_cast<std::int64_t>(tolerance.descriptors);
    flat = flat && ok;
    *text += "  " + process.name + ": peak rss " + Mebibytes(second.peakRssKb) + " -> " +
             Mebibytes(last.peakRssKb) + " (" + Signed(rss) + " KiB), median fds " +
             std::to_string(second.medianDescriptors) + " -> " +
             std::to_string(last.medianDescriptors) + " (" + Signed(fds) + ")" +
             (ok ? "" : "  GROWS") + "\n";
  }
  return flat;
}

}  // namespace soak
