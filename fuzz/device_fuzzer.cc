// The reference device, fed the input as everything the library sends: greeting, version line,
// login, drive announcement, and then the messages of a session (announcements and replies). The
// device only accepts connections, so the input goes to it over a loopback connection, followed by
// the end of the stream; nothing waits on a clock unless the device hangs.
//
// The first byte picks the device's configuration: bit 0 the version it offers (1.02 or 1.01),
// bit 1 whether it accepts any user or only alice/secret, bit 2 whether it allows writing.
#include <arpa/inet.h>
#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "device/core/device.h"
#include "platform/socket.h"

namespace mirrane::fuzzing {
namespace {

// Bounds on the device's work for one input; only a hang reaches them.
constexpr int kVerdictWaitMilliseconds = 20000;
constexpr int kConfigurations = 8;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "device fuzzer: %s\n", what);
  std::abort();
}

void Expect(bool condition, const char* what) {
  if (!condition) Fail(what);
}

device::DeviceServer& Server(int configuration) {
  // One server per configuration for the life of the process.
  static std::array<std::unique_ptr<device::DeviceServer>, kConfigurations> servers;
  std::unique_ptr<device::DeviceServer>& server = servers[configuration];
  if (!server) {
    device::DeviceConfig config;
    config.versionLine = device::VersionLine(1, (configuration & 1) ? 1 : 2);
    config.acceptAnyUser = (configuration & 2) != 0;
    config.users.push_back({"alice", "secret"});
    config.allowWrite = (configuration & 4) != 0;
    config.handshakeTimeoutMilliseconds = kVerdictWaitMilliseconds;
    config.replyTimeoutMilliseconds = kVerdictWaitMilliseconds;
    std::string error;
    server = device::DeviceServer::Start(config, &error);
    if (!server) Fail(error.c_str());
  }
  return *server;
}

// Sends the bytes and then the end of the stream. The device may close early, which ends the
// sending.
void SendAndClose(platform::SocketHandle socket, const std::uint8_t* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const int sent = platform::Send(socket, data + done, static_cast<int>(size - done));
    if (sent <= 0) break;
    done += static_cast<std::size_t>(sent);
  }
  ::shutdown(static_cast<int>(socket), SHUT_WR);
}

void CheckRecord(const device::DeviceConnection& connection, const device::DeviceConfig& config) {
  const device::HandshakeRecord& record = connection.handshake;
  if (!connection.session) {
    Expect(!connection.error.empty(), "a handshake that failed without a reason");
    return;
  }
  Expect(record.greetingValid && record.loginReceived, "a session without greeting or login");
  Expect(record.loginAccepted && record.announcementAccepted, "a session that was refused");
  Expect(record.credentialsValid || config.acceptAnyUser, "a session with wrong credentials");
  Expect(record.announcement.has_value(), "a session without an announcement");
  Expect(config.allowWrite || record.announcement->readOnly, "writing that the device forbids");
}

void Run(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return;
  device::DeviceServer& server = Server(data[0] % kConfigurations);

  const platform::SocketHandle socket = platform::CreateTcpSocket();
  Expect(socket != platform::kInvalidSocket, "no socket");
  Expect(platform::ConnectIpv4(socket, htonl(INADDR_LOOPBACK), server.port(),
                               std::chrono::milliseconds(5000)),
         "cannot connect");
  SendAndClose(socket, data + 1, size - 1);

  std::unique_ptr<device::DeviceConnection> connection =
      server.WaitForConnection(kVerdictWaitMilliseconds);
  Expect(connection != nullptr, "the device gave no verdict on the handshake");
  CheckRecord(*connection, server.config());
  if (connection->session) {
    Expect(connection->session->WaitForClose(kVerdictWaitMilliseconds),
           "the session did not end at the end of the stream");
    connection->session->Close();
  }
  connection.reset();
  platform::CloseSocket(socket);
}

}  // namespace
}  // namespace mirrane::fuzzing

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  mirrane::fuzzing::Run(data, size);
  return 0;
}
