#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "base/byte_order.h"
#include "device/core/device.h"
#include "device/core/messages.h"
#include "device/core/stream.h"
#include "platform/socket.h"
#include "platform/socket_library.h"
#include "protocol/version_line.h"
#include "protocol/wire.h"

namespace mirrane::device {
namespace {

constexpr std::int32_t kAcceptSliceMicroseconds = 50000;

bool ValidGreeting(const std::uint8_t* greeting) {
  constexpr std::size_t kTextLength = sizeof(wire::kGreetingText) - 1;
  if (std::memcmp(greeting, wire::kGreetingText, kTextLength) != 0) return false;
  for (std::size_t i = kTextLength; i < wire::kGreetingLength; ++i) {
    if (greeting[i] != 0) return false;
  }
  return true;
}

bool SendStatus(Stream& stream, const StatusReply& reply) {
  const std::uint8_t bytes[wire::kStatusLength] = {reply.first, reply.accepted, reply.reason};
  return stream.WriteAll(bytes, sizeof(bytes));
}

// The device side of the handshake, up to the verdict on the announcement.
bool Respond(Stream& stream, const DeviceConfig& config, HandshakeRecord* record,
             std::string* error) {
  const int wait = config.handshakeTimeoutMilliseconds;
  auto fail = [&](const char* what) {
    *error = what;
    const std::string why = stream.lastError();
    if (!why.empty()) *error += " (" + why + ")";
    return false;
  };
  if (!stream.Open(wait, error)) return false;

  std::uint8_t greeting[wire::kGreetingLength];
  if (!stream.ReadExact(greeting, sizeof(greeting), wait)) return fail("no greeting");
  record->greeting.assign(reinterpret_cast<char*>(greeting), sizeof(greeting));
  record->greetingValid = ValidGreeting(greeting);
  if (!record->greetingValid) return fail("the greeting is not the library's");

  record->extendedLayout = OffersExtendedLayout(config.versionLine);
  if (!config.versionLine.empty() &&
      !stream.WriteAll(config.versionLine.data(), config.versionLine.size())) {
    return fail("cannot send the version line");
  }
  char line[wire::kVersionLineLength];
  if (!stream.ReadExact(line, sizeof(line), wait)) return fail("no version line");
  record->libraryVersionLine.assign(line, sizeof(line));

  std::uint8_t login[wire::kLoginHeaderLength];
  if (!stream.ReadExact(login, sizeof(login), wait)) return fail("no login");
  if (login[0] != wire::kLogin) return fail("the login has another message type");
  std::string name(base::GetBigEndian16(&login[2]), '\0');
  std::string password(base::GetBigEndian16(&login[4]), '\0');
  if (!stream.ReadExact(name.data(), name.size(), wait) ||
      !stream.ReadExact(password.data(), password.size(), wait)) {
    return fail("the login is cut short");
  }
  record->loginReceived = true;
  record->user = name;
  if (config.acceptAnyUser) {
    record->credentialsValid = true;
  } else if (config.checkCredentials) {
    record->credentialsValid = config.checkCredentials(name, password);
  } else {
    record->credentialsValid = CredentialsMatch(config.users, name, password);
  }
  std::fill(password.begin(), password.end(), '\0');
  record->loginReply =
      config.loginStatus
          ? *config.loginStatus
          : (record->credentialsValid ? kAccept : Refusal(kReasonAuthenticationFailed));
  record->loginAccepted = Accepts(record->loginReply);
  if (!SendStatus(stream, record->loginReply)) return fail("cannot send the login status");
  if (!record->loginAccepted) return fail("login refused");

  std::uint8_t announcement[wire::kAnnouncementLength];
  if (!stream.ReadExact(announcement, sizeof(announcement), wait)) {
    return fail("no drive announcement");
  }
  if (announcement[0] != wire::kAnnouncement) return fail("the announcement has another type");
  record->announcement = DecodeAnnouncement(announcement, record->extendedLayout);
  std::optional<StatusReply> judged;
  if (!config.announcementStatus && config.judgeAnnouncement) {
    judged = config.judgeAnnouncement(*record->announcement);
  }
  if (config.announcementStatus) {
    record->announcementReply = *config.announcementStatus;
  } else if (judged) {
    record->announcementReply = *judged;
  } else if (!record->announcement->readOnly && !config.allowWrite) {
    record->announcementReply = Refusal(kReasonWriteNotAllowed);
  } else {
    record->announcementReply = kAccept;
  }
  record->announcementAccepted = Accepts(record->announcementReply);
  if (!SendStatus(stream, record->announcementReply)) {
    return fail("cannot send the announcement status");
  }
  if (!record->announcementAccepted) return fail("announcement refused");
  return true;
}

// Listens on a numeric address, or on the first address of a host name that takes the listen.
platform::SocketHandle ListenOn(const std::string& address, std::uint16_t port,
                                std::uint16_t* boundPort, std::string* reason) {
  platform::IpAddress numeric;
  if (platform::ParseIpAddress(address, &numeric)) {
    return platform::Listen(address, port, boundPort, reason);
  }
  std::vector<platform::IpAddress> found;
  if (platform::Resolve(address, &found) != platform::ResolveResult::kOk) {
    *reason = "host not found";
    return platform::kInvalidSocket;
  }
  for (const platform::IpAddress& each : found) {
    const platform::SocketHandle listener =
        platform::Listen(platform::AddressText(each), port, boundPort, reason);
    if (listener != platform::kInvalidSocket) return listener;
  }
  return platform::kInvalidSocket;
}

}  // namespace

DeviceServer::DeviceServer(const DeviceConfig& config) : config_(config) {}

std::unique_ptr<DeviceServer> DeviceServer::Start(const DeviceConfig& config, std::string* error) {
  std::unique_ptr<DeviceServer> server(new DeviceServer(config));
  platform::StartSockets();
  server->socketsStarted_ = true;
  if (config.tls) {
    server->tls_ = TlsServerContext::Create(*config.tls, error);
    if (!server->tls_) return nullptr;
  }
  std::string reason;
  server->listener_ = ListenOn(config.address, config.port, &server->port_, &reason);
  if (server->listener_ == platform::kInvalidSocket) {
    const bool ipv6 = config.address.find(':') != std::string::npos && config.address[0] != '[';
    *error = "cannot listen on " + (ipv6 ? "[" + config.address + "]" : config.address) + ":" +
             std::to_string(config.port) + ": " + reason;
    return nullptr;
  }
  server->acceptor_ = std::thread(&DeviceServer::AcceptLoop, server.get());
  return server;
}

DeviceServer::~DeviceServer() {
  Stop();
  if (socketsStarted_) platform::CleanupSockets();
}

void DeviceServer::Stop() {
  stopping_.store(true);
  {
    std::lock_guard<std::mutex> hold(lock_);
    for (Stream* stream : inHandshake_) stream->Stop();
  }
  if (acceptor_.joinable()) acceptor_.join();
  for (Handshake& handshake : handshakes_) handshake.thread.join();
  handshakes_.clear();
  if (listener_ != platform::kInvalidSocket) {
    platform::CloseSocket(listener_);
    listener_ = platform::kInvalidSocket;
  }
  changed_.notify_all();
}

void DeviceServer::AcceptLoop() {
  while (!stopping_.load()) {
    JoinFinishedHandshakes();
    if (platform::WaitReadable(listener_, 0, kAcceptSliceMicroseconds) <= 0) continue;
    const platform::SocketHandle socket = platform::Accept(listener_);
    if (socket == platform::kInvalidSocket) continue;
    platform::SetNoDelay(socket);
    platform::SetDeadPeerLimit(socket, config_.deadPeerSeconds);
    std::unique_ptr<Stream> stream = MakeStream(socket, tls_);
    std::lock_guard<std::mutex> hold(lock_);
    if (stopping_.load()) break;
    inHandshake_.push_back(stream.get());
    // Counted once its handshake is registered, so that a Stop after it sees the handshake and
    // ends it (and its connection is recorded), rather than racing the registration.
    accepted_.fetch_add(1);
    auto done = std::make_shared<std::atomic<bool>>(false);
    handshakes_.push_back(
        {std::thread(&DeviceServer::RunHandshake, this, stream.release(), done), done});
  }
}

void DeviceServer::JoinFinishedHandshakes() {
  for (auto it = handshakes_.begin(); it != handshakes_.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = handshakes_.erase(it);
    } else {
      ++it;
    }
  }
}

void DeviceServer::RunHandshake(Stream* rawStream, std::shared_ptr<std::atomic<bool>> done) {
  std::unique_ptr<Stream> stream(rawStream);
  auto connection = std::make_unique<DeviceConnection>();
  const bool established = Respond(*stream, config_, &connection->handshake, &connection->error);
  {
    std::lock_guard<std::mutex> hold(lock_);
    std::erase(inHandshake_, stream.get());
  }
  if (established) {
    connection->session.reset(new DeviceSession(std::move(stream), connection->handshake,
                                                config_.replyTimeoutMilliseconds));
  }
  stream.reset();
  {
    std::lock_guard<std::mutex> hold(lock_);
    finished_.push_back(std::move(connection));
  }
  changed_.notify_all();
  done->store(true);
}

std::unique_ptr<DeviceConnection> DeviceServer::WaitForConnection(int timeoutMilliseconds) {
  std::unique_lock<std::mutex> hold(lock_);
  changed_.wait_for(hold, std::chrono::milliseconds(timeoutMilliseconds),
                    [&] { return !finished_.empty() || stopping_.load(); });
  if (finished_.empty()) return nullptr;
  std::unique_ptr<DeviceConnection> connection = std::move(finished_.front());
  finished_.pop_front();
  return connection;
}

std::unique_ptr<DeviceSession> DeviceServer::WaitForSession(int timeoutMilliseconds) {
  std::unique_ptr<DeviceConnection> connection = WaitForConnection(timeoutMilliseconds);
  if (!connection) return nullptr;
  return std::move(connection->session);
}

}  // namespace mirrane::device
