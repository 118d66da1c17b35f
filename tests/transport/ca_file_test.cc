// The CA file of a context is read once, when it is set, without waiting on what the path
// names; connecting trusts what was read then.
#ifndef _WIN32
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "api/context.h"
#include "base/result_code.h"
#include "mirrane/mirrane.h"
#include "tests/connection/watchdog.h"
#include "tests/support/tcp_test_peer.h"
#include "tests/support/test_certificates.h"
#include "tests/support/thread_waits.h"
#include "tests/support/tls_test_server.h"
#include "transport/tls_transport.h"

namespace mirrane {
namespace {

using testing::ReturnsWithin;
using testing::TestCertificates;
using testing::TlsTestServer;

// Binary mode keeps every byte as stored, so the length of the text equals the size of the file,
// which the size test counts on. A file that can't be opened gives an empty string; SetUp asserts
// against that.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Truncation drops the old content whole, so a second write to the same path leaves nothing of the
// first. The stream closes on return, which flushes the text before the path is handed to the
// context.
void WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

class CaFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::StartTestSockets();
    context_ = CDExtractionInit();
    ASSERT_NE(context_, nullptr);
    leaf_ = certificates_.IssueLeaf("127.0.0.1", "leaf");
    caText_ = ReadText(certificates_.ca().certificatePath);
    ASSERT_FALSE(caText_.empty());
  }
  void TearDown() override { CDExtractionCleanup(context_); }

  // The call runs under ReturnsWithin because some tests pass paths on which a plain open or read
  // would block for good: a FIFO nobody writes to, or a pipe whose write end stays open.
  int SetCaFile(const std::string& path) {
    return ReturnsWithin("SetTrustedCAFileA",
                         [&] { return CDExtractionSetTrustedCAFileA(context_, path.c_str()); });
  }

  // Connects a secure transport made from the context's settings to a server showing the leaf.
  ResultCode ConnectToLeaf() {
    TlsTestServer::Options options;
    options.certificatePath = leaf_.certificatePath;
    options.keyPath = leaf_.keyPath;
    TlsTestServer server(options, [](ssl_st*) {});
    // A new transport is built from the context's trust on each call, so every connect shows the
    // setting as it stands at that moment.
    IOManagerSSL transport(context_->trust);
    const ResultCode result = transport.Connect(L"127.0.0.1", server.port());
    // Only a connection that was made is taken down, and before the join, so that the server isn't
    // joined with the client still connected.
    if (result == code::kOk) transport.Disconnect();
    server.Join();
    return result;
  }

  ExtractionContext* context_ = nullptr;
  // The same instance issues the leaf and holds the CA whose text is in caText_, so trusting that
  // text is what makes the leaf acceptable.
  TestCertificates certificates_;
  testing::CertificateFiles leaf_;
  std::string caText_;
};

TEST_F(CaFileTest, ChangesToTheFileAfterSettingItAreNotSeen) {
  const std::string path = certificates_.PathFor("changing-ca.pem");
  WriteText(path, caText_);
  ASSERT_EQ(SetCaFile(path), code::kOk);
  // The path now holds no certificate at all, so a connect that opened it again could not succeed.
  WriteText(path, "not a certificate any more\n");
  EXPECT_EQ(ConnectToLeaf(), code::kOk);
  std::filesystem::remove(path);
  EXPECT_EQ(ConnectToLeaf(), code::kOk);
}

TEST_F(CaFileTest, SizeIsBounded) {
  // Text around PEM blocks is allowed; the size counts all of it.
  std::string padding;
  // Whole lines of 64 bytes are added while they fit, then 0 to 63 newlines fill the gap. With 200
  // bytes of room: three lines make 192, a fourth would reach 256, so 8 newlines follow.
  while (padding.size() + 64 <= kMaxCaFileSize - caText_.size()) {
    padding += std::string(63, '#') + '\n';
  }
  padding += std::string(kMaxCaFileSize - caText_.size() - padding.size(), '\n');
  ASSERT_EQ(padding.size() + caText_.size(), kMaxCaFileSize);
  const std::string fits = certificates_.PathFor("fits.pem");
  WriteText(fits, padding + caText_);
  EXPECT_EQ(SetCaFile(fits), code::kOk);
  EXPECT_EQ(ConnectToLeaf(), code::kOk);

  const std::string tooLarge = certificates_.PathFor("too-large.pem");
  // One byte more than the file that was just accepted.
  WriteText(tooLarge, padding + "#" + caText_);
  EXPECT_EQ(SetCaFile(tooLarge), code::kInvalidArgument);
  // The previous setting stays.
  EXPECT_EQ(ConnectToLeaf(), code::kOk);
}

// POSIX lets a directory be opened for reading, so a successful open alone doesn't show that the
// path is usable as a CA file.
TEST_F(CaFileTest, DirectoryIsRefusedAtOnce) {
  EXPECT_EQ(SetCaFile(certificates_.directory()), code::kInvalidArgument);
  EXPECT_TRUE(context_->trust.caCertificates.empty());
}

#ifndef _WIN32

// A blocking open of a FIFO for reading waits until someone opens it for writing, and nobody does
// here. The call has to answer all the same.
TEST_F(CaFileTest, FifoWithoutWriterIsRefusedAtOnce) {
  const std::string path = certificates_.PathFor("ca.fifo");
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  EXPECT_EQ(SetCaFile(path), code::kInvalidArgument);
  EXPECT_TRUE(context_->trust.caCertificates.empty());
}

// A pipe as a shell's process substitution gives it: read once, to its end, while it is set;
// the connection later trusts what it held.
TEST_F(CaFileTest, PipeHoldingTheChainIsReadOnceAndTrusted) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  // Each half is written once the reader waits on the pipe, so that it reads them apart.
  std::thread writer([&] {
    const std::string text = caText_;
    const std::size_t half = text.size() / 2;
    EXPECT_TRUE(testing::WaitUntilSomeThreadReads(ends[0], 2, std::chrono::seconds(10)));
    EXPECT_EQ(::write(ends[1], text.data(), half), static_cast<ssize_t>(half));
    EXPECT_TRUE(testing::WaitUntil(
        [&] {
          int unread = -1;
          return ::ioctl(ends[0], FIONREAD, &unread) == 0 && unread == 0;
        },
        std::chrono::seconds(10)));
    EXPECT_TRUE(testing::WaitUntilSomeThreadReads(ends[0], 2, std::chrono::seconds(10)));
    EXPECT_EQ(::write(ends[1], text.data() + half, text.size() - half),
              static_cast<ssize_t>(text.size() - half));
    ::close(ends[1]);
  });
  const std::string path = "/dev/fd/" + std::to_string(ends[0]);
  EXPECT_EQ(SetCaFile(path), code::kOk);
  writer.join();
  ::close(ends[0]);
  EXPECT_EQ(ConnectToLeaf(), code::kOk);
}

TEST_F(CaFileTest, PipeThatNeverEndsIsGivenUp) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  // Nobody reads yet, so the write returns only because the text fits in the pipe's buffer. The CA
  // text is complete; what is missing is the end of the stream, and that alone leads to the
  // refusal.
  ASSERT_EQ(::write(ends[1], caText_.data(), caText_.size()), static_cast<ssize_t>(caText_.size()));
  // The write end stays open: the pipe never ends.
  const std::string path = "/dev/fd/" + std::to_string(ends[0]);
  EXPECT_EQ(SetCaFile(path), code::kInvalidArgument);
  ::close(ends[0]);
  ::close(ends[1]);
  EXPECT_TRUE(context_->trust.caCertificates.empty());
}

#endif  // _WIN32

}  // namespace
}  // namespace mirrane
