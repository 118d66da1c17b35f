/*
 * Connects a device with the settings that all attempts have in common, while the pin, the timing
 * and the context belong to the caller. Connect has Prepare create or reuse the context and set it
 * up, then connects, and goes round a second time only if the user accepts an unverified
 * certificate.
 */
#include "share_settings.h"

#include <chrono>
#include <utility>

#include "base/secret.h"
#include "console.h"
#include "share_link.h"
#include "system_text.h"
#include "trust.h"

namespace mirrane::share {

ShareSettings::ShareSettings(const Options& options, const Entry& entry, bool write,
                             std::string password, std::string caPem,
                             std::vector<RedirectableObject*> discs)
    : options_(options),
      entry_(entry),
      write_(write),
      password_(std::move(password)),
      caPem_(std::move(caPem)),
      discs_(std::move(discs)) {}

ShareSettings::~ShareSettings() {
  // Kept until now because each reconnection passes the password again.
  base::Wipe(password_);
}

bool ShareSettings::Prepare(ExtractionContext** context, const std::string& pin,
                            int* result) const {
  if (*context == nullptr) *context = CDExtractionInit();
  if (*context == nullptr) {
    *result = MIRRANE_E_CANNOT_INITIALISE;
    return false;
  }
  CDExtractionSetDeadPeerTimeout(*context, options_.deadPeerSeconds);
  CDExtractionSetTcpBbr(*context, options_.tcpBbr ? 1 : 0);
  // A failure here leaves the context in place for the caller to clean up.
  if (options_.secure && ApplyTrust(options_, caPem_, *context, pin) != 0) {
    *result = MIRRANE_E_INVALID_ARGUMENT;
    return false;
  }
  return true;
}

bool ShareSettings::AskAboutCertificate(const DeviceAddress& device, int result, bool mayAsk,
                                        bool first, int attempt, ExtractionContext* context,
                                        std::string* pin) const {
  // The question comes last in the chain, so the user sees it only when the other conditions hold,
  // and at most once per Connect. Otherwise the failure stands.
  return result == MIRRANE_E_CERTIFICATE_NOT_VERIFIED && first && attempt == 0 && mayAsk &&
         !options_.assumeYes && InputIsTerminal() &&
         TrustUnverifiedCertificate(device, context, pin);
}

int ShareSettings::Connect(const DeviceAddress& device, bool mayAsk, std::string* pin,
                           double* seconds, ExtractionContext** context, MirraneWindow target,
                           bool first) const {
  for (int attempt = 0;; ++attempt) {
    int result = 0;
    if (!Prepare(context, *pin, &result)) return result;
    // Only the connecting is timed, and a second round overwrites the first, so time spent on the
    // question is not counted.
    const Clock::time_point start = Clock::now();
    // The option counts virtual drives from 1 and the call from 0: drive 1 is passed as 0.
    result = EstablishConnection(*context, device.host, device.port, options_.secure, options_.user,
                                 password_, options_.virtualDrive - 1, current(), write_, target);
    *seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (result == 0 && options_.verbose) TellCongestionControl(device, *context);
    if (!AskAboutCertificate(device, result, mayAsk, first, attempt, *context, pin)) {
      return result;
    }
    // The next round starts on a new context with the updated pin; the null makes Prepare create
    // it instead of using the one cleaned up here.
    CDExtractionCloseConnection(*context);
    CDExtractionCleanup(*context);
    *context = nullptr;
  }
}

void ShareSettings::TellCongestionControl(const DeviceAddress& device, ExtractionContext* context) {
  char name[32];
  if (CDExtractionGetTcpCongestionControlA(context, name, sizeof(name)) == 0) {
    Say(stderr, "mirrane-share: %s:%d: TCP congestion control %s\n", device.host.c_str(),
        device.port, name);
  }
}

}  // namespace mirrane::share
