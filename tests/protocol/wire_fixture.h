// A protocol session whose transport is connected to a scripted peer on loopback, with a drive in
// memory.
#ifndef MIRRANE_TESTS_PROTOCOL_WIRE_FIXTURE_H_
#define MIRRANE_TESTS_PROTOCOL_WIRE_FIXTURE_H_

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "protocol/session.h"
#include "tests/protocol/memory_drive.h"
#include "tests/support/scripted_peer.h"
#include "transport/tcp_transport.h"

namespace mirrane::testing {

class WireTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(peer.listening()); }

  void TearDown() override {
    if (session.transport && session.transport->connected()) session.transport->Disconnect();
  }

  MemoryDrive& UseDrive(int kind, std::uint32_t blockSize, std::uint32_t lastBlock,
                        std::uint32_t storedBlocks = 0) {
    auto drive = std::make_unique<MemoryDrive>(kind, blockSize, lastBlock, storedBlocks);
    MemoryDrive& result = *drive;
    SetDrive(std::move(drive));
    return result;
  }

  // The session's drive, owned by the fixture; null leaves the session without one.
  void SetDrive(std::unique_ptr<RedirectedObject> drive) {
    ownedDrive = std::move(drive);
    session.drive = ownedDrive.get();
  }
  void SetTransport(std::unique_ptr<IOManager> transport) {
    ownedTransport = std::move(transport);
    session.transport = ownedTransport.get();
  }

  // Connects the session's transport to the peer.
  void Connect() {
    auto transport = std::make_unique<IOManagerNetwork>();
    ASSERT_EQ(transport->Connect(L"127.0.0.1", peer.port()), 0);
    SetTransport(std::move(transport));
    ASSERT_TRUE(peer.Accept());
  }

  template <typename Function>
  static std::future<ResultCode> Async(Function function) {
    return std::async(std::launch::async, function);
  }

  // True when the library's call has not ended within the time.
  static bool StillRunning(std::future<ResultCode>& call, int milliseconds) {
    return call.wait_for(std::chrono::milliseconds(milliseconds)) == std::future_status::timeout;
  }

  // The result once the call has ended; fails the test after a generous bound (and then closes
  // the peer's side so that the call ends).
  ResultCode ResultOf(std::future<ResultCode>& call, int milliseconds = 20000) {
    if (call.wait_for(std::chrono::milliseconds(milliseconds)) != std::future_status::ready) {
      ADD_FAILURE() << "the library did not finish in time";
      peer.Close();
      call.wait();
      return 1;
    }
    return call.get();
  }

  ScriptedPeer peer;
  std::unique_ptr<IOManager> ownedTransport;
  std::unique_ptr<RedirectedObject> ownedDrive;
  ProtocolSession session;
};

}  // namespace mirrane::testing

#endif  // MIRRANE_TESTS_PROTOCOL_WIRE_FIXTURE_H_
