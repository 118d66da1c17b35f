// Images behind URLs, read through libnbd: nbd://, nbds://, nbd+unix:// straight from the NBD
// server; http:// and https:// through an nbdkit of their own (its curl plugin with the cache
// filter, on its standard input and output, ending with this process). Read-only; every
// connection and every read has a deadline, so that a server that stops answering fails the
// read instead of hanging it.
#include <libnbd.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/device_image.h"
#include "platform/posix/device_image_url.h"
#include "platform/posix/device_posix.h"

namespace mirrane::platform {
namespace {

using Clock = std::chrono::steady_clock;

// How long a connection (with nbdkit's start and the first HTTP request) and one read may take.
constexpr std::chrono::seconds kConnectWait{30};
constexpr std::chrono::seconds kReadWait{60};
// The largest single request: NBD servers take 32 MiB at least.
constexpr std::uint32_t kLargestRead = 32u << 20;

bool StartsWith(const std::string& text, const char* prefix) {
  return text.rfind(prefix, 0) == 0;
}

// Runs libnbd's state machine until `done` says so or the deadline passes.
template <typename Done>
bool RunUntil(nbd_handle* nbd, Clock::time_point deadline, Done done) {
  while (!done()) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    if (nbd_poll(nbd, static_cast<int>(std::min<long long>(left, 1000))) == -1) return false;
  }
  return true;
}

class NbdPositionedFile final : public PositionedFile {
 public:
  NbdPositionedFile(nbd_handle* nbd, std::uint64_t size) : nbd_(nbd), size_(size) {}
  ~NbdPositionedFile() override { nbd_close(nbd_); }

  bool ReadAt(std::uint64_t offset, void* buffer, std::uint32_t size,
              std::uint32_t* done) override {
    *done = 0;
    if (offset >= size_ || size == 0) return true;
    const std::uint32_t count =
        static_cast<std::uint32_t>(std::min<std::uint64_t>({size, size_ - offset, kLargestRead}));
    std::lock_guard<std::mutex> hold(mutex_);
    if (broken_) return Fail(kErrorIoDevice);
    const std::int64_t cookie = nbd_aio_pread(nbd_, buffer, count, offset, NBD_NULL_COMPLETION, 0);
    if (cookie == -1) return Fail(kErrorIoDevice);
    int completed = 0;
    const bool answered = RunUntil(nbd_, Clock::now() + kReadWait, [&] {
      completed = nbd_aio_command_completed(nbd_, static_cast<std::uint64_t>(cookie));
      return completed != 0;
    });
    if (!answered) {
      // A read that never came back leaves the connection unusable.
      broken_ = true;
      return Fail(kErrorSemTimeout);
    }
    if (completed < 0) return Fail(kErrorIoDevice);
    *done = count;
    return true;
  }

  bool WriteAt(std::uint64_t, const void*, std::uint32_t, std::uint32_t* done) override {
    *done = 0;
    return Fail(kErrorWriteProtect);
  }
  bool Size(std::uint64_t* size) override {
    *size = size_;
    return true;
  }
  bool Flush() override { return true; }
  bool SetSize(std::uint64_t) override { return Fail(kErrorWriteProtect); }
  bool Commit() override { return Fail(kErrorWriteProtect); }
  // Nothing here can be locked against other readers, and nothing needs to be: it is read-only.
  bool TryLock(bool) override { return true; }
  bool Unlock() override { return true; }
  std::uint32_t LastError() const override { return lastError_; }

 private:
  bool Fail(std::uint32_t error) {
    lastError_ = error;
    return false;
  }

  nbd_handle* const nbd_;
  const std::uint64_t size_;
  std::mutex mutex_;  // one request at a time: libnbd's poll loop is the caller's
  bool broken_ = false;
  std::uint32_t lastError_ = 0;
};

// Starts the connection: to the NBD server the URI names, or to an nbdkit that serves the HTTP
// URL read-only through its cache.
bool StartConnecting(nbd_handle* nbd, const std::string& url) {
  if (!IsHttpUrl(url)) return nbd_aio_connect_uri(nbd, url.c_str()) != -1;
  const std::string parameter = "url=" + url;
  std::vector<char*> argv;
  std::vector<std::string> words = {
      "nbdkit", "--single", "--exit-with-parent",   "--readonly", "--filter=cache",
      "curl",   parameter,  "protocols=http,https", "timeout=60"};
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  return nbd_aio_connect_command(nbd, argv.data()) != -1;
}

}  // namespace

bool IsHttpUrl(const std::string& path) {
  return StartsWith(path, "http://") || StartsWith(path, "https://");
}

bool IsImageUrl(const std::string& path) {
  return IsHttpUrl(path) || StartsWith(path, "nbd://") || StartsWith(path, "nbds://") ||
         StartsWith(path, "nbd+unix://") || StartsWith(path, "nbds+unix://");
}

std::unique_ptr<PositionedFile> OpenImageUrl(const std::string& url, bool writable,
                                             std::uint32_t* lastError) {
  auto fail = [&](std::uint32_t error) -> std::unique_ptr<PositionedFile> {
    if (lastError) *lastError = error;
    return nullptr;
  };
  if (writable) return fail(kErrorWriteProtect);
  nbd_handle* nbd = nbd_create();
  if (nbd == nullptr) return fail(kErrorNotEnoughMemory);
  // A URI names a server on this machine or on the network, never a command to run.
  nbd_set_uri_allow_local_file(nbd, false);
  nbd_set_uri_allow_transports(nbd, LIBNBD_ALLOW_TRANSPORT_TCP | LIBNBD_ALLOW_TRANSPORT_UNIX);
  const bool connected =
      StartConnecting(nbd, url) &&
      RunUntil(nbd, Clock::now() + kConnectWait, [&] { return nbd_aio_is_connecting(nbd) == 0; }) &&
      nbd_aio_is_ready(nbd) == 1;
  if (!connected) {
    const int error = nbd_get_errno();
    nbd_close(nbd);
    return fail(error == ENOENT || error == ECONNREFUSED ? kErrorFileNotFound : kErrorNotReady);
  }
  const std::int64_t size = nbd_get_size(nbd);
  if (size < 0) {
    nbd_close(nbd);
    return fail(kErrorNotReady);
  }
  return std::make_unique<NbdPositionedFile>(nbd, static_cast<std::uint64_t>(size));
}

}  // namespace mirrane::platform
