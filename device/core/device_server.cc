#ifdef _WIN32
#include <winsock2.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "device/core/device.h"
#include "device/core/messages.h"
#include "device/core/stream.h"
#include "platform/socket.h"
#include "platform/socket_library.h"
#include "protocol/version_line.h"
#include "protocol/wire.h"

namespace mirrane::device {
namespace {

using Clock = std::chrono::steady_clock;

// Waits after a failed accept (no descriptors, no memory): from the first, doubled up to the
// longest, so that a failure that lasts is not spun on.
constexpr int kFirstAcceptBackoffMilliseconds = 10;
constexpr int kLongestAcceptBackoffMilliseconds = 1000;
// How far a handshake got, for choosing one to close when the device is full.
constexpr int kAccepted = 0;
constexpr int kGreeted = 1;
constexpr int kVersionsExchanged = 2;
constexpr int kLoginCame = 3;  // never closed to make room: the login throttle bounds it
// How long an address whose handshake was closed to make room makes no room itself.
constexpr auto kEvictedMemory = std::chrono::seconds(10);
// Addresses whose handshake rate (or last eviction) is remembered, at most.
constexpr std::size_t kRememberedRates = 4096;

std::string SystemReason() {
#ifdef _WIN32
  return "system error " + std::to_string(WSAGetLastError());
#else
  return std::strerror(errno);
#endif
}

// "address:port", or "[address]:port" for IPv6.
std::string PeerText(const std::string& address, std::uint16_t port) {
  const bool ipv6 = address.find(':') != std::string::npos;
  return (ipv6 ? "[" + address + "]" : address) + ":" + std::to_string(port);
}

bool SendStatus(Stream& stream, const StatusReply& reply) {
  const auto bytes = wire::Encode(wire::Status{reply.first, reply.accepted, reply.reason});
  return stream.WriteAll(bytes.data(), bytes.size());
}

// Milliseconds left until `deadline`, at least 1 so that a wait still looks once.
int Remaining(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::max<long long>(1, left.count()));
}

// The network that an address belongs to, for sharing the handshakes out fairly: its /24 for
// IPv4 (also when mapped into IPv6), its /64 for IPv6.
std::string NetworkOf(const platform::IpAddress& address) {
  const std::uint8_t* bytes = address.bytes.data();
  static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  const bool mapped = address.family != platform::AddressFamily::kIpv4 &&
                      std::memcmp(bytes, kMapped, sizeof(kMapped)) == 0;
  char text[64];
  if (address.family == platform::AddressFamily::kIpv4 || mapped) {
    const std::uint8_t* v4 = mapped ? bytes + 12 : bytes;
    std::snprintf(text, sizeof(text), "%u.%u.%u.0/24", v4[0], v4[1], v4[2]);
  } else {
    std::snprintf(text, sizeof(text), "%02x%02x:%02x%02x:%02x%02x:%02x%02x::/64", bytes[0],
                  bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7]);
  }
  return text;
}

// Waits until the given time or until the handshake's stream is stopped, whichever comes first.
using PauseUnlessStopped = std::function<void(Clock::time_point until)>;

// Whether the login names a user with that password; slowed and bounded by `throttle` when
// there is one; `pause` waits out its delay. `reason` is the reason code of a refusal: a wrong
// login, a locked-out address, or a login not checked at all.
bool CheckLogin(Stream& stream, const DeviceConfig& config, LoginThrottle* throttle,
                const PauseUnlessStopped& pause, const std::string& address,
                Clock::time_point deadline, const std::string& name, const std::string& password,
                std::uint8_t* reason, std::string* refusal) {
  auto check = [&] {
    if (config.acceptAnyUser) return true;
    if (config.checkCredentials) return config.checkCredentials(name, password);
    return CredentialsMatch(config.users, name, password);
  };
  if (throttle == nullptr) return check();
  const LoginThrottle::Verdict verdict = throttle->Attempt(address, name);
  if (verdict.lockedOut) {
    // Nothing is checked, so there is nothing to slow: the refusal comes at once, and says why.
    *reason = kReasonNoPermission;
    *refusal = "this address is locked out after too many failed logins; not checked";
    return false;
  }
  if (verdict.refused) {
    *reason = kReasonNotAvailable;
    *refusal = "not checked: no turn among the logins under way (of this user name or of all)";
    return false;
  }
  // A delay that outlasts the handshake ends it at its deadline.
  pause(std::min(deadline, Clock::now() + verdict.delay));
  if (stream.stopped() || Clock::now() >= deadline ||
      !throttle->AcquireCheck(deadline, [&] { return stream.stopped(); })) {
    *reason = kReasonNotAvailable;
    *refusal = "not checked in time (too many logins at once)";
    return false;
  }
  const bool valid = check();
  throttle->ReleaseCheck();
  if (valid) throttle->Succeeded(address, name);
  return valid;
}

// The device side of the handshake, up to the verdict on the announcement, all of it by one
// deadline.
bool Respond(Stream& stream, const DeviceConfig& config, LoginThrottle* throttle,
             const PauseUnlessStopped& pause, const std::string& address,
             std::atomic<int>* progress, HandshakeRecord* record, std::string* error) {
  const Clock::time_point deadline =
      Clock::now() + std::chrono::milliseconds(config.handshakeTimeoutMilliseconds);
  auto fail = [&](const char* what) {
    *error = what;
    const std::string why = stream.lastError();
    if (!why.empty()) *error += " (" + why + ")";
    return false;
  };
  auto read = [&](void* buffer, std::size_t length) {
    return stream.ReadExact(buffer, length, Remaining(deadline));
  };
  if (!stream.Open(Remaining(deadline), error)) return false;

  std::uint8_t greeting[wire::kGreetingLength];
  if (!read(greeting, sizeof(greeting))) return fail("no greeting");
  record->greeting.assign(reinterpret_cast<char*>(greeting), sizeof(greeting));
  record->greetingValid = wire::IsGreeting(greeting);
  if (!record->greetingValid) return fail("the greeting is not the library's");
  progress->store(kGreeted);

  record->extendedLayout = OffersExtendedLayout(config.versionLine);
  if (!config.versionLine.empty() &&
      !stream.WriteAll(config.versionLine.data(), config.versionLine.size())) {
    return fail("cannot send the version line");
  }
  char line[wire::kVersionLineLength];
  if (!read(line, sizeof(line))) return fail("no version line");
  record->libraryVersionLine.assign(line, sizeof(line));
  progress->store(kVersionsExchanged);

  std::uint8_t login[wire::kLoginHeaderLength];
  if (!read(login, sizeof(login))) return fail("no login");
  wire::LoginHeader lengths;
  if (wire::Decode(login, &lengths) != wire::Decoded::kOk) {
    return fail("the login has another message type");
  }
  std::string name(lengths.userLength, '\0');
  std::string password(lengths.passwordLength, '\0');
  if (!read(name.data(), name.size()) || !read(password.data(), password.size())) {
    return fail("the login is cut short");
  }
  record->loginReceived = true;
  // From here on the login is the throttle's to slow or refuse (each attempt soon ends): it
  // is not closed to make room for another.
  progress->store(kLoginCame);
  record->user = name;
  std::string refusal;
  std::uint8_t reason = kReasonAuthenticationFailed;
  record->credentialsValid = CheckLogin(stream, config, throttle, pause, address, deadline, name,
                                        password, &reason, &refusal);
  std::fill(password.begin(), password.end(), '\0');
  if (stream.stopped()) return fail("stopped during the login");
  // A login that was not checked is not told its password is wrong: a locked-out address is
  // told it has no permission (whatever password it sent; trying again only makes the lockout
  // last), one that found no turn that the device is not available now.
  record->loginReply = config.loginStatus ? *config.loginStatus
                                          : (record->credentialsValid ? kAccept : Refusal(reason));
  record->loginAccepted = Accepts(record->loginReply);
  if (!SendStatus(stream, record->loginReply)) return fail("cannot send the login status");
  if (!record->loginAccepted) {
    *error = refusal.empty() ? "login refused" : "login refused: " + refusal;
    return false;
  }

  std::uint8_t announcement[wire::kAnnouncementLength];
  if (!read(announcement, sizeof(announcement))) {
    return fail("no drive announcement");
  }
  Announcement announced;
  if (!DecodeAnnouncement(announcement, record->extendedLayout, &announced)) {
    return fail("the announcement has another type");
  }
  record->announcement = announced;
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
  server->wake_ = platform::SocketWake::Create();
  if (!server->wake_) {
    *error = "cannot make the wake-up of the thread that accepts connections: " + SystemReason();
    return nullptr;
  }
  if (config.loginLimits) server->throttle_ = std::make_unique<LoginThrottle>(*config.loginLimits);
  try {
    server->acceptor_ = std::thread(&DeviceServer::AcceptLoop, server.get());
  } catch (const std::system_error& failure) {
    *error = std::string("cannot start the thread that accepts connections: ") + failure.what();
    return nullptr;
  }
  return server;
}

DeviceServer::~DeviceServer() {
  Stop();
  if (socketsStarted_) platform::CleanupSockets();
}

void DeviceServer::Stop() {
  stopping_.store(true);
  if (wake_) wake_->Signal();
  {
    std::lock_guard<std::mutex> hold(lock_);
    for (const InHandshake& each : inHandshake_) each.stream->Stop();
  }
  changed_.notify_all();  // a login's delay, and the accepting thread's wait after a failure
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
  int backoff = 0;
  while (!stopping_.load()) {
    JoinFinishedHandshakes();
    // Until a connection comes, or the wake-up: a Stop, or a handshake that ended and is joined.
    const int ready = platform::WaitReadableOrWoken(listener_, *wake_, Clock::time_point::max());
    if (ready == 2) {
      wake_->Clear();
      continue;
    }
    platform::SocketHandle socket = platform::kInvalidSocket;
    platform::IpAddress peer;
    std::uint16_t peerPort = 0;
    if (ready == 1) socket = platform::Accept(listener_, &peer, &peerPort);
    if (socket == platform::kInvalidSocket) {
      // The connection stays queued while descriptors or memory lack: waited out, not spun on.
      Refuse("", (ready == 1 ? "cannot accept a connection: " : "cannot wait for connections: ") +
                     SystemReason());
      backoff = backoff == 0 ? kFirstAcceptBackoffMilliseconds
                             : std::min(2 * backoff, kLongestAcceptBackoffMilliseconds);
      const Clock::time_point until = Clock::now() + std::chrono::milliseconds(backoff);
      std::unique_lock<std::mutex> hold(lock_);
      changed_.wait_until(hold, until, [&] { return stopping_.load(); });
      continue;
    }
    backoff = 0;
    const std::string address = platform::AddressText(peer);
    Admit(socket, address, NetworkOf(peer), PeerText(address, peerPort));
  }
}

void DeviceServer::Refuse(const std::string& peer, const std::string& why) {
  if (config_.onRefused) config_.onRefused(peer, why);
}

bool DeviceServer::TakeRateLocked(const std::string& address) {
  if (config_.handshakesPerAddressPerSecond <= 0) return true;
  const Clock::time_point now = Clock::now();
  const double burst = 2.0 * std::max(1, config_.maxHandshakesPerAddress);
  const double rate = config_.handshakesPerAddressPerSecond;
  if (rates_.size() >= kRememberedRates && rates_.find(address) == rates_.end()) {
    // Addresses whose bucket is full again are as good as new: forgotten.
    std::erase_if(rates_, [&](const auto& entry) {
      return entry.second.tokens +
                 rate * std::chrono::duration<double>(now - entry.second.refilled).count() >=
             burst;
    });
    if (rates_.size() >= kRememberedRates) rates_.erase(rates_.begin());
  }
  auto [found, fresh] = rates_.try_emplace(address);
  AddressRate& bucket = found->second;
  if (fresh) {
    bucket.tokens = burst;
  } else {
    bucket.tokens = std::min(
        burst, bucket.tokens + rate * std::chrono::duration<double>(now - bucket.refilled).count());
  }
  bucket.refilled = now;
  if (bucket.tokens < 1) return false;
  bucket.tokens -= 1;
  return true;
}

std::string DeviceServer::MakeRoomLocked(const std::string& address, const std::string& network,
                                         std::string* evicted) {
  // Handshakes already told to end (to make room) are not counted, unless there are as many of
  // them again: they end within moments.
  std::map<std::string, int> byAddress, byNetwork;
  int ending = 0;
  for (const InHandshake& each : inHandshake_) {
    if (each.evicted) {
      ++ending;
    } else {
      ++byAddress[each.address];
      ++byNetwork[each.network];
    }
  }
  const int total = static_cast<int>(inHandshake_.size()) - ending;
  if (byAddress[address] >= config_.maxHandshakesPerAddress) {
    return "closed at once: " + std::to_string(byAddress[address]) +
           " connections of this address are in their handshake, the most there may be";
  }
  const bool networkFull = byNetwork[network] >= config_.maxHandshakesPerNetwork;
  const bool full = total >= config_.maxHandshakes;
  if (!networkFull && !full) return std::string();
  if (ending >= config_.maxHandshakes) {
    return "closed at once: " + std::to_string(total) +
           " connections are in their handshake, the most there may be";
  }
  // An address whose handshake made room lately makes no room itself for a while: a flood whose
  // connections push each other out settles, and a newcomer that was never pushed out gets in.
  const Clock::time_point now = Clock::now();
  if (const auto found = evictedAt_.find(address);
      found != evictedAt_.end() && now - found->second < kEvictedMemory) {
    return "closed at once: the device is full, and a handshake of this address was closed to "
           "make room moments ago";
  }
  // Who makes room: within the newcomer's network when that is full, otherwise among all, the
  // holder (a network, then an address in it) that holds the most; of equal holders, the one
  // whose handshake got least far (an idle connection before one that speaks), then the one
  // admitted least lately, so that a newcomer is not pushed out by the next one. It gives its
  // handshake that got least far, the newest of those, never one whose login came, and only when
  // it holds more than the newcomer's network (or address) does: one address per network, or one
  // network, cannot keep out another that holds less.
  const auto evictable = [](const InHandshake& each) {
    return !each.evicted && each.progress->load() < kLoginCame;
  };
  struct Holder {
    int count = 0;
    std::uint64_t newest = 0;
    int weakest = kLoginCame;  // the least progress of its evictable handshakes
  };
  const auto choose = [&](auto keyOf, auto inScope, const std::map<std::string, int>& counts) {
    std::map<std::string, Holder> holders;
    for (const InHandshake& each : inHandshake_) {
      if (each.evicted || !inScope(each)) continue;
      Holder& holder = holders[keyOf(each)];
      holder.count = counts.at(keyOf(each));
      holder.newest = std::max(holder.newest, each.sequence);
      if (evictable(each)) holder.weakest = std::min(holder.weakest, each.progress->load());
    }
    std::optional<std::pair<std::string, Holder>> best;
    for (const auto& entry : holders) {
      const Holder& one = entry.second;
      if (one.weakest >= kLoginCame) continue;
      if (!best) {
        best = entry;
        continue;
      }
      const Holder& other = best->second;
      if (std::tie(other.count, one.weakest, one.newest) <
          std::tie(one.count, other.weakest, other.newest)) {
        best = entry;
      }
    }
    return best;
  };
  const auto addressOf = [](const InHandshake& each) { return each.address; };
  const auto networkOf = [](const InHandshake& each) { return each.network; };
  // A network that holds as many as any other makes room within itself.
  std::string fromNetwork = network;
  if (!networkFull) {
    const auto largest = choose(
        networkOf, [](const InHandshake&) { return true; }, byNetwork);
    if (largest && largest->second.count > byNetwork[network]) {
      fromNetwork = largest->first;
    }
  }
  const auto holder = choose(
      addressOf, [&](const InHandshake& each) { return each.network == fromNetwork; }, byAddress);
  if (!holder || (fromNetwork == network && holder->second.count <= byAddress[address])) {
    return "closed at once: " + std::to_string(networkFull ? byNetwork[network] : total) +
           " connections " + (networkFull ? "of this network (" + network + ") " : "") +
           "are in their handshake, the most there may be, and none that could make room " +
           "holds more of them than this one";
  }
  InHandshake* newest = nullptr;
  for (InHandshake& each : inHandshake_) {
    if (each.address != holder->first || !evictable(each)) continue;
    if (newest == nullptr || std::make_pair(-each.progress->load(), each.sequence) >
                                 std::make_pair(-newest->progress->load(), newest->sequence)) {
      newest = &each;
    }
  }
  if (newest == nullptr) return "closed at once: no handshake could make room";
  if (evictedAt_.size() >= kRememberedRates &&
      evictedAt_.find(newest->address) == evictedAt_.end()) {
    std::erase_if(evictedAt_,
                  [&](const auto& entry) { return now - entry.second >= kEvictedMemory; });
    if (evictedAt_.size() >= kRememberedRates) evictedAt_.erase(evictedAt_.begin());
  }
  evictedAt_[newest->address] = now;
  newest->evicted = true;
  newest->stream->Stop();
  changed_.notify_all();  // its login's delay, if it is in one
  *evicted = newest->peer;
  return std::string();
}

void DeviceServer::Admit(std::intptr_t socket, const std::string& address,
                         const std::string& network, const std::string& peer) {
  std::unique_lock<std::mutex> hold(lock_);
  if (stopping_.load()) {
    platform::CloseSocket(socket);
    return;
  }
  std::string evicted;
  std::string refusal;
  if (!TakeRateLocked(address)) {
    refusal = "closed at once: this address starts more than " +
              std::to_string(config_.handshakesPerAddressPerSecond) + " handshakes a second";
  } else {
    refusal = MakeRoomLocked(address, network, &evicted);
  }
  if (!refusal.empty()) {
    hold.unlock();
    platform::CloseSocket(socket);
    Refuse(peer, refusal);
    return;
  }
  platform::SetNoDelay(socket);
  platform::SetDeadPeerLimit(socket, config_.deadPeerSeconds);
  Stream* stream = MakeStream(socket, tls_).release();
  auto progress = std::make_shared<std::atomic<int>>(kAccepted);
  inHandshake_.push_back({stream, address, network, peer, ++admitted_, progress});
  auto done = std::make_shared<std::atomic<bool>>(false);
  try {
    handshakes_.push_back(
        {std::thread(&DeviceServer::RunHandshake, this, stream, peer, address, progress, done),
         done});
  } catch (const std::system_error& failure) {
    // No thread (a process limit): the connection is closed and the device goes on.
    std::erase_if(inHandshake_, [&](const InHandshake& each) { return each.stream == stream; });
    hold.unlock();
    delete stream;
    Refuse(peer, std::string("closed at once: cannot start a thread (") + failure.what() + ")");
    return;
  }
  // Counted once its handshake is registered, so that a Stop after it sees the handshake and
  // ends it (and its connection is recorded), rather than racing the registration.
  accepted_.fetch_add(1);
  hold.unlock();
  if (!evicted.empty()) {
    Refuse(evicted,
           "closed in its handshake to make room for a newer one of an address or "
           "network that held fewer handshakes");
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

void DeviceServer::RunHandshake(Stream* rawStream, std::string peer, std::string address,
                                std::shared_ptr<std::atomic<int>> progress,
                                std::shared_ptr<std::atomic<bool>> done) {
  std::unique_ptr<Stream> stream(rawStream);
  auto connection = std::make_unique<DeviceConnection>();
  connection->handshake.peer = peer;
  const auto pause = [this, &stream](Clock::time_point until) {
    // The server's Stop and an eviction stop the stream under lock_ and then notify changed_.
    std::unique_lock<std::mutex> hold(lock_);
    changed_.wait_until(hold, until, [&] { return stream->stopped(); });
  };
  const bool established = Respond(*stream, config_, throttle_.get(), pause, address,
                                   progress.get(), &connection->handshake, &connection->error);
  {
    std::lock_guard<std::mutex> hold(lock_);
    std::erase_if(inHandshake_, [&](const InHandshake& each) { return each.stream == rawStream; });
  }
  if (established) {
    try {
      connection->session.reset(new DeviceSession(std::move(stream), connection->handshake,
                                                  config_.replyTimeoutMilliseconds));
    } catch (const std::system_error& failure) {
      // The session's receiving thread could not start; its stream is closed with it.
      connection->error =
          std::string("cannot start a thread for the session (") + failure.what() + ")";
    }
  }
  stream.reset();
  {
    std::lock_guard<std::mutex> hold(lock_);
    finished_.push_back(std::move(connection));
  }
  changed_.notify_all();
  done->store(true);
  wake_->Signal();  // to be joined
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
