// What every link of a share connects with: the drive or the disc that is in, the device's
// credentials and the settings of the command line. It holds the password for the connections
// that come back, and wipes it when it ends.
//
// Thread rules: made on the main thread before the links start and destroyed after they ended.
// Connect runs on the links' threads, several at once; it reads the settings, which do not
// change, and the disc that is in (atomic), which the main thread changes (SetCurrentDisc).
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "entry.h"
#include "mirrane/mirrane.h"
#include "options.h"

namespace mirrane::share {

class ShareSettings {
 public:
  ShareSettings(const Options& options, const Entry& entry, bool write, std::string password,
                std::string caPem, std::vector<RedirectableObject*> discs);
  ~ShareSettings();
  ShareSettings(const ShareSettings&) = delete;
  ShareSettings& operator=(const ShareSettings&) = delete;

  const Options& options() const { return options_; }
  const Entry& entry() const { return entry_; }
  bool write() const { return write_; }
  // The entry of the disc that is in now: a connection that comes back announces it again.
  RedirectableObject* current() const { return discs_[currentDisc_.load() % discs_.size()]; }
  void SetCurrentDisc(size_t index) { currentDisc_.store(index); }

  // Connects `*context` (made when null) to `device`; `*seconds` is how long the attempt took.
  // On the first attempt of a lone device on a terminal (`mayAsk`, `first`), an unverified
  // certificate is shown and, once the user trusts it, pinned (`*pin`) for the attempts that
  // follow. The library's result code.
  int Connect(const DeviceAddress& device, bool mayAsk, std::string* pin, double* seconds,
              ExtractionContext** context, MirraneWindow target, bool first) const;

 private:
  // Makes `*context` when null and gives it the settings; false with the result code.
  bool Prepare(ExtractionContext** context, const std::string& pin, int* result) const;
  // Whether a failed first attempt is asked about and made again with the certificate trusted.
  bool AskAboutCertificate(const DeviceAddress& device, int result, bool mayAsk, bool first,
                           int attempt, ExtractionContext* context, std::string* pin) const;
  static void TellCongestionControl(const DeviceAddress& device, ExtractionContext* context);

  const Options& options_;
  const Entry& entry_;
  const bool write_;
  std::string password_;     // kept for the connections that come back; wiped at the end
  const std::string caPem_;  // the CA file of --ca-file, read once
  const std::vector<RedirectableObject*> discs_;
  std::atomic<size_t> currentDisc_{0};
};

}  // namespace mirrane::share
