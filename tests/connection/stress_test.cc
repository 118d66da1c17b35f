// Many connections in a row, each closed at a random moment while the device is reading: every
// close returns within its bound, every connection posts exactly one notification, and the data
// read before the close is right.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include "connection_fixture.h"

namespace mirrane::testing {
namespace {

TEST_F(ConnectionTest, ConnectServeCloseCycles) {
  constexpr int kCycles = 200;
  constexpr std::uint32_t kBlocks = 512;
  StartDevice();
  TempImage image("stress", kBlocks * 2048);
  Entry entry(CDExtractionCreateImageObjectW(image.path().wstring().c_str(), MIRRANE_KIND_CDROM),
              CDExtractionReleaseRedirectableObject);
  ASSERT_NE(nullptr, entry);
  std::mt19937 random(20261218);

  for (int cycle = 0; cycle < kCycles; ++cycle) {
    SCOPED_TRACE(cycle);
    ASSERT_EQ(0, Connect(entry.get()));
    std::unique_ptr<device::DeviceSession> session = device_->WaitForSession(10000);
    ASSERT_NE(nullptr, session);

    std::atomic<int> wrong{0};
    std::thread reader([&] {
      std::mt19937 blocks(static_cast<unsigned>(cycle));
      for (;;) {
        std::uint32_t first = blocks() % (kBlocks - 64);
        std::uint16_t count = static_cast<std::uint16_t>(1 + blocks() % 64);
        device::ReadReply reply;
        if (!session->Read(first, count, &reply)) return;  // the connection was closed
        // A read that meets the close may be refused (status 2); one that succeeds carries
        // exactly the blocks asked for.
        if (reply.status == 2 && reply.count == 0 && reply.data.empty()) continue;
        if (reply.status != 0 || reply.data.size() != count * 2048u ||
            !std::equal(reply.data.begin(), reply.data.end(),
                        image.original().begin() + first * 2048)) {
          ++wrong;
        }
      }
    });

    std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(0, CDExtractionCloseConnection(context_));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2500));
    Notification ended;
    EXPECT_TRUE(probe_->Wait(10000, &ended));
    EXPECT_EQ(0u, ended.wParam);
    EXPECT_EQ(CDExtractionGetID(context_), ended.lParam);
    session->Close();
    reader.join();
    EXPECT_EQ(0, wrong.load());
    CDExtractionCleanup(context_);
    context_ = nullptr;
  }
  EXPECT_EQ(0, probe_->Pending(50));
}

}  // namespace
}  // namespace mirrane::testing
