// A whole connection walked through every failure point of the system beneath it: an image file
// shared with the reference device on loopback (over TCP, and over TLS), a few reads and a write
// served, a medium check, then close and cleanup. A clean walk counts the calls of each kind;
// then the walk is repeated with each of those calls failing in turn, and every step must end
// as the API documents: connecting with the code of the step that failed, the worker ending by
// itself with its notification (or serving on where a drive failure is answered on the wire),
// closing with 0, and the device seeing the connection end. Leaks show under LeakSanitizer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "api/context.h"
#include "base/result_code.h"
#include "device/core/device.h"
#include "mirrane/mirrane.h"
#include "platform/fault_injection.h"
#include "tests/connection/notification_probe.h"
#include "tests/support/test_certificates.h"

namespace mirrane::testing {
namespace {

namespace faults = platform::faults;
using faults::Call;
using faults::Kind;

constexpr int kGenerousMilliseconds = 10000;
constexpr const char* kUser = "alice";
constexpr const char* kPassword = "correct horse";
constexpr std::size_t kBlockSize = 512;
constexpr std::size_t kBlocks = 256;

// What connecting may give when `call` fails on the way (the failure table of connecting, and
// for each step the transport's, the handshake's or the drive's codes).
std::set<int> ConnectCodesFor(Call call) {
  const std::set<int> transfer = {
      code::kDeviceNotSupported, code::kConnectionClosed, code::kReadError,      code::kWriteError,
      code::kReadTimeout,        code::kPollError,        code::kSslNotAvailable};
  switch (call) {
    case Call::kSocketCreate:
      return {code::kCannotCreateSocket};
    case Call::kSocketResolve:
      return {code::kHostNotFound};
    case Call::kSocketConnect:
      return {code::kConnectFailed};
    case Call::kSocketOption:
      return {code::kSocketOptionFailed};
    case Call::kSocketReceive:
    case Call::kSocketPeek:
    case Call::kSocketSend:
    case Call::kSocketWait:
      return transfer;
    case Call::kThreadStart:
      return {code::kCannotCreateWorker};
    case Call::kFileOpen:
      return {code::kCannotOpenDrive};
    case Call::kFileLock:
      // The lock question takes its default answer, which is no as the walk shares with write
      // support: the drive is not shared unlocked.
      return {code::kLockFailed};
    default:
      return {code::kCannotOpenDrive, code::kNoMedium, code::kDriveIoError};
  }
}

// How the worker ends when a transport call fails while it serves: the peek failing or the
// connection closing end it with 0, a failure inside a handler with the transport's code.
const std::set<int> kWorkerEndCodes = {code::kOk, code::kConnectionClosed, code::kReadError,
                                       code::kWriteError};

std::string Describe(const faults::Report& report) {
  std::map<Call, int> seen;
  for (Call call : report.calls) ++seen[call];
  std::ostringstream text;
  for (const auto& [call, count] : seen) text << faults::NameOf(call) << " x" << count << "; ";
  return text.str();
}

// Whether the library's TCP connection was made (its connect call ran and did not fail).
bool TcpConnected(const faults::Report& report) {
  const bool called = std::find(report.calls.begin(), report.calls.end(), Call::kSocketConnect) !=
                      report.calls.end();
  return called && report.failed != Call::kSocketConnect;
}

// Whether the worker had been started when the failing call was made.
bool WorkerStartedBefore(const faults::Report& report) {
  const auto end = report.calls.begin() + static_cast<long>(report.failedAt);
  return report.failed && report.failed != Call::kThreadStart &&
         std::find(report.calls.begin(), end, Call::kThreadStart) != end;
}

// What one walk saw.
struct Outcome {
  faults::Report report;
  int connect = 0;
  bool failedWhileConnecting = false;
};

class FaultWalk : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    ASSERT_EQ(CDExtractionInitLibrary(1, 1), code::kOk);
    probe_ = std::make_unique<NotificationProbe>();
    device::DeviceConfig config;
    config.users.push_back({kUser, kPassword});
    // The whole handshake, TLS included, in a slow (sanitized) build on a loaded machine.
    config.handshakeTimeoutMilliseconds = 10000;
    // A worker that a transport failure ended leaves the connection open until the close, so the
    // request in flight waits for this long; the replies of a serving worker take milliseconds.
    config.replyTimeoutMilliseconds = 1500;
    if (secure()) {
      const CertificateFiles leaf = certificates_.IssueLeaf("127.0.0.1", "device");
      config.tls = device::TlsIdentity{};
      config.tls->certificateFile = leaf.certificatePath;
      config.tls->privateKeyFile = leaf.keyPath;
    }
    std::string error;
    device_ = device::DeviceServer::Start(config, &error);
    ASSERT_NE(device_, nullptr) << error;
    image_ = certificates_.PathFor("walked.img");
    original_.resize(kBlocks * kBlockSize);
    for (std::size_t i = 0; i < original_.size(); ++i) {
      original_[i] = static_cast<std::uint8_t>((i * 13) ^ (i >> 9));
    }
  }

  void TearDown() override {
    faults::Disarm();
    if (device_) device_->Stop();
    device_.reset();
    probe_.reset();
    CDExtractionCleanupLibrary();
  }

  bool secure() const { return GetParam(); }

  void WriteImage() {
    std::ofstream(image_, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(original_.data()),
               static_cast<std::streamsize>(original_.size()));
  }

  // One whole connection under `plan`, checking every step.
  Outcome Walk(const faults::Plan& plan) {
    WriteImage();
    Outcome outcome;
    faults::Arm(plan);
    ExtractionContext* context = nullptr;
    RedirectableObject* entry = nullptr;
    {
      faults::Domain library;
      context = CDExtractionInit();
      entry = CDExtractionCreateImageObjectW(image_.wstring().c_str(), MIRRANE_KIND_REMOVABLE);
    }
    // The trusted CA is the host's setting, made before the walk: its file is read outside it.
    if (secure() && context != nullptr) {
      const std::wstring ca = std::filesystem::path(certificates_.ca().certificatePath).wstring();
      EXPECT_EQ(CDExtractionSetTrustedCAFileW(context, ca.c_str()), code::kOk);
    }
    EXPECT_NE(context, nullptr);
    EXPECT_NE(entry, nullptr);
    if (context == nullptr || entry == nullptr) {
      CDExtractionReleaseRedirectableObject(entry);
      CDExtractionCleanup(context);
      outcome.report = faults::Disarm();
      return outcome;
    }
    {
      faults::Domain library;
      outcome.connect = CDExtractionEstablishConnectionW(
          context, L"127.0.0.1", device_->port(), secure() ? 1 : 0, L"alice", L"correct horse", 0,
          entry, 1, probe_->window());
    }
    const faults::Report afterConnect = faults::Current();
    // A failure after the worker started (on its thread, perhaps before connecting returned)
    // belongs to serving.
    outcome.failedWhileConnecting = afterConnect.failed && !WorkerStartedBefore(afterConnect);
    if (outcome.failedWhileConnecting) {
      std::set<int> allowed = ConnectCodesFor(*afterConnect.failed);
      // The TLS transport reads again after a failed receive and the connection goes on.
      if (secure() && *afterConnect.failed == Call::kSocketReceive) allowed.insert(code::kOk);
      EXPECT_TRUE(allowed.count(outcome.connect))
          << "connecting gave " << outcome.connect << " with "
          << faults::NameOf(*afterConnect.failed) << " failing";
    } else {
      EXPECT_EQ(outcome.connect, code::kOk);
    }
    const bool workerStarted = context->workerThread != nullptr;

    // The device's side of the connection: there is one once the TCP connection stood. A failed
    // attempt is closed first, so that the device's handshake ends at once.
    std::unique_ptr<device::DeviceSession> session;
    auto deviceSide = [&] {
      if (!TcpConnected(afterConnect)) return;
      std::unique_ptr<device::DeviceConnection> connection =
          device_->WaitForConnection(kGenerousMilliseconds);
      EXPECT_NE(connection, nullptr) << "the device saw no connection";
      if (connection) session = std::move(connection->session);
    };
    if (outcome.connect == code::kOk) {
      deviceSide();
      EXPECT_NE(session, nullptr) << "connected without the device's session";
    }

    bool workerEnded = false;
    if (session && outcome.connect == code::kOk) Serve(*session, context, &workerEnded);

    int closed;
    {
      faults::Domain library;
      closed = CDExtractionCloseConnection(context);
    }
    EXPECT_EQ(closed, code::kOk);
    EXPECT_EQ(CDExtractionIsConnected(context), 0);
    if (outcome.connect != code::kOk) deviceSide();
    if (workerStarted && !workerEnded) {
      // Stopped by the close (wParam 0), unless a transport failure after the last request
      // ended it by itself first (wParam 1).
      Notification ended;
      EXPECT_TRUE(probe_->Wait(kGenerousMilliseconds, &ended)) << "no notification after close";
      const faults::Report report = faults::Current();
      const bool mayHaveEnded = report.failed && faults::KindOf(*report.failed) == Kind::kSocket;
      EXPECT_TRUE(ended.wParam == 0u || (ended.wParam == 1u && mayHaveEnded)) << ended.wParam;
      EXPECT_EQ(ended.lParam, CDExtractionGetID(context));
    }
    EXPECT_EQ(probe_->Pending(0), 0) << "a second notification";
    if (session) {
      EXPECT_TRUE(session->WaitForClose(kGenerousMilliseconds)) << "the device still connected";
    }
    EXPECT_EQ(CDExtractionCloseConnection(context), code::kOk);
    {
      faults::Domain library;
      CDExtractionCleanup(context);
      CDExtractionReleaseRedirectableObject(entry);
    }
    outcome.report = faults::Disarm();
    if (!outcome.report.failed) ExpectImageWritten();
    return outcome;
  }

  // Reads, a write, a medium check and a read of what was written, with the worker serving.
  void Serve(device::DeviceSession& session, ExtractionContext* context, bool* workerEnded) {
    bool transportFailed = false;
    auto failedNow = [&] { return faults::Current().failed.has_value(); };
    auto request = [&](auto step) {
      if (transportFailed) return;
      if (!step()) transportFailed = true;
    };
    request([&] {
      device::ReadReply reply;
      if (!session.Read(0, 8, &reply)) return false;
      if (!failedNow()) {
        EXPECT_EQ(reply.status, 0);
      }
      return true;
    });
    request([&] {
      device::ReadReply reply;
      if (!session.Read(kBlocks - 4, 4, &reply)) return false;
      if (!failedNow()) {
        EXPECT_EQ(reply.status, 0);
        EXPECT_TRUE(std::equal(reply.data.begin(), reply.data.end(),
                               original_.begin() + (kBlocks - 4) * kBlockSize));
      }
      return true;
    });
    request([&] {
      std::vector<char> blocks(2 * kBlockSize, '\x5A');
      bool written = false;
      if (!session.Write(10, blocks.data(), blocks.size(), &written)) return false;
      if (!failedNow()) {
        EXPECT_TRUE(written);
      }
      return true;
    });
    {
      faults::Domain library;
      const int state = CDExtractionMediumChangeState(context);
      if (!failedNow()) {
        EXPECT_EQ(state, 0);
      }
    }
    request([&] {
      device::ReadReply reply;
      if (!session.Read(10, 2, &reply)) return false;
      if (!failedNow()) {
        EXPECT_EQ(reply.status, 0);
        EXPECT_EQ(std::count(reply.data.begin(), reply.data.end(), 0x5A),
                  static_cast<long>(2 * kBlockSize));
      }
      return true;
    });
    request([&] { return session.Ping(); });

    const faults::Report report = faults::Current();
    if (!report.failed) {
      EXPECT_FALSE(transportFailed) << session.error();
      return;
    }
    if (faults::KindOf(*report.failed) != Kind::kSocket) {
      // Drive failures are answered on the wire and the loop goes on.
      EXPECT_FALSE(transportFailed) << session.error();
      return;
    }
    // A transport failure that the device's requests ran into ends the worker by itself: it
    // posts its notification with wParam 1 and leaves the connection to the close.
    if (!transportFailed) return;
    Notification ended;
    const bool notified = probe_->Wait(kGenerousMilliseconds, &ended);
    EXPECT_TRUE(notified) << "the worker did not end after " << faults::NameOf(*report.failed);
    if (!notified) return;
    *workerEnded = true;
    EXPECT_EQ(ended.wParam, 1u);
    EXPECT_EQ(ended.lParam, CDExtractionGetID(context));
    ASSERT_NE(context->workerThread, nullptr);
    EXPECT_TRUE(context->workerThread->Wait(kGenerousMilliseconds));
    EXPECT_TRUE(kWorkerEndCodes.count(context->workerThread->ExitCode()))
        << "the worker ended with " << context->workerThread->ExitCode();
  }

  void ExpectImageWritten() {
    std::ifstream in(image_, std::ios::binary);
    const std::vector<std::uint8_t> contents((std::istreambuf_iterator<char>(in)),
                                             std::istreambuf_iterator<char>());
    ASSERT_EQ(contents.size(), original_.size());
    EXPECT_EQ(std::count(contents.begin() + 10 * kBlockSize, contents.begin() + 12 * kBlockSize,
                         std::uint8_t{0x5A}),
              static_cast<long>(2 * kBlockSize));
    EXPECT_TRUE(
        std::equal(contents.begin(), contents.begin() + 10 * kBlockSize, original_.begin()));
  }

  TestCertificates certificates_;
  std::filesystem::path image_;
  std::vector<std::uint8_t> original_;
  std::unique_ptr<device::DeviceServer> device_;
  std::unique_ptr<NotificationProbe> probe_;
};

TEST_P(FaultWalk, EveryFailingCallEndsAsDocumented) {
  const Outcome clean = Walk(faults::Plan{});
  ASSERT_FALSE(HasFailure()) << "the clean walk failed";
  ASSERT_EQ(clean.connect, code::kOk);
  SCOPED_TRACE("clean walk: " + Describe(clean.report));
  EXPECT_GT(clean.report.count(Kind::kSocket), 0);
  EXPECT_GT(clean.report.count(Kind::kFile), 0);
  EXPECT_GT(clean.report.count(Kind::kThread), 0);

  for (int k = 0; k < faults::kKindCount; ++k) {
    const Kind kind = static_cast<Kind>(k);
    for (long n = 0; n < clean.report.count(kind); ++n) {
      faults::Plan plan;
      plan.kind = kind;
      plan.index = n;
      std::ostringstream trace;
      trace << faults::NameOf(kind) << " call " << n;
      SCOPED_TRACE(trace.str());
      const Outcome outcome = Walk(plan);
      if (std::getenv("MIRRANE_FAULT_WALK_LOG")) {
        std::fprintf(stderr, "%s %ld: connect %d, failed %s; %s\n", faults::NameOf(kind), n,
                     outcome.connect,
                     outcome.report.failed ? faults::NameOf(*outcome.report.failed) : "none",
                     Describe(outcome.report).c_str());
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Transports, FaultWalk, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("Tls") : std::string("Tcp");
                         });

}  // namespace
}  // namespace mirrane::testing
