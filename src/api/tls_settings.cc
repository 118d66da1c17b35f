// Exported functions: trust of the device's certificate on secure connections.
#include <string>

#include "api/context.h"
#include "api/guard.h"
#include "base/result_code.h"
#include "base/utf.h"
#include "mirrane/mirrane.h"
#include "platform/code_page.h"
#include "transport/tls_fingerprint.h"
#include "transport/tls_trust.h"

namespace {

using mirrane::CertificateProblem;
// CDExtractionGetCertificateProblem casts the C++ enum straight to int, so these checks stop the
// build as soon as a value drifts from its public constant; otherwise a host would read the wrong
// problem.
static_assert(static_cast<int>(CertificateProblem::kNone) == MIRRANE_CERTIFICATE_OK);
static_assert(static_cast<int>(CertificateProblem::kUnknownIssuer) ==
              MIRRANE_CERTIFICATE_UNKNOWN_ISSUER);
static_assert(static_cast<int>(CertificateProblem::kNameMismatch) ==
              MIRRANE_CERTIFICATE_NAME_MISMATCH);
static_assert(static_cast<int>(CertificateProblem::kExpired) == MIRRANE_CERTIFICATE_EXPIRED);
static_assert(static_cast<int>(CertificateProblem::kNotYetValid) ==
              MIRRANE_CERTIFICATE_NOT_YET_VALID);
static_assert(static_cast<int>(CertificateProblem::kNoCertificate) == MIRRANE_CERTIFICATE_MISSING);
static_assert(static_cast<int>(CertificateProblem::kOther) == MIRRANE_CERTIFICATE_OTHER);

bool IsEmpty(const wchar_t* text) {
  return text == nullptr || *text == L'\0';
}

}  // namespace

extern "C" {

// A null or empty path removes the CAs; a file that holds no readable certificate is refused.
// The file is read here, once: a pipe given as the path is read up by this call, and a file
// changed later does not change what the context trusts.
int MIRRANE_CALL CDExtractionSetTrustedCAFileW(ExtractionContext* context, const wchar_t* path) {
  return mirrane::Guarded<int>(mirrane::code::kCannotInitialise, [&]() -> int {
    if (context == nullptr) return mirrane::code::kInvalidArgument;
    if (IsEmpty(path)) {
      context->trust.caCertificates.clear();
      return mirrane::code::kOk;
    }
    // The file is read into a local string first, so a refused file leaves the CAs that were set
    // earlier in place.
    std::string pem;
    if (!mirrane::ReadCaFile(path, &pem)) return mirrane::code::kInvalidArgument;
    context->trust.caCertificates = std::move(pem);
    return mirrane::code::kOk;
  });
}

// Converts the path and hands it to the wide function, which holds the rules. A null or empty path
// arrives there as an empty wide string and removes the CAs.
int MIRRANE_CALL CDExtractionSetTrustedCAFileA(ExtractionContext* context, const char* path) {
  return mirrane::Guarded<int>(mirrane::code::kCannotInitialise, [&]() -> int {
    if (context == nullptr) return mirrane::code::kInvalidArgument;
    std::wstring wide = mirrane::NarrowToWideString(path);
    // An empty result from a path that has characters means the conversion failed. Passed on, it
    // would remove the CAs and report success.
    if (path != nullptr && *path != '\0' && wide.empty()) return mirrane::code::kInvalidArgument;
    return CDExtractionSetTrustedCAFileW(context, wide.c_str());
  });
}

// The same for CA certificates the host has read itself; an empty text removes them.
int MIRRANE_CALL CDExtractionSetTrustedCAPem(ExtractionContext* context, const char* pem,
                                             size_t length) {
  return mirrane::Guarded<int>(mirrane::code::kCannotInitialise, [&]() -> int {
    // A null text is accepted only with length 0, where it removes the CAs; with any other length
    // the copy below would read through the null pointer.
    if (context == nullptr || (pem == nullptr && length > 0)) {
      return mirrane::code::kInvalidArgument;
    }
    if (length == 0) {
      context->trust.caCertificates.clear();
      return mirrane::code::kOk;
    }
    std::string taken;
    // The length is compared before the text is copied, so an oversized one costs no allocation.
    // The copy goes by length, so the host's text needs no terminating NUL.
    if (length > mirrane::kMaxCaFileSize ||
        !mirrane::TakeCaCertificates(std::string(pem, length), &taken)) {
      return mirrane::code::kInvalidArgument;
    }
    context->trust.caCertificates = std::move(taken);
    return mirrane::code::kOk;
  });
}

// A null or empty fingerprint removes the pin.
int MIRRANE_CALL CDExtractionPinCertificateW(ExtractionContext* context,
                                             const wchar_t* sha256Fingerprint) {
  return mirrane::Guarded<int>(mirrane::code::kCannotInitialise, [&]() -> int {
    if (context == nullptr) return mirrane::code::kInvalidArgument;
    if (IsEmpty(sha256Fingerprint)) {
      context->trust.pinnedSha256.clear();
      return mirrane::code::kOk;
    }
    std::string text;
    for (const wchar_t* p = sha256Fingerprint; *p != L'\0'; ++p) {
      // Only ASCII may pass, because the cast to char keeps just the low byte: U+0141 would turn
      // into 0x41, the letter 'A', and change the fingerprint unnoticed.
      if (*p > 0x7F) return mirrane::code::kInvalidArgument;
      text.push_back(static_cast<char>(*p));
    }
    std::string normalised;
    if (!mirrane::NormaliseFingerprint(text, &normalised)) return mirrane::code::kInvalidArgument;
    // The pin is replaced only once the new text has been normalised; a refused one keeps the
    // earlier pin.
    context->trust.pinnedSha256 = std::move(normalised);
    return mirrane::code::kOk;
  });
}

int MIRRANE_CALL CDExtractionPinCertificateA(ExtractionContext* context,
                                             const char* sha256Fingerprint) {
  return mirrane::Guarded<int>(mirrane::code::kCannotInitialise, [&]() -> int {
    if (context == nullptr) return mirrane::code::kInvalidArgument;
    std::wstring wide = mirrane::NarrowToWideString(sha256Fingerprint);
    // As with the CA path, a failed conversion must not reach the wide function as an empty
    // string: that would remove the pin and return kOk.
    if (sha256Fingerprint != nullptr && *sha256Fingerprint != '\0' && wide.empty()) {
      return mirrane::code::kInvalidArgument;
    }
    return CDExtractionPinCertificateW(context, wide.c_str());
  });
}

int MIRRANE_CALL CDExtractionAllowUnverifiedDevice(ExtractionContext* context, int allow) {
  return mirrane::Guarded<int>(mirrane::code::kCannotInitialise, [&]() -> int {
    if (context == nullptr) return mirrane::code::kInvalidArgument;
    // Any value other than 0 turns this on, negative ones included.
    context->trust.allowUnverified = allow != 0;
    return mirrane::code::kOk;
  });
}

// The pointer leads into a string owned by the context: the host must not free it, and must copy
// the text if it needs it after the context changes or is gone. A null context gives an empty
// string, not null.
const char* MIRRANE_CALL CDExtractionGetDeviceCertificateFingerprintA(ExtractionContext* context) {
  return mirrane::Guarded<const char*>("", [&]() -> const char* {
    if (context == nullptr) return "";
    return context->trust.offeredSha256.c_str();
  });
}

// The wide text is a string of its own in the context, because a conversion made here would die
// with the call and leave the host a dangling pointer.
const wchar_t* MIRRANE_CALL
CDExtractionGetDeviceCertificateFingerprintW(ExtractionContext* context) {
  return mirrane::Guarded<const wchar_t*>(L"", [&]() -> const wchar_t* {
    if (context == nullptr) return L"";
    return context->trust.offeredSha256Wide.c_str();
  });
}

// A null context gives MIRRANE_CERTIFICATE_OK, the same value as a context without a problem, so
// the result alone does not tell the two apart.
int MIRRANE_CALL CDExtractionGetCertificateProblem(ExtractionContext* context) {
  return mirrane::Guarded<int>(MIRRANE_CERTIFICATE_OK, [&]() -> int {
    if (context == nullptr) return MIRRANE_CERTIFICATE_OK;
    return static_cast<int>(context->trust.problem);
  });
}

// The returned text belongs to the context, under the same lifetime rule as the fingerprint.
const char* MIRRANE_CALL CDExtractionGetCertificateProblemTextA(ExtractionContext* context) {
  return mirrane::Guarded<const char*>("", [&]() -> const char* {
    if (context == nullptr) return "";
    return context->trust.problemText.c_str();
  });
}

const wchar_t* MIRRANE_CALL CDExtractionGetCertificateProblemTextW(ExtractionContext* context) {
  return mirrane::Guarded<const wchar_t*>(L"", [&]() -> const wchar_t* {
    if (context == nullptr) return L"";
    return context->trust.problemTextWide.c_str();
  });
}

}  // extern "C"
