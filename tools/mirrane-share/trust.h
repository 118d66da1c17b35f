// How a secure share trusts its devices: the CA file of --ca-file (read once), --pin and
// --insecure applied to each context, checked on a context of its own before any device is
// connected, and the question about a certificate that cannot be verified.
//
// Thread rules: ReadCaFile and CheckTrust on the main thread before the links start; ApplyTrust
// on any thread, on a context that thread owns; TrustUnverifiedCertificate asks on the terminal
// and is called for a lone device's first attempt only, so by one thread at a time.
#pragma once

#include <string>

#include "mirrane/mirrane.h"
#include "options.h"

namespace mirrane::share {

// Reads the CA file of --ca-file, once: a file that can be read only once (a pipe, as
// <(cat ca.pem) gives) serves every connection of the share. Nothing without --ca-file. False
// with the message told and the exit status in `*status`.
bool ReadCaFile(const Options& options, std::string* pem, int* status);

// Gives `context` the CA text of --ca-file, `pin` and --insecure; 0, or the exit status of a
// setting the library refused (told).
int ApplyTrust(const Options& options, const std::string& caPem, ExtractionContext* context,
               const std::string& pin);

// --ca-file and --pin, tried on a context of their own; 0 or the exit status (told).
int CheckTrust(const Options& options, const std::string& caPem);

// Shows the fingerprint of a certificate that cannot be verified and asks whether to trust it;
// on yes, `pin` is that fingerprint.
bool TrustUnverifiedCertificate(const DeviceAddress& device, ExtractionContext* context,
                                std::string* pin);

}  // namespace mirrane::share
