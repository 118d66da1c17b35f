// Images behind connections, read and written through libnbd: nbd://, nbds://, nbd+unix:// straight
// from the NBD server; http:// and https:// through an nbdkit of their own (its curl plugin with
// the cache filter, on a socket pair); image formats through a qemu-nbd of their own (socket
// activation on a socket in a private folder). Every connection and every request has a
// deadline, so that a server that stops answering fails the request instead of hanging it; a
// source that drops is connected again, with growing pauses, while its requests wait (bounded).
#include <fcntl.h>
#include <libnbd.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/secret.h"
#include "platform/block_device_image.h"
#include "platform/posix/block_device_child_process.h"
#include "platform/posix/block_device_image_url.h"
#include "platform/posix/block_device_posix.h"

namespace mirrane::platform {
namespace {

using Clock = std::chrono::steady_clock;

// How long a connection (with a helper's start and the first HTTP request) and one request may
// take.
constexpr std::chrono::seconds kConnectWait{30};
constexpr std::chrono::seconds kRequestWait{60};
// The pauses between attempts to connect again.
constexpr std::chrono::milliseconds kFirstPause{500};
constexpr std::chrono::milliseconds kLongestPause{10000};
// The largest single request: NBD servers take 32 MiB at least.
constexpr std::uint32_t kLargestRequest = 32u << 20;

bool StartsWith(const std::string& text, const char* prefix) {
  return text.rfind(prefix, 0) == 0;
}

bool Contains(const std::string& text, const char* part) {
  return text.find(part) != std::string::npos;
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

struct HandleClose {
  void operator()(nbd_handle* nbd) const { nbd_close(nbd); }
};
using Handle = std::unique_ptr<nbd_handle, HandleClose>;

// Where an image's connections come from. Connect makes a new, ready one (the previous one
// closed), or null with what went wrong in `facts` and `lastError`.
class Source {
 public:
  virtual ~Source() = default;
  virtual Handle Connect(bool writable, ImageFacts* facts, std::uint32_t* lastError) = 0;
  // Drops what the last connection needed (a helper) before the handle is closed for good.
  virtual void Release() {}
};

Handle NewHandle() {
  Handle nbd(nbd_create());
  if (!nbd) return nullptr;
  // A URI names a server on this machine or on the network, never a command to run.
  nbd_set_uri_allow_local_file(nbd.get(), false);
  nbd_set_uri_allow_transports(nbd.get(), LIBNBD_ALLOW_TRANSPORT_TCP | LIBNBD_ALLOW_TRANSPORT_UNIX);
  return nbd;
}

// Waits for the handshake of a connection that has been started.
bool FinishConnecting(nbd_handle* nbd) {
  return RunUntil(nbd, Clock::now() + kConnectWait,
                  [nbd] { return nbd_aio_is_connecting(nbd) == 0; }) &&
         nbd_aio_is_ready(nbd) == 1;
}

// What a failed NBD connection says about its cause.
void Explain(const std::string& error, int number, ImageFacts* facts, std::uint32_t* lastError) {
  if (Contains(error, "no export") || Contains(error, "unknown export") ||
      Contains(error, "export not found")) {
    facts->problem = ImageProblem::kExportMissing;
    *lastError = kErrorFileNotFound;
  } else {
    facts->problem = ImageProblem::kNoAnswer;
    *lastError = number == ENOENT || number == ECONNREFUSED ? kErrorFileNotFound : kErrorNotReady;
  }
  if (facts->detail.empty()) facts->detail = error;
}

// An NBD server named by its URI.
class NbdServer final : public Source {
 public:
  explicit NbdServer(std::string uri) : uri_(std::move(uri)) {}
  Handle Connect(bool writable, ImageFacts* facts, std::uint32_t* lastError) override {
    Handle nbd = NewHandle();
    if (!nbd) {
      *lastError = kErrorNotEnoughMemory;
      return nullptr;
    }
    if (nbd_aio_connect_uri(nbd.get(), uri_.c_str()) == -1 || !FinishConnecting(nbd.get())) {
      const char* error = nbd_get_error();
      Explain(error != nullptr ? error : "no answer within the connection's deadline",
              nbd_get_errno(), facts, lastError);
      return nullptr;
    }
    if (writable && nbd_is_read_only(nbd.get()) == 1) {
      facts->detail = "the NBD export is read-only";
      *lastError = kErrorWriteProtect;
      return nullptr;
    }
    return nbd;
  }

 private:
  std::string uri_;
};

// Decodes %XX in a URL's user name or password.
std::string Unescape(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() &&
        std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::strtol(text.substr(i + 1, 2).c_str(), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// A web server's image, read through nbdkit's curl plugin. The URL's credentials never reach
// nbdkit's command line: the user name goes as its own parameter, the password through a pipe.
class WebServer final : public Source {
 public:
  explicit WebServer(const std::string& url) {
    const UrlParts parts = SplitUrlCredentials(url);
    url_ = parts.url;
    user_ = Unescape(parts.user);
    password_ = Unescape(parts.password);
    hasPassword_ = parts.hasPassword;
  }
  ~WebServer() override { base::Wipe(password_); }

  Handle Connect(bool, ImageFacts* facts, std::uint32_t* lastError) override {
    child_.Stop(0);
    const std::string nbdkit = FindProgram("nbdkit");
    if (nbdkit.empty()) {
      facts->problem = ImageProblem::kHelperMissing;
      facts->helper = "nbdkit";
      *lastError = kErrorFileNotFound;
      return nullptr;
    }
    Handle nbd = NewHandle();
    int pair[2];
    if (!nbd || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
      *lastError = kErrorNotEnoughMemory;
      return nullptr;
    }
    std::vector<std::string> argv = {
        nbdkit, "--single",    "--readonly",           "--filter=cache",
        "curl", "url=" + url_, "protocols=http,https", "timeout=60"};
    std::vector<int> passed;
    int secret[2] = {-1, -1};
    if (!user_.empty()) argv.push_back("user=" + user_);
    if (hasPassword_) {
      if (::pipe2(secret, O_CLOEXEC) != 0) {
        ::close(pair[0]);
        ::close(pair[1]);
        *lastError = kErrorNotEnoughMemory;
        return nullptr;
      }
      argv.push_back("password=-3");
      passed.push_back(secret[0]);
    }
    const bool started = child_.Start(argv, pair[1], passed, false);
    ::close(pair[1]);
    if (secret[0] >= 0) ::close(secret[0]);
    if (secret[1] >= 0) {
      // A password is far shorter than a pipe's buffer: the write never waits.
      if (started) {
        const std::string line = password_ + "\n";
        [[maybe_unused]] const ssize_t written = ::write(secret[1], line.data(), line.size());
      }
      ::close(secret[1]);
    }
    if (!started) {
      ::close(pair[0]);
      facts->problem = ImageProblem::kHelperMissing;
      facts->helper = "nbdkit";
      *lastError = kErrorFileNotFound;
      return nullptr;
    }
    if (nbd_aio_connect_socket(nbd.get(), pair[0]) == -1 || !FinishConnecting(nbd.get())) {
      nbd.reset();
      child_.Stop(2000);
      ExplainWeb(child_.Diagnostic(), facts, lastError);
      return nullptr;
    }
    return nbd;
  }
  void Release() override { child_.Stop(2000); }

 private:
  static void ExplainWeb(const std::string& said, ImageFacts* facts, std::uint32_t* lastError) {
    facts->detail = said;
    *lastError = kErrorNotReady;
    if (Contains(said, "range")) {
      facts->problem = ImageProblem::kNoRangeRequests;
    } else if (Contains(said, "error: 404") || Contains(said, "error: 410")) {
      facts->problem = ImageProblem::kNotFound;
      *lastError = kErrorFileNotFound;
    } else if (Contains(said, "returned error")) {
      facts->problem = ImageProblem::kCannotOpen;
    } else {
      facts->problem = ImageProblem::kNoAnswer;
    }
  }

  std::string url_;
  std::string user_;
  std::string password_;
  bool hasPassword_ = false;
  ChildProcess child_;
};

// A private folder with the socket that a socket-activated qemu-nbd listens on; gone when this
// is.
class ActivationSocket {
 public:
  ~ActivationSocket() { Remove(); }
  bool Make() {
    const char* tmp = std::getenv("TMPDIR");
    std::string folder =
        std::string(tmp != nullptr && *tmp == '/' ? tmp : "/tmp") + "/mirrane-qemu.XXXXXX";
    if (::mkdtemp(folder.data()) == nullptr) return false;
    folder_ = folder;
    path_ = folder_ + "/nbd.sock";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path_.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    return fd_ >= 0 &&
           ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
           ::listen(fd_, 4) == 0;
  }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  // Gives the listening socket to the helper alone: should it end before it accepts, the
  // connection waiting for it is refused at once.
  void CloseListener() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  void Remove() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!path_.empty()) ::unlink(path_.c_str());
    if (!folder_.empty()) ::rmdir(folder_.c_str());
    path_.clear();
    folder_.clear();
  }

 private:
  int fd_ = -1;
  std::string folder_;
  std::string path_;
};

// An image file of a format that QEMU reads, served by a qemu-nbd of its own: the guest's view
// through QEMU's block layer, its backing files opened as QEMU opens them.
class QemuImage final : public Source {
 public:
  QemuImage(std::string path, ImageFormat format) : path_(std::move(path)), format_(format) {}

  Handle Connect(bool writable, ImageFacts* facts, std::uint32_t* lastError) override {
    child_.Stop(2000);
    const std::string qemuNbd = FindProgram("qemu-nbd");
    if (qemuNbd.empty()) {
      facts->problem = ImageProblem::kHelperMissing;
      facts->helper = "qemu-nbd";
      *lastError = kErrorFileNotFound;
      return nullptr;
    }
    ActivationSocket socket;
    Handle nbd = NewHandle();
    if (!nbd || !socket.Make()) {
      *lastError = kErrorNotEnoughMemory;
      return nullptr;
    }
    // The format is always named, so that QEMU never guesses it; the path is absolute, so that
    // no part of it reads as a protocol.
    std::vector<std::string> argv = {qemuNbd, std::string("--format=") + ImageFormatName(format_),
                                     "--cache=writeback", "--discard=unmap"};
    if (!writable) argv.push_back("--read-only");
    argv.push_back(path_);
    if (!child_.Start(argv, -1, {socket.fd()}, true)) {
      facts->problem = ImageProblem::kHelperMissing;
      facts->helper = "qemu-nbd";
      *lastError = kErrorFileNotFound;
      return nullptr;
    }
    socket.CloseListener();
    const bool connected =
        nbd_aio_connect_unix(nbd.get(), socket.path().c_str()) != -1 && FinishConnecting(nbd.get());
    socket.Remove();  // connected or not, nobody else may connect
    if (!connected) {
      nbd.reset();
      child_.Stop(2000);
      facts->problem = ImageProblem::kCannotOpen;
      facts->detail = child_.Diagnostic();
      if (facts->detail.empty()) facts->detail = "qemu-nbd did not answer";
      const bool denied = Contains(facts->detail, "ermission denied") ||
                          Contains(facts->detail, "Read-only") ||
                          Contains(facts->detail, "read-only");
      *lastError = writable && denied                        ? kErrorWriteProtect
                   : Contains(facts->detail, "No such file") ? kErrorFileNotFound
                                                             : kErrorInvalidParameter;
      return nullptr;
    }
    return nbd;
  }
  void Release() override { child_.Stop(5000); }

 private:
  std::string path_;
  ImageFormat format_;
  ChildProcess child_;
};

class NbdPositionedFile final : public PositionedFile {
 public:
  NbdPositionedFile(std::unique_ptr<Source> source, Handle nbd, std::uint64_t size, bool writable)
      : source_(std::move(source)), nbd_(std::move(nbd)), size_(size), writable_(writable) {}
  ~NbdPositionedFile() override {
    if (nbd_) nbd_shutdown(nbd_.get(), 0);
    nbd_.reset();
    source_->Release();
  }

  bool ReadAt(std::uint64_t offset, void* buffer, std::uint32_t size,
              std::uint32_t* done) override {
    *done = 0;
    if (offset >= size_ || size == 0) return true;
    const auto count = static_cast<std::uint32_t>(
        std::min<std::uint64_t>({size, size_ - offset, kLargestRequest}));
    if (!Transfer([&](nbd_handle* nbd) {
          return nbd_aio_pread(nbd, buffer, count, offset, NBD_NULL_COMPLETION, 0);
        })) {
      return false;
    }
    *done = count;
    return true;
  }

  bool WriteAt(std::uint64_t offset, const void* buffer, std::uint32_t size,
               std::uint32_t* done) override {
    *done = 0;
    if (!writable_) return Fail(kErrorWriteProtect);
    if (size == 0) return true;
    if (offset >= size_) return Fail(kErrorHandleEof);
    const auto count = static_cast<std::uint32_t>(
        std::min<std::uint64_t>({size, size_ - offset, kLargestRequest}));
    // Writing the same bytes again after a drop is harmless: a write is repeated whole.
    if (!Transfer([&](nbd_handle* nbd) {
          return nbd_aio_pwrite(nbd, buffer, count, offset, NBD_NULL_COMPLETION, 0);
        })) {
      return false;
    }
    *done = count;
    return true;
  }

  bool Size(std::uint64_t* size) override {
    *size = size_;
    return true;
  }
  bool Flush() override {
    if (!writable_) return true;
    return Transfer([](nbd_handle* nbd) {
      if (nbd_can_flush(nbd) != 1) return std::int64_t{-2};
      return nbd_aio_flush(nbd, NBD_NULL_COMPLETION, 0);
    });
  }
  bool SetSize(std::uint64_t) override { return Fail(kErrorWriteProtect); }
  bool Commit() override { return Flush(); }
  // The server (or qemu-nbd's own image lock) keeps out other writers; nothing to lock here.
  bool TryLock(bool) override { return true; }
  bool Unlock() override { return true; }
  std::uint32_t LastError() const override { return lastError_; }

  SourceHealth Health() const override {
    SourceHealth health;
    health.reconnects = true;
    health.lost = lost_.load();
    health.gone = gone_.load();
    health.losses = losses_.load();
    health.returns = returns_.load();
    health.failedTransfers = failed_.load();
    return health;
  }

 private:
  bool Fail(std::uint32_t error) {
    lastError_ = error;
    SetBlockDeviceLastError(error);
    return false;
  }

  // One request, started by `start` on the connection (-2: nothing to do), waited for; a
  // connection that drops or stops answering is connected again and the request repeated, for
  // as long as the source's wait allows.
  template <typename Start>
  bool Transfer(Start start) {
    std::lock_guard<std::mutex> hold(mutex_);  // libnbd's poll loop is the caller's
    for (;;) {
      if (!nbd_ && !Reconnect()) {
        ++failed_;
        return Fail(kErrorNotReady);
      }
      const std::int64_t cookie = start(nbd_.get());
      if (cookie == -2) return true;
      if (cookie != -1) {
        int completed = 0;
        const bool answered = RunUntil(nbd_.get(), Clock::now() + kRequestWait, [&] {
          completed = nbd_aio_command_completed(nbd_.get(), static_cast<std::uint64_t>(cookie));
          return completed != 0;
        });
        if (answered && completed > 0) return true;
        // The server's own failure of a request on a sound connection is the request's.
        if (answered && nbd_aio_is_ready(nbd_.get()) == 1) return Fail(kErrorIoDevice);
      } else if (nbd_aio_is_ready(nbd_.get()) == 1 || nbd_aio_is_processing(nbd_.get()) == 1) {
        return Fail(kErrorIoDevice);
      }
      // The connection is dead or does not answer: it is dropped and made again.
      nbd_.reset();
      lostAt_ = Clock::now();
      lost_ = true;
      ++losses_;
      gone_ = false;
    }
  }

  // Connects again, with growing pauses, until the source's wait from the loss has passed. A
  // source that has not come back is tried once per request, without waiting.
  bool Reconnect() {
    const Clock::time_point deadline = gone_.load() ? Clock::now() : lostAt_ + ImageSourceWait();
    std::chrono::milliseconds pause = kFirstPause;
    for (;;) {
      ImageFacts facts;
      std::uint32_t error = 0;
      Handle nbd = source_->Connect(writable_, &facts, &error);
      if (nbd) {
        const std::int64_t size = nbd_get_size(nbd.get());
        if (size < 0 || static_cast<std::uint64_t>(size) != size_) {
          // Another image, or none, under the same name: never served in place of this one.
          gone_ = true;
          lost_ = false;
          return false;
        }
        nbd_ = std::move(nbd);
        lost_ = false;
        gone_ = false;
        ++returns_;
        return true;
      }
      const auto left = deadline - Clock::now();
      if (left <= std::chrono::milliseconds(0)) break;
      std::this_thread::sleep_for(
          std::min(pause, std::chrono::duration_cast<std::chrono::milliseconds>(left)));
      pause = std::min(pause * 2, kLongestPause);
    }
    lost_ = false;
    gone_ = true;
    return false;
  }

  std::unique_ptr<Source> source_;
  Handle nbd_;  // null while the source is away
  const std::uint64_t size_;
  const bool writable_;
  std::mutex mutex_;
  Clock::time_point lostAt_{};
  std::atomic<bool> lost_{false};
  std::atomic<bool> gone_{false};
  std::atomic<std::uint32_t> losses_{0};
  std::atomic<std::uint32_t> returns_{0};
  std::atomic<std::uint64_t> failed_{0};
  std::uint32_t lastError_ = 0;
};

std::unique_ptr<PositionedFile> OpenSource(std::unique_ptr<Source> source, bool writable,
                                           ImageFacts* facts, std::uint32_t* lastError) {
  std::uint32_t error = 0;
  Handle nbd = source->Connect(writable, facts, &error);
  if (!nbd) {
    source->Release();
    if (lastError) *lastError = error;
    return nullptr;
  }
  const std::int64_t size = nbd_get_size(nbd.get());
  if (size < 0) {
    nbd.reset();
    source->Release();
    facts->problem = ImageProblem::kCannotOpen;
    facts->detail = "the server gives no size for the image";
    if (lastError) *lastError = kErrorNotReady;
    return nullptr;
  }
  return std::make_unique<NbdPositionedFile>(std::move(source), std::move(nbd),
                                             static_cast<std::uint64_t>(size), writable);
}

}  // namespace

bool IsHttpUrl(const std::string& path) {
  return StartsWith(path, "http://") || StartsWith(path, "https://");
}

bool IsImageUrl(const std::string& path) {
  return IsHttpUrl(path) || StartsWith(path, "nbd://") || StartsWith(path, "nbds://") ||
         StartsWith(path, "nbd+unix://") || StartsWith(path, "nbds+unix://");
}

UrlParts SplitUrlCredentials(const std::string& url) {
  UrlParts parts;
  parts.url = url;
  const std::size_t scheme = url.find("://");
  if (scheme == std::string::npos) return parts;
  const std::size_t hostStart = scheme + 3;
  const std::size_t hostEnd = url.find_first_of("/?#", hostStart);
  const std::string authority =
      url.substr(hostStart, hostEnd == std::string::npos ? std::string::npos : hostEnd - hostStart);
  const std::size_t at = authority.rfind('@');
  if (at == std::string::npos) return parts;
  const std::string userInfo = authority.substr(0, at);
  const std::size_t colon = userInfo.find(':');
  parts.user = userInfo.substr(0, colon);
  if (colon != std::string::npos) {
    parts.password = userInfo.substr(colon + 1);
    parts.hasPassword = true;
  }
  parts.url = url.substr(0, hostStart) + authority.substr(at + 1) +
              (hostEnd == std::string::npos ? std::string() : url.substr(hostEnd));
  return parts;
}

std::unique_ptr<PositionedFile> OpenImageUrl(const std::string& url, bool writable,
                                             ImageFacts* facts, std::uint32_t* lastError) {
  ImageFacts ignored;
  if (facts == nullptr) facts = &ignored;
  facts->format = ImageFormat::kRaw;
  if (IsHttpUrl(url)) {
    if (writable) {
      facts->detail = "an image on a web server is read-only";
      if (lastError) *lastError = kErrorWriteProtect;
      return nullptr;
    }
    return OpenSource(std::make_unique<WebServer>(url), false, facts, lastError);
  }
  return OpenSource(std::make_unique<NbdServer>(url), writable, facts, lastError);
}

std::unique_ptr<PositionedFile> OpenQemuImage(const std::string& path, ImageFormat format,
                                              bool writable, ImageFacts* facts,
                                              std::uint32_t* lastError) {
  ImageFacts ignored;
  if (facts == nullptr) facts = &ignored;
  facts->format = format;
  if (path.empty() || path[0] != '/') {
    if (lastError) *lastError = kErrorInvalidParameter;
    return nullptr;
  }
  return OpenSource(std::make_unique<QemuImage>(path, format), writable, facts, lastError);
}

}  // namespace mirrane::platform
