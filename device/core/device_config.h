// How a DeviceServer answers: its address, TLS identity, the version line it offers, the users
// it knows, its verdicts on logins and announcements, and the bounds of what connections from the
// network may take. Its defaults are the device's (device_defaults.h) where the device has one.
//
// Thread rules: a DeviceConfig is a plain value, copied into the server at Start. Its callbacks
// (checkCredentials, judgeAnnouncement, onRefused) are called from the server's threads, several
// at once, for as long as the server runs: they must be safe to call so.
#ifndef MIRRANE_DEVICE_DEVICE_CONFIG_H_
#define MIRRANE_DEVICE_DEVICE_CONFIG_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "device/core/device_defaults.h"
#include "device/core/device_records.h"
#include "device/core/login_throttle.h"

namespace mirrane::device {

struct User {
  std::string name;
  std::string password;
};

// The certificate and private key of a TLS device: PEM text in memory, or PEM files.
struct TlsIdentity {
  std::string certificatePem;  // the leaf certificate, optionally followed by its chain
  std::string privateKeyPem;
  std::string certificateFile;  // used when certificatePem is empty
  std::string privateKeyFile;   // used when privateKeyPem is empty
};

// "ZOLAN MSP MM.mm\n": the 16-byte version line of a device speaking version major.minor.
std::string VersionLine(int major, int minor);

struct DeviceConfig {
  // A numeric IPv4 or IPv6 address ("::1", also "[::1]"); loopback in tests.
  std::string address = "127.0.0.1";
  std::uint16_t port = 0;          // 0 picks a free port
  std::optional<TlsIdentity> tls;  // set: TLS connections only
  // The version line offered, sent as it stands (any bytes: a malformed line, or empty to send
  // nothing at all). Its version selects the layout in which announcements are read: 1.02 and
  // later the extended one, older the clear one.
  std::string versionLine = VersionLine(1, DefaultMinorVersion("protocol"));
  // The users whose logins are accepted (compared in constant time).
  std::vector<User> users;
  bool acceptAnyUser = false;
  // When set, decides logins in place of `users` (for example against stored password hashes).
  std::function<bool(std::string_view name, std::string_view password)> checkCredentials;
  // Verdicts sent whatever the login or the announcement is, when set.
  std::optional<StatusReply> loginStatus;
  std::optional<StatusReply> announcementStatus;
  // When set and returning a verdict, decides the announcement before `allowWrite` is looked at
  // (for example reason 8 for a virtual drive that the device does not have).
  std::function<std::optional<StatusReply>(const Announcement&)> judgeAnnouncement;
  // False: an announcement that asks for write support is refused with reason 9.
  bool allowWrite = true;
  // Longest time for the whole handshake, from the accept to the verdict on the announcement.
  int handshakeTimeoutMilliseconds = DefaultInt("handshake-timeout") * 1000;
  // Longest wait for the reply to a request of a session; a library that lets it pass has its
  // connection closed.
  int replyTimeoutMilliseconds = DefaultInt("request-timeout") * 1000;
  // A library that goes silent ends its connection within about this many seconds (TCP
  // keepalive and a limit on unacknowledged data); 0 keeps the system's limits.
  int deadPeerSeconds = DefaultInt("dead-peer");
  // Connections whose handshake has not ended, in all, from one network (a /24 of IPv4, a /64
  // of IPv6) and from one peer address. When a bound is reached, the newest handshake of the
  // network (or, within a network, the address) that holds more than the newcomer's makes room
  // (never one whose login came: the login throttle bounds those); otherwise the newcomer is
  // closed at once.
  int maxHandshakes = DefaultInt("max-handshakes");
  int maxHandshakesPerNetwork = DefaultInt("max-handshakes-per-network");
  int maxHandshakesPerAddress = DefaultInt("max-handshakes-per-address");
  // Handshakes one address may start a second, after a burst of twice maxHandshakesPerAddress
  // (TLS handshakes cost the device far more than they cost the peer); 0: no bound. Unbounded
  // here, for tests that connect at will; the device (DeviceAppConfig) bounds it by default.
  int handshakesPerAddressPerSecond = 0;
  // When set, failed logins are slowed and password checks run a few at a time.
  std::optional<LoginLimits> loginLimits;
  // Told of every connection closed before its handshake began, and of accept failures: the
  // peer ("address:port", empty when there is none) and why. Called on the accepting thread.
  std::function<void(const std::string& peer, const std::string& why)> onRefused;
};

}  // namespace mirrane::device

#endif  // MIRRANE_DEVICE_DEVICE_CONFIG_H_
