// The exported trust settings of a context, used by a real secure connection.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "api/context.h"
#include "base/result_code.h"
#include "mirrane/mirrane.h"
#include "tests/support/tcp_test_peer.h"
#include "tests/support/test_certificates.h"
#include "tests/support/tls_test_server.h"
#include "transport/tls_transport.h"

namespace mirrane {
namespace {

using testing::TestCertificates;
using testing::TlsTestServer;

// Each byte becomes one wide character without decoding, so the result is right for ASCII only,
// such as hex fingerprints.
std::wstring Wide(const std::string& text) {
  return std::wstring(text.begin(), text.end());
}

// Every test works on a fresh context. The exported setters change context_->trust, ConnectTo
// hands that same object to a new transport, and the exported getters then read what the handshake
// recorded in the context. A test therefore sets first, connects next and asks last.
class TlsSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::StartTestSockets();
    context_ = CDExtractionInit();
    // A fatal failure in SetUp keeps the test body from running, so the bodies use context_
    // without checking it.
    ASSERT_NE(context_, nullptr);
  }
  void TearDown() override { CDExtractionCleanup(context_); }

  // Connects a secure transport made from the context's settings, as the handshake does.
  ResultCode ConnectTo(const testing::CertificateFiles& served) {
    TlsTestServer::Options options;
    options.certificatePath = served.certificatePath;
    options.keyPath = served.keyPath;
    // The session does nothing, since only the outcome of the handshake matters here.
    TlsTestServer server(options, [](ssl_st*) {});
    IOManagerSSL transport(context_->trust);
    ResultCode result = transport.Connect(L"127.0.0.1", server.port());
    // A refused connect leaves nothing to disconnect. The result of Disconnect is dropped, so the
    // caller gets the verdict of Connect alone.
    if (result == code::kOk) transport.Disconnect();
    server.Join();
    return result;
  }

  ExtractionContext* context_ = nullptr;
  TestCertificates certificates_;
};

TEST_F(TlsSettingsTest, NullContextAndMalformedArguments) {
  // Without a context the setters refuse, while the getters below answer with an empty string or
  // MIRRANE_CERTIFICATE_OK, never with a null pointer. OK therefore does not prove that a
  // certificate was verified.
  EXPECT_EQ(CDExtractionSetTrustedCAFileW(nullptr, L"x"), code::kInvalidArgument);
  EXPECT_EQ(CDExtractionSetTrustedCAFileA(nullptr, "x"), code::kInvalidArgument);
  EXPECT_EQ(CDExtractionPinCertificateW(nullptr, L"00"), code::kInvalidArgument);
  EXPECT_EQ(CDExtractionPinCertificateA(nullptr, "00"), code::kInvalidArgument);
  EXPECT_EQ(CDExtractionAllowUnverifiedDevice(nullptr, 1), code::kInvalidArgument);
  EXPECT_STREQ(CDExtractionGetDeviceCertificateFingerprintA(nullptr), "");
  EXPECT_STREQ(CDExtractionGetDeviceCertificateFingerprintW(nullptr), L"");
  EXPECT_EQ(CDExtractionGetCertificateProblem(nullptr), MIRRANE_CERTIFICATE_OK);
  EXPECT_STREQ(CDExtractionGetCertificateProblemTextA(nullptr), "");
  EXPECT_STREQ(CDExtractionGetCertificateProblemTextW(nullptr), L"");

  // Hex digits and a colon are the accepted form, but four digits are too few. The next call has
  // the right length, 64, and no hex digit.
  EXPECT_EQ(CDExtractionPinCertificateA(context_, "12:34"), code::kInvalidArgument);
  EXPECT_EQ(CDExtractionPinCertificateA(context_, std::string(64, 'X').c_str()),
            code::kInvalidArgument);
  EXPECT_EQ(CDExtractionSetTrustedCAFileA(context_, certificates_.PathFor("missing.pem").c_str()),
            code::kInvalidArgument);
  std::string garbage = certificates_.PathFor("garbage.pem");
  FILE* file = std::fopen(garbage.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  std::fputs("not a certificate\n", file);
  std::fclose(file);
  EXPECT_EQ(CDExtractionSetTrustedCAFileA(context_, garbage.c_str()), code::kInvalidArgument);
  // A refused call must leave no half-made setting behind. The fingerprint below is empty too,
  // because nothing has connected yet.
  EXPECT_TRUE(context_->trust.caCertificates.empty());
  EXPECT_TRUE(context_->trust.pinnedSha256.empty());
  EXPECT_STREQ(CDExtractionGetDeviceCertificateFingerprintA(context_), "");
}

TEST_F(TlsSettingsTest, CaFileTrustsItsLeaves) {
  // The leaf is issued for the address that ConnectTo dials, so the name matches and trust in the
  // issuer alone decides.
  testing::CertificateFiles leaf = certificates_.IssueLeaf("127.0.0.1", "leaf");
  // The refusal before the CA is set shows that the later success comes from the setting.
  EXPECT_EQ(ConnectTo(leaf), code::kCertificateNotVerified);
  EXPECT_EQ(
      CDExtractionSetTrustedCAFileW(context_, Wide(certificates_.ca().certificatePath).c_str()),
      code::kOk);
  EXPECT_EQ(ConnectTo(leaf), code::kOk);
  EXPECT_STREQ(CDExtractionGetDeviceCertificateFingerprintA(context_), leaf.sha256.c_str());
  // Removed again.
  EXPECT_EQ(CDExtractionSetTrustedCAFileA(context_, nullptr), code::kOk);
  EXPECT_EQ(ConnectTo(leaf), code::kCertificateNotVerified);
}

// CA certificates that the host read itself (a pipe it can read once, one file for several
// contexts) trust as the file does; text without a certificate is refused and changes nothing.
TEST_F(TlsSettingsTest, CaTextTrustsItsLeaves) {
  testing::CertificateFiles leaf = certificates_.IssueLeaf("127.0.0.1", "leaf");
  std::string pem;
  FILE* file = std::fopen(certificates_.ca().certificatePath.c_str(), "rb");
  ASSERT_NE(file, nullptr);
  // The variable is an int, so that EOF stays distinct from a byte of value 0xFF.
  for (int c = std::fgetc(file); c != EOF; c = std::fgetc(file))
    pem.push_back(static_cast<char>(c));
  std::fclose(file);
  const std::string garbage = "not a certificate\n";
  EXPECT_EQ(CDExtractionSetTrustedCAPem(nullptr, pem.data(), pem.size()), code::kInvalidArgument);
  // Null data with a length is an error, whereas null with length 0, further down, removes the CA
  // certificates.
  EXPECT_EQ(CDExtractionSetTrustedCAPem(context_, nullptr, 5), code::kInvalidArgument);
  EXPECT_EQ(CDExtractionSetTrustedCAPem(context_, garbage.data(), garbage.size()),
            code::kInvalidArgument);
  EXPECT_TRUE(context_->trust.caCertificates.empty());
  EXPECT_EQ(ConnectTo(leaf), code::kCertificateNotVerified);
  EXPECT_EQ(CDExtractionSetTrustedCAPem(context_, pem.data(), pem.size()), code::kOk);
  // Refused text after a good one keeps the good one: the connection that follows still succeeds.
  EXPECT_EQ(CDExtractionSetTrustedCAPem(context_, garbage.data(), garbage.size()),
            code::kInvalidArgument);
  EXPECT_EQ(ConnectTo(leaf), code::kOk);
  EXPECT_EQ(CDExtractionSetTrustedCAPem(context_, nullptr, 0), code::kOk);
  EXPECT_EQ(ConnectTo(leaf), code::kCertificateNotVerified);
}

TEST_F(TlsSettingsTest, FingerprintShownThenPinned) {
  testing::CertificateFiles device = certificates_.SelfSigned("127.0.0.1", "device");
  EXPECT_EQ(ConnectTo(device), code::kCertificateNotVerified);
  // What a user interface shows and the user accepts.
  std::string shown = CDExtractionGetDeviceCertificateFingerprintA(context_);
  // The fingerprint is recorded although the connection was refused. Otherwise a user could not
  // look at it before pinning.
  EXPECT_EQ(shown, device.sha256);
  EXPECT_EQ(std::wstring(CDExtractionGetDeviceCertificateFingerprintW(context_)), Wide(shown));
  // Lower case with colons, as tools print it.
  std::string typed;
  // Takes two digits per step and puts a colon before each pair but the first: "AB12" becomes
  // "ab:12", and 64 digits become 95 characters.
  for (std::size_t i = 0; i < shown.size(); i += 2) {
    if (i) typed += ':';
    typed += static_cast<char>(std::tolower(shown[i]));
    typed += static_cast<char>(std::tolower(shown[i + 1]));
  }
  EXPECT_EQ(CDExtractionPinCertificateA(context_, typed.c_str()), code::kOk);
  // The pin is stored in its normal form, upper case without colons, whichever way it was typed.
  EXPECT_EQ(context_->trust.pinnedSha256, shown);
  EXPECT_EQ(ConnectTo(device), code::kOk);
  // An empty string removes the pin, so the same device is refused again.
  EXPECT_EQ(CDExtractionPinCertificateW(context_, L""), code::kOk);
  EXPECT_EQ(ConnectTo(device), code::kCertificateNotVerified);
}

// The check that failed is recorded per attempt, also when a setting accepts the certificate.
TEST_F(TlsSettingsTest, CertificateProblemNamesTheFailedCheck) {
  EXPECT_EQ(CDExtractionGetCertificateProblem(context_), MIRRANE_CERTIFICATE_OK);
  EXPECT_STREQ(CDExtractionGetCertificateProblemTextA(context_), "");
  ASSERT_EQ(
      CDExtractionSetTrustedCAFileW(context_, Wide(certificates_.ca().certificatePath).c_str()),
      code::kOk);
  // `problem` is expected whatever `result` says, and an empty `textPart` means that no text at
  // all may be reported.
  struct Case {
    const char* name;
    testing::CertificateFiles served;
    bool allow;
    ResultCode result;
    int problem;
    const char* textPart;
  };
  // The third case connects and still reports the mismatch, since allowing a device changes the
  // verdict and not the record. The verified case comes last, so it also shows that an earlier
  // problem is cleared by a new attempt.
  const Case cases[] = {
      {"self-signed", certificates_.SelfSigned("127.0.0.1", "self"), false,
       code::kCertificateNotVerified, MIRRANE_CERTIFICATE_UNKNOWN_ISSUER, "self"},
      {"another address", certificates_.IssueLeaf("127.0.0.2", "other"), false,
       code::kCertificateNotVerified, MIRRANE_CERTIFICATE_NAME_MISMATCH, "mismatch"},
      {"a host name for an address", certificates_.IssueLeaf("device.example", "named"), true,
       code::kOk, MIRRANE_CERTIFICATE_NAME_MISMATCH, "mismatch"},
      {"verified", certificates_.IssueLeaf("127.0.0.1", "good"), false, code::kOk,
       MIRRANE_CERTIFICATE_OK, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set on every pass, or the permission of the third case would carry over to the fourth.
    ASSERT_EQ(CDExtractionAllowUnverifiedDevice(context_, c.allow ? 1 : 0), code::kOk);
    EXPECT_EQ(ConnectTo(c.served), c.result);
    EXPECT_EQ(CDExtractionGetCertificateProblem(context_), c.problem);
    const std::string text = CDExtractionGetCertificateProblemTextA(context_);
    // An empty textPart is found in any string, so the next check is the one that counts for the
    // verified case.
    EXPECT_NE(text.find(c.textPart), std::string::npos) << text;
    EXPECT_EQ(*c.textPart == '\0', text.empty()) << text;
    EXPECT_EQ(std::wstring(CDExtractionGetCertificateProblemTextW(context_)), Wide(text));
  }
}

TEST_F(TlsSettingsTest, AllowUnverifiedDevice) {
  // This certificate fails twice, being self-signed and made for another name, and the one setting
  // accepts both.
  testing::CertificateFiles device = certificates_.SelfSigned("device.example", "device");
  EXPECT_EQ(CDExtractionAllowUnverifiedDevice(context_, 1), code::kOk);
  EXPECT_EQ(ConnectTo(device), code::kOk);
  EXPECT_EQ(CDExtractionAllowUnverifiedDevice(context_, 0), code::kOk);
  EXPECT_EQ(ConnectTo(device), code::kCertificateNotVerified);
}

}  // namespace
}  // namespace mirrane
