// A host that brings its share back after a loss: the context whose connection was lost is
// closed and connects again, to the same device, with the same drive.
#include <gtest/gtest.h>

#include "connection_fixture.h"

namespace mirrane::testing {
namespace {

constexpr int kGenerousMilliseconds = 10000;

TEST_F(ConnectionTest, AClosedContextConnectsAgainAfterALoss) {
  StartDevice();
  TempImage image("disk", 256 * 512);
  Entry entry = ImageEntry(image, MIRRANE_KIND_HARD_DISK);
  ASSERT_NE(nullptr, entry);
  ASSERT_EQ(0, Connect(entry.get()));
  // Serving: the context keeps the objects its worker uses.
  EXPECT_EQ(MIRRANE_E_INVALID_ARGUMENT, Connect(entry.get()));
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto session = device_->WaitForSession(kGenerousMilliseconds);
    ASSERT_NE(nullptr, session);
    device::ReadReply reply;
    ASSERT_TRUE(session->Read(16, 8, &reply)) << session->error();
    ASSERT_EQ(0, reply.status);
    EXPECT_TRUE(reply.data == std::vector<std::uint8_t>(image.original().begin() + 16 * 512,
                                                        image.original().begin() + 24 * 512));
    // The device goes away: the loss is told as usual, and the host closes and connects again.
    session->Close();
    Notification ended;
    ASSERT_TRUE(probe_->Wait(kGenerousMilliseconds, &ended));
    EXPECT_EQ(1u, ended.wParam);
    EXPECT_EQ(CDExtractionGetID(context_), ended.lParam);
    ASSERT_EQ(0, CDExtractionCloseConnection(context_));
    ASSERT_EQ(0, Connect(entry.get())) << "round " << round;
    EXPECT_EQ(1, CDExtractionIsConnected(context_));
  }
  ASSERT_EQ(0, CDExtractionCloseConnection(context_));
  Notification closed;
  ASSERT_TRUE(probe_->Wait(kGenerousMilliseconds, &closed));
  EXPECT_EQ(0u, closed.wParam) << "a close on request is told as before";
}

}  // namespace
}  // namespace mirrane::testing
