// Every family of exported functions when memory runs out: each allocation a call makes on the
// caller's thread is made to fail in turn, and the call must still return (its documented
// failure, or success) instead of letting the exception out to the caller's C code, and leave
// the library usable. This program replaces the global allocation functions, so it links the
// library statically and has no other tests.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "base/result_code.h"
#include "device/core/device.h"
#include "mirrane/mirrane.h"
#include "tests/support/allocation/failing_allocator.h"
#include "tests/support/test_certificates.h"

namespace {

namespace code = mirrane::code;

using mirrane::testing::AllocationsAllowed;
using mirrane::testing::WithEachAllocationFailing;

// The narrow and wide pairs must spell the same words: the device is given only the narrow ones,
// while Connect may send either.
constexpr const char* kUser = "alice";
constexpr const char* kPassword = "correct horse";
constexpr const wchar_t* kWideUser = L"alice";
constexpr const wchar_t* kWidePassword = L"correct horse";

TEST(LibraryOutOfMemory, StartsOrStaysUnstarted) {
  const int calls = WithEachAllocationFailing(
      [] { return CDExtractionInitLibrary(1, 1); },
      [](int result, bool failed) {
        if (failed) {
          EXPECT_EQ(result, code::kCannotInitialise);
          // Not started: no texts, and connecting is refused.
          EXPECT_EQ(CDExtractionGetErrorStringA(code::kInvalidArgument), nullptr);
        } else {
          EXPECT_EQ(result, code::kOk);
          EXPECT_NE(CDExtractionGetErrorStringA(code::kInvalidArgument), nullptr);
          EXPECT_NE(CDExtractionGetErrorStringW(code::kInvalidArgument), nullptr);
        }
        // Cleaning up must succeed after a failed start too, and it returns the library to the
        // unstarted state that the next round begins from.
        EXPECT_EQ(CDExtractionCleanupLibrary(), code::kOk);
      });
  // A count of one would mean that no round with a failing allocation was followed by another, and
  // the checks for failure might never have run.
  EXPECT_GT(calls, 1);
}

// Gives each test a started library, an image file and a drive entry for it, all made before any
// allocation is made to fail. A device and a context exist only in tests that make them.
class ApiOutOfMemory : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(CDExtractionInitLibrary(1, 1), code::kOk);
    image_ = std::filesystem::path(certificates_.PathFor("served.iso"));
    std::vector<char> bytes(64 * 2048);
    // Fills 64 blocks of 2048 bytes with the low eight bits of i * 7, so byte 37 is 259 - 256 = 3.
    // The pattern repeats every 256 bytes, which makes all blocks alike.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
    // The temporary stream closes at the end of this statement, so the whole image is written
    // before the next call opens or inspects it.
    std::ofstream(image_, std::ios::binary).write(bytes.data(), bytes.size());
    entry_ = CDExtractionCreateImageObjectW(image_.wstring().c_str(), MIRRANE_KIND_CDROM);
    ASSERT_NE(entry_, nullptr);
  }

  void TearDown() override {
    // Non-null only when a test left its context for this method. Tests that release it themselves
    // reset the pointer, or it would be released twice here. The connection goes first, then the
    // device, then the entry that the connection served, and the library last.
    if (context_ != nullptr) {
      CDExtractionCloseConnection(context_);
      CDExtractionCleanup(context_);
    }
    if (device_) device_->Stop();
    device_.reset();
    CDExtractionReleaseRedirectableObject(entry_);
    CDExtractionCleanupLibrary();
  }

  void StartDevice(bool secure) {
    mirrane::device::DeviceConfig config;
    config.users.push_back({kUser, kPassword});
    if (secure) {
      const mirrane::testing::CertificateFiles leaf =
          certificates_.IssueLeaf("127.0.0.1", "device");
      config.tls = mirrane::device::TlsIdentity{};
      config.tls->certificateFile = leaf.certificatePath;
      config.tls->privateKeyFile = leaf.keyPath;
    }
    std::string error;
    device_ = mirrane::device::DeviceServer::Start(config, &error);
    ASSERT_NE(device_, nullptr) << error;
  }

  // Connects context_ without failures; the device's session of the connection.
  std::unique_ptr<mirrane::device::DeviceSession> ConnectServing() {
    // Overwrites context_ without releasing it, so a caller that repeats this must clean up the
    // previous context first.
    context_ = CDExtractionInit();
    // EXPECT rather than ASSERT, since gtest's fatal assertions return without a value and cannot
    // be used in a function that returns one.
    EXPECT_EQ(Connect(false, true), code::kOk);
    return device_->WaitForSession(10000);
  }

  // Needs StartDevice and a context_ made beforehand. Both forms pass the same values, so a case
  // differs only in the string conversion it goes through.
  int Connect(bool secure, bool wide) {
    const int port = device_->port();
    return wide ? CDExtractionEstablishConnectionW(context_, L"127.0.0.1", port, secure, kWideUser,
                                                   kWidePassword, 0, entry_, 1, nullptr)
                : CDExtractionEstablishConnectionA(context_, "127.0.0.1", port, secure, kUser,
                                                   kPassword, 0, entry_, 1, nullptr);
  }

  mirrane::testing::TestCertificates certificates_;
  std::filesystem::path image_;
  RedirectableObject* entry_ = nullptr;
  ExtractionContext* context_ = nullptr;
  std::unique_ptr<mirrane::device::DeviceServer> device_;
};

TEST_F(ApiOutOfMemory, ContextsAreMadeOrNot) {
  const int calls = WithEachAllocationFailing(
      [] { return CDExtractionInit(); },
      [](ExtractionContext* context, bool failed) {
        if (failed) {
          EXPECT_EQ(context, nullptr);
        }
        if (context == nullptr) return;
        EXPECT_NE(CDExtractionGetID(context), 0);
        MirraneStatistics statistics{};
        EXPECT_EQ(CDExtractionGetStatistics(context, &statistics), code::kOk);
        EXPECT_EQ(statistics.readRequests, 0u);
        // Each round makes its own context, so each is released here before the next one.
        CDExtractionCleanup(context);
      });
  EXPECT_GT(calls, 1);
}

TEST_F(ApiOutOfMemory, TrustSettingsAreMadeOrLeftAsTheyWere) {
  context_ = CDExtractionInit();
  ASSERT_NE(context_, nullptr);
  const std::string caFile = certificates_.ca().certificatePath;
  // Copies one wchar_t per char, which is a correct conversion for ASCII text only.
  const std::wstring wideCaFile(caFile.begin(), caFile.end());
  // As many characters as a SHA-256 digest has in hexadecimal: 32 bytes of two digits each.
  const std::string pin(64, 'A');
  const std::wstring widePin(pin.begin(), pin.end());
  // All four setters work on the same context, so every form must still succeed in the end after
  // its own failed rounds and those of the forms before it.
  for (int form = 0; form < 4; ++form) {
    SCOPED_TRACE(form);
    const int calls = WithEachAllocationFailing(
        [&] {
          switch (form) {
            case 0:
              return CDExtractionSetTrustedCAFileW(context_, wideCaFile.c_str());
            case 1:
              return CDExtractionSetTrustedCAFileA(context_, caFile.c_str());
            case 2:
              return CDExtractionPinCertificateW(context_, widePin.c_str());
            default:
              return CDExtractionPinCertificateA(context_, pin.c_str());
          }
        },
        [](int result, bool failed) {
          if (failed) {
            EXPECT_EQ(result, code::kCannotInitialise);
          } else {
            EXPECT_EQ(result, code::kOk);
          }
        });
    EXPECT_GT(calls, 1);
  }
  EXPECT_EQ(CDExtractionAllowUnverifiedDevice(context_, 1), code::kOk);
  // This context has never connected, and the answer is then an empty string, not a null pointer.
  EXPECT_STREQ(CDExtractionGetDeviceCertificateFingerprintA(context_), "");
  EXPECT_STREQ(CDExtractionGetDeviceCertificateFingerprintW(context_), L"");
}

struct ConnectCase {
  bool secure;
  bool wide;
};

class ConnectOutOfMemory : public ApiOutOfMemory,
                           public ::testing::WithParamInterface<ConnectCase> {};

TEST_P(ConnectOutOfMemory, ConnectsOrFailsAndCloses) {
  const ConnectCase& c = GetParam();
  StartDevice(c.secure);
  const int calls = WithEachAllocationFailing(
      [&] {
        // A fresh context, made without failures; the connecting then fails in turn.
        {
          // Lifts the failures until the closing brace, so that the failing allocations counted
          // are those of Connect and not of making the context.
          AllocationsAllowed setUp;
          context_ = CDExtractionInit();
          if (c.secure) CDExtractionAllowUnverifiedDevice(context_, 1);
        }
        return Connect(c.secure, c.wide);
      },
      [&](int result, bool failed) {
        if (!failed) {
          EXPECT_EQ(result, code::kOk);
          EXPECT_EQ(CDExtractionIsConnected(context_), 1);
        } else {
          // A lost allocation may be one the library can do without, so success is accepted; a
          // result above kOk is not, as errors lie below it.
          EXPECT_LE(result, code::kOk);
        }
        // A failed attempt leaves a context that closes and is released as usual.
        const int closed = CDExtractionCloseConnection(context_);
        // Closing must give kOk even where connecting failed and there is no connection to end.
        EXPECT_EQ(closed, code::kOk);
        EXPECT_EQ(CDExtractionIsConnected(context_), 0);
        CDExtractionCleanup(context_);
        context_ = nullptr;
      });
  EXPECT_GT(calls, 1);
}

// The plain transport runs with both string forms, TLS with the wide one only.
INSTANTIATE_TEST_SUITE_P(Transports, ConnectOutOfMemory,
                         ::testing::Values(ConnectCase{false, true}, ConnectCase{false, false},
                                           ConnectCase{true, true}));

TEST_F(ApiOutOfMemory, ClosingEndsTheConnectionOrFails) {
  StartDevice(false);
  WithEachAllocationFailing(
      [&] {
        // Connected without failures, then closed with them.
        std::unique_ptr<mirrane::device::DeviceSession> session;
        {
          AllocationsAllowed setUp;
          session = ConnectServing();
        }
        // The session is declared outside the block above so that the device's side of the
        // connection is still held while this side closes.
        const int result = CDExtractionCloseConnection(context_);
        return result;
      },
      [&](int result, bool failed) {
        if (failed) {
          // Running out of memory while closing may surface as a drive error, but as no other
          // code.
          EXPECT_TRUE(result == code::kOk || result == code::kDriveIoError) << result;
        } else {
          EXPECT_EQ(result, code::kOk);
        }
        // A second close must succeed whether or not the first reported an error, so a caller can
        // always retry before the cleanup.
        EXPECT_EQ(CDExtractionCloseConnection(context_), code::kOk);
        CDExtractionCleanup(context_);
        context_ = nullptr;
      });
}

TEST_F(ApiOutOfMemory, MediumChangesHappenOrFail) {
  StartDevice(false);
  std::unique_ptr<mirrane::device::DeviceSession> session = ConnectServing();
  ASSERT_NE(session, nullptr);
  // A CD-ROM image served to a device of the extended protocol can change its medium.
  WithEachAllocationFailing([&] { return CDExtractionMediumChangeSupported(context_); },
                            [](int supported, bool) { EXPECT_EQ(supported, 1); });
  // The image file has not changed: nothing to do, also when the check runs out of memory.
  WithEachAllocationFailing([&] { return CDExtractionMediumChangeState(context_); },
                            [](int state, bool) { EXPECT_EQ(state, 0); });
  // Nothing is inserted between the rounds, so the removal is repeated while a change may already
  // be under way, and must still give kOk when no allocation fails.
  WithEachAllocationFailing([&] { return CDExtractionMediumRemovedForChange(context_); },
                            [](int result, bool failed) {
                              if (failed) {
                                EXPECT_TRUE(result == code::kOk || result == code::kDriveIoError)
                                    << result;
                              } else {
                                EXPECT_EQ(result, code::kOk);
                              }
                            });
  // The removals above leave a change open for the first round. After every round the check opens
  // and ends a change of its own, which shows that the failed round left nothing stuck.
  WithEachAllocationFailing([&] { return CDExtractionMediumInsertedAfterChange(context_); },
                            [&](int result, bool failed) {
                              if (failed) {
                                EXPECT_LE(result, code::kOk);
                              } else {
                                EXPECT_EQ(result, code::kOk);
                              }
                              // The change has ended either way; a change without failures succeeds
                              // after it.
                              EXPECT_EQ(CDExtractionMediumRemovedForChange(context_), code::kOk);
                              EXPECT_EQ(CDExtractionMediumInsertedAfterChange(context_), code::kOk);
                            });
  // The connection still serves: the device reads the first block.
  mirrane::device::ReadReply reply;
  ASSERT_TRUE(session->Read(0, 1, &reply));
  EXPECT_EQ(reply.status, 0);
}

TEST_F(ApiOutOfMemory, DriveEntriesAreMadeOrNot) {
  const std::string narrowImage = image_.string();
  const int calls = WithEachAllocationFailing(
      [&] { return CDExtractionCreateImageObjectA(narrowImage.c_str(), MIRRANE_KIND_CDROM); },
      [](RedirectableObject* entry, bool failed) {
        // Unlike a context, an entry may come back even though an allocation failed; it then has
        // to be complete, with the name and kind checked below.
        if (!failed) {
          EXPECT_NE(entry, nullptr);
        }
        if (entry == nullptr) return;
        // The name is the file's name without its folder.
        EXPECT_STREQ(CDExtractionGetRedirectableObjectNameA(entry), "served.iso");
        EXPECT_EQ(CDExtractionGetRedirectableObjectType(entry), MIRRANE_KIND_CDROM);
        CDExtractionReleaseRedirectableObject(entry);
      });
  EXPECT_GT(calls, 1);
  // The drives depend on the machine, so null is accepted in any round; what counts is that the
  // call returns and that a list it gives can be released.
  WithEachAllocationFailing([] { return CDExtractionEnumerateDrives(); },
                            [](RedirectableObject** entries, bool) {
                              if (entries != nullptr) CDExtractionReleaseDriveEnumeration(entries);
                            });
}

// The checks ignore whether an allocation failed, since the answers must be the same either way.
// The number of rounds is not checked, because calls that allocate nothing have nothing to fail.
TEST_F(ApiOutOfMemory, MessagesAndQuestionsNeedNoMemory) {
  WithEachAllocationFailing([] { return CDExtractionGetErrorStringA(code::kNoMedium); },
                            [](const char* text, bool) { EXPECT_NE(text, nullptr); });
  WithEachAllocationFailing([] { return CDExtractionGetErrorStringW(code::kNoMedium); },
                            [](const wchar_t* text, bool) { EXPECT_NE(text, nullptr); });
  WithEachAllocationFailing(
      [] {
        CDExtractionSetQuestionCallback(nullptr, nullptr);
        return CDExtractionGetNumberOfSupportedDrives();
      },
      [](int drives, bool) { EXPECT_EQ(drives, 2); });
}

}  // namespace
