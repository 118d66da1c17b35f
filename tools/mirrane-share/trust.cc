#include "trust.h"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "exit_status.h"
#include "questions.h"
#include "report.h"
#include "system_text.h"

namespace mirrane::share {
namespace {

// The largest CA file the library takes.
constexpr size_t kLargestCaFile = 4u << 20;

// Why the CA file cannot be opened; empty when `in` is open.
std::string OpenCaFile(const std::filesystem::path& path, std::ifstream* in) {
  std::error_code failed;
  if (!std::filesystem::exists(path, failed)) return "it does not exist";
  if (std::filesystem::is_directory(path, failed)) return "it is a directory";
  errno = 0;
  in->open(path, std::ios::binary);
  if (!*in) return std::error_code(errno != 0 ? errno : EACCES, std::generic_category()).message();
  return {};
}

// "AB:CD:..." of a fingerprint in hex digits.
std::string Grouped(const std::string& fingerprint) {
  std::string out;
  for (size_t i = 0; i < fingerprint.size(); i += 2) {
    if (i > 0) out += ':';
    out += fingerprint.substr(i, 2);
  }
  return out;
}

}  // namespace

bool ReadCaFile(const Options& options, std::string* pem, int* status) {
  if (options.caFile.empty()) return true;
  std::ifstream in;
  const std::string why = OpenCaFile(PathOf(options.caFile), &in);
  if (!why.empty()) {
    *status =
        Problem("cannot read the CA file " + options.caFile + ": " + why, exit_status::kUsage);
    return false;
  }
  pem->clear();
  char buffer[65536];
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    pem->append(buffer, static_cast<size_t>(in.gcount()));
    if (pem->size() > kLargestCaFile) {
      *status =
          Problem("the CA file " + options.caFile + " is larger than 4 MiB", exit_status::kUsage);
      return false;
    }
  }
  return true;
}

int ApplyTrust(const Options& options, const std::string& caPem, ExtractionContext* context,
               const std::string& pin) {
  if (!options.caFile.empty()) {
    if (CDExtractionSetTrustedCAPem(context, caPem.data(), caPem.size()) != 0) {
      return Problem("no readable CA certificate in " + options.caFile +
                         ": it holds no certificate in PEM form (-----BEGIN CERTIFICATE-----)",
                     exit_status::kUsage);
    }
  }
  if (!pin.empty() && CDExtractionPinCertificateA(context, pin.c_str()) != 0) {
    return Problem("--pin needs a SHA-256 fingerprint of 64 hex digits", exit_status::kUsage);
  }
  if (options.insecure) CDExtractionAllowUnverifiedDevice(context, 1);
  return 0;
}

int CheckTrust(const Options& options, const std::string& caPem) {
  if (!options.secure) return 0;
  ExtractionContext* context = CDExtractionInit();
  if (context == nullptr) {
    return Problem("the library cannot create a connection context", exit_status::kRefused);
  }
  const int status = ApplyTrust(options, caPem, context, options.pin);
  CDExtractionCleanup(context);
  return status;
}

bool TrustUnverifiedCertificate(const DeviceAddress& device, ExtractionContext* context,
                                std::string* pin) {
  const char* seen = CDExtractionGetDeviceCertificateFingerprintA(context);
  std::string fingerprint = seen != nullptr ? seen : "";
  if (fingerprint.empty()) return false;
  const std::string problem = CertificateProblemText(context);
  Say(stderr,
      "The certificate of %s cannot be verified%s%s%s.\n"
      "Its SHA-256 fingerprint is\n  %s\n",
      device.host.c_str(), problem.empty() ? "" : " (", problem.c_str(), problem.empty() ? "" : ")",
      Grouped(fingerprint).c_str());
  if (!Confirm("Is this the certificate of your device? Connect anyway?", false, false)) {
    return false;
  }
  Say(stderr, "(next time: --pin %s)\n", fingerprint.c_str());
  *pin = fingerprint;
  return true;
}

}  // namespace mirrane::share
