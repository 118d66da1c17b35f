// Choosing and connecting the transport of a context, then the handshake over it.
#include "api/connect.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "api/context.h"
#include "tests/protocol/memory_drive.h"
#include "tests/support/scripted_peer.h"
#include "tests/support/tcp_test_peer.h"
#include "transport/transport.h"

namespace mirrane::testing {
namespace {

// Runs ConnectAndHandshake on a context that already owns a drive and checks both the result and
// the transport it leaves behind. A closed drive ends the attempt before a transport exists, a
// refused connection leaves one that is not connected, and a full handshake is compared byte by
// byte with a scripted peer.
const std::string kGreeting = std::string("ZOLAN MSP P") + std::string(8, '\0');
const std::string kLibraryVersion = "ZOLAN MSP 01.02\n";
const std::string kAccepted = Bytes({0x00, 0x01, 0x00});

TEST(ConnectAndHandshakeTest, ClosedDriveIsNoMediumAndNoConnection) {
  ScriptedPeer peer;
  ExtractionContext context;
  auto drive = std::make_unique<MemoryDrive>(0, 2048, 100);
  drive->Close();
  context.AdoptDrive(std::move(drive));
  EXPECT_EQ(ConnectAndHandshake(&context, L"127.0.0.1", peer.port(), 0, L"a", L"b"),
            code::kNoMedium);
  EXPECT_FALSE(context.transport);
  // The peer is listening all along, so an attempt to connect would be seen within these 200 ms.
  EXPECT_FALSE(peer.Accept(200));
}

TEST(ConnectAndHandshakeTest, RefusedConnectionKeepsTheTransport) {
  StartTestSockets();
  const std::uint16_t port = TcpTestPeer::RefusedPort();
  ExtractionContext context;
  context.AdoptDrive(std::make_unique<MemoryDrive>(0, 2048, 100));
  EXPECT_EQ(ConnectAndHandshake(&context, L"127.0.0.1", port, 0, L"a", L"b"), code::kConnectFailed);
  ASSERT_TRUE(context.transport);
  EXPECT_FALSE(context.transport->connected());
}

TEST(ConnectAndHandshakeTest, PlainConnectionRunsTheHandshake) {
  ScriptedPeer peer;
  ExtractionContext context;
  context.AdoptDrive(std::make_unique<MemoryDrive>(3, 512, 2047));
  context.session.writeSupport = true;
  // Only the lowest byte of the secure flag counts: 0x100 is a plain connection.
  auto call = std::async(std::launch::async, [&] {
    return ConnectAndHandshake(&context, L"127.0.0.1", peer.port(), 0x100, L"u", L"p");
  });
  // The call waits for each answer on its own thread while this one plays the device, so the
  // receives and sends must keep the protocol's order.
  ASSERT_TRUE(peer.Accept());
  EXPECT_EQ(Hex(peer.Receive(19)), Hex(kGreeting));
  ASSERT_TRUE(peer.Send("ZOLAN MSP 01.02\n"));
  // The version line takes 16 bytes; the login's 8 are a six-byte header, then the user and
  // password with nothing between them.
  EXPECT_EQ(peer.Receive(16 + 8), kLibraryVersion + Bytes({0, 0, 0, 1, 0, 1}) + "up");
  ASSERT_TRUE(peer.Send(kAccepted));
  // The drive's values come back high byte first: kind 03, block size 02 00 for 512 and last block
  // 07 FF for 2047.
  EXPECT_EQ(Hex(peer.Receive(12)),
            Hex(Bytes({0x01, 0x00, 0x00, 0x00, 0x03, 0x00, 0x02, 0x00, 0x00, 0x00, 0x07, 0xFF})));
  ASSERT_TRUE(peer.Send(kAccepted));
  ASSERT_EQ(call.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(call.get(), 0);
  ASSERT_TRUE(context.transport);
  EXPECT_TRUE(context.transport->connected());
  context.transport->Disconnect();
}

}  // namespace
}  // namespace mirrane::testing
