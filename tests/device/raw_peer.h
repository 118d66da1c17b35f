// A peer of the device that speaks the protocol byte by byte over a real socket, from any
// loopback address: an attacker that never logs in, guesses passwords or forges names, or a
// library that misbehaves after its handshake. Shared by the attack tests and their benchmark.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "protocol/version_line.h"
#include "protocol/wire.h"

namespace mirrane::device_test {

class RawPeer {
 public:
  // Connects from `source` (127.0.0.1, 127.0.0.2, ...) to 127.0.0.1:`port`; null when the
  // connection cannot be made within `timeoutMs`.
  static std::unique_ptr<RawPeer> Connect(int port, const std::string& source,
                                          int timeoutMs = 10000) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof(from)) != 0 ||
        (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0 && errno != EINPROGRESS)) {
      close(fd);
      return nullptr;
    }
    pollfd wait{fd, POLLOUT, 0};
    int error = 0;
    socklen_t length = sizeof(error);
    if (poll(&wait, 1, timeoutMs) != 1 ||
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
      close(fd);
      return nullptr;
    }
    return std::unique_ptr<RawPeer>(new RawPeer(fd));
  }
  ~RawPeer() {
    Stop();
    if (server_.joinable()) server_.join();
    close(fd_);
  }
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  bool Send(const void* data, size_t length) {
    const auto* at = static_cast<const uint8_t*>(data);
    while (length > 0) {
      const ssize_t sent = send(fd_, at, length, MSG_NOSIGNAL);
      if (sent < 0 && (errno == EAGAIN || errno == EINTR)) {
        pollfd wait{fd_, POLLOUT, 0};
        if (poll(&wait, 1, 10000) != 1) return false;
        continue;
      }
      if (sent <= 0) return false;
      at += sent;
      length -= static_cast<size_t>(sent);
    }
    return true;
  }
  bool Send(const std::string& bytes) { return Send(bytes.data(), bytes.size()); }

  // Exactly `length` bytes within `timeoutMs`; false on a close, a failure or a time-out.
  bool Receive(void* buffer, size_t length, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    auto* at = static_cast<uint8_t*>(buffer);
    while (length > 0) {
      pollfd wait{fd_, POLLIN, 0};
      if (poll(&wait, 1, MillisecondsUntil(deadline)) != 1) return false;
      const ssize_t got = recv(fd_, at, length, 0);
      if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (got <= 0) return false;
      at += got;
      length -= static_cast<size_t>(got);
    }
    return true;
  }

  // Whether the device ends the connection within `timeoutMs` (whatever it sends before).
  bool ClosedWithin(int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      pollfd wait{fd_, POLLIN, 0};
      if (poll(&wait, 1, MillisecondsUntil(deadline)) != 1) return false;
      uint8_t scratch[4096];
      const ssize_t got = recv(fd_, scratch, sizeof(scratch), 0);
      if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) return true;
    }
  }
  // Whether the device has ended the connection already (nothing waits).
  bool Closed() { return ClosedWithin(1); }

  // The greeting and the device's version line (in `line` when given).
  bool Greet(std::string* line = nullptr) {
    const auto greeting = wire::Greeting();
    char version[wire::kVersionLineLength];
    if (!Send(greeting.data(), greeting.size()) || !Receive(version, sizeof(version), 10000))
      return false;
    if (line != nullptr) line->assign(version, sizeof(version));
    return true;
  }
  // The version reply and a login; the device's reason (0: accepted), or -1 without a verdict
  // within `timeoutMs`.
  int Login(const std::string& name, const std::string& password, int timeoutMs = 20000,
            const std::string& versionReply = "ZOLAN MSP 01.02\n") {
    std::string message = versionReply;
    const auto header = wire::Encode(wire::LoginHeader{static_cast<uint16_t>(name.size()),
                                                       static_cast<uint16_t>(password.size())});
    message.append(reinterpret_cast<const char*>(header.data()), header.size());
    message += name;
    message += password;
    return Send(message) ? Verdict(timeoutMs) : -1;
  }
  // A drive announcement in the extended layout; with `verdict`, the device's reason (0:
  // accepted) or -1, otherwise 0 once sent.
  int Announce(uint8_t virtualDrive, bool readOnly, uint8_t kind, uint16_t blockSize,
               uint32_t lastBlock, bool verdict) {
    const auto message = wire::Encode(wire::Announcement{wire::Layout::kExtended, virtualDrive,
                                                         readOnly, kind, blockSize, lastBlock});
    {
      std::lock_guard<std::mutex> hold(sendLock_);
      if (!Send(message.data(), message.size())) return -1;
    }
    return verdict ? Verdict(10000) : 0;
  }

  // The byte that every byte of a block holds, by the block's address.
  using Fill = uint8_t (*)(uint32_t block);

  // Serves the device's reads and writes from blocks of `fill` (zero-filled without it) on a
  // thread of its own until the device ends the connection; `answer` false receives the
  // requests and answers none.
  void Serve(uint16_t blockSize, bool answer, Fill fill = nullptr) {
    Serve(blockSize, answer ? -1 : 0, fill);
  }
  // The same, answering the first `answers` requests (and pings until then) and then none; -1
  // answers all.
  void Serve(uint16_t blockSize, int answers, Fill fill) {
    server_ = std::thread([this, blockSize, answers, fill] {
      uint8_t type = 0;
      const auto answering = [&] { return answers < 0 || requests_.load() <= answers; };
      while (NextType(&type)) {
        // The whole message, its type byte first.
        uint8_t message[wire::kWriteRequestHeaderLength] = {type};
        const bool answer = answering();
        if (type == wire::kReadRequest) {
          if (!Receive(message + 1, wire::kReadRequestLength - 1, 10000)) break;
          ++requests_;
          if (!answering()) continue;
          wire::ReadRequest request;
          if (wire::Decode(message, &request) != wire::Decoded::kOk) break;
          const uint16_t count = request.count;
          const uint32_t first = request.firstBlock;
          std::vector<uint8_t> reply(wire::kReadReplyHeaderLength + size_t{count} * blockSize);
          wire::EncodeTo(wire::ReadReplyHeader{wire::kReadOk, count, blockSize},
                         std::span<uint8_t, wire::kReadReplyHeaderLength>(
                             reply.data(), wire::kReadReplyHeaderLength));
          for (uint32_t block = 0; fill != nullptr && block < count; ++block) {
            std::memset(&reply[wire::kReadReplyHeaderLength + size_t{block} * blockSize],
                        fill(first + block), blockSize);
          }
          std::lock_guard<std::mutex> hold(sendLock_);
          if (!Send(reply.data(), reply.size())) break;
        } else if (type == wire::kWriteRequest) {
          if (!Receive(message + 1, wire::kWriteRequestHeaderLength - 1, 10000)) break;
          wire::WriteRequestHeader request;
          if (wire::Decode(message, &request) != wire::Decoded::kOk) break;
          const size_t length = static_cast<size_t>(wire::DataLength(request));
          std::vector<uint8_t> data(length);
          if (!Receive(data.data(), length, 10000)) break;
          ++requests_;
          if (!answering()) continue;
          const auto reply = wire::Encode(wire::WriteReply{wire::kWritten});
          std::lock_guard<std::mutex> hold(sendLock_);
          if (!Send(reply.data(), reply.size())) break;
        } else if (type == wire::kPing) {
          const auto pong = wire::Encode(wire::Pong{});
          std::lock_guard<std::mutex> hold(sendLock_);
          if (answer && !Send(pong.data(), pong.size())) break;
        } else if (type == wire::kQuit) {
          wire::Quit quit;
          if (!Receive(message + 1, wire::kQuitLength - 1, 1000) ||
              wire::Decode(std::span(message, wire::kQuitLength), &quit) != wire::Decoded::kOk) {
            quit.reason = 0;
          }
          quitReason_ = quit.reason;
        } else {
          break;
        }
      }
      ended_ = true;
    });
  }
  void Stop() { stop_ = true; }
  // Requests received by Serve, and whether the device ended the connection.
  int requests() const { return requests_.load(); }
  bool ended() const { return ended_.load(); }
  int quitReason() const { return quitReason_.load(); }

 private:
  explicit RawPeer(int fd) : fd_(fd) {}

  static int MillisecondsUntil(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
  }

  // The type byte of the device's next message; false once the connection ended or on Stop.
  bool NextType(uint8_t* type) {
    for (;;) {
      if (stop_.load()) return false;
      pollfd wait{fd_, POLLIN, 0};
      if (poll(&wait, 1, 100) != 1) continue;
      const ssize_t got = recv(fd_, type, 1, 0);
      if (got == 1) return true;
      if (got == 0 || (errno != EAGAIN && errno != EINTR)) return false;
    }
  }
  int Verdict(int timeoutMs) {
    uint8_t bytes[wire::kStatusLength];
    wire::Status status;
    if (!Receive(bytes, sizeof(bytes), timeoutMs) ||
        wire::Decode(bytes, &status) != wire::Decoded::kOk) {
      return -1;
    }
    return status.reason != wire::kReasonNone ? status.reason : (status.accepted != 0 ? 0 : 255);
  }

  int fd_;
  std::mutex sendLock_;
  std::thread server_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> ended_{false};
  std::atomic<int> requests_{0};
  std::atomic<int> quitReason_{-1};
};

// CPU seconds (user and system) that process `pid` has used, from /proc; -1 when it is gone.
inline double CpuSeconds(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return -1;
  // Fields after the command name, which ends at the last ')': state is field 3, utime 14.
  const size_t end = text.rfind(')');
  if (end == std::string::npos) return -1;
  unsigned long long user = 0, system = 0;
  char state = 0;
  if (std::sscanf(text.c_str() + end + 1, " %c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu",
                  &state, &user, &system) != 3) {
    return -1;
  }
  return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The resident memory of process `pid` in KiB, from /proc; -1 when it is gone.
inline long ResidentKiB(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// The threads of process `pid`, from /proc; -1 when it is gone.
inline int ThreadsOf(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  }
  return -1;
}

}  // namespace mirrane::device_test
