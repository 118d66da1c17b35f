// The change-medium prompt through the shipped Mirrane.dll: CDExtractionChangeMedium runs on the
// test's thread, owned by the test's window, while a helper thread finds the prompt and answers
// it with window messages; the reference device sees what the library announces.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "mirrane/mirrane.h"
#include "test_device.h"
#include "window_driver.h"

namespace mirrane::testing {
namespace {

// Drives the prompt from two threads, because CDExtractionChangeMedium does not return while the
// prompt is up. A test first calls Share to connect an image to the reference device, then
// AnswerPrompt to start the helper, and then makes the blocking call. The helper notes what it saw
// in atomic flags, which the test reads after joining it. What the device's session receives
// afterwards shows the effect of the answer.
constexpr wchar_t kPromptTitle[] = L"Change Medium";
constexpr wchar_t kPromptText[] = L"Please change the medium and press OK";
constexpr int kPromptIcon = 1020;
constexpr std::uint32_t kBlocks = 300;
// Taken from the range that Windows leaves to applications, so it cannot collide with a system
// message.
constexpr UINT kCloseNow = WM_APP + 50;

class ChangeMediumTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(0, CDExtractionInitLibrary(1, 1)); }

  // The helper is joined first, as it uses the fixture's members and destroying a joinable thread
  // ends the program. The connection is closed before the image object it serves is released, and
  // the library is cleaned up last. The checks for null let this run after Share has stopped
  // halfway.
  void TearDown() override {
    if (helper_.joinable()) helper_.join();
    if (context_ != nullptr) {
      CDExtractionCloseConnection(context_);
      CDExtractionCleanup(context_);
    }
    if (entry_ != nullptr) CDExtractionReleaseRedirectableObject(entry_);
    if (device_) device_->Stop();
    CDExtractionCleanupLibrary();
  }

  // Shares a CD image with a device of version 1.0`minor`; the device's session.
  std::unique_ptr<device::DeviceSession> Share(int minor = 2) {
    device_ = StartTestDevice(minor);
    // The ASSERT macros need a function that returns void, so the failure is recorded here and the
    // null return lets the caller stop.
    EXPECT_NE(nullptr, device_);
    if (!device_) return nullptr;
    image_ = std::make_unique<TestImage>(L"mirrane-medium.iso", kBlocks);
    entry_ = CDExtractionCreateImageObjectW(image_->path().c_str(), MIRRANE_KIND_CDROM);
    EXPECT_NE(nullptr, entry_);
    // Kept in a member at once, so TearDown can clean up even if the connection then fails.
    context_ = CDExtractionInit();
    EXPECT_EQ(
        0, CDExtractionEstablishConnectionW(context_, L"127.0.0.1", device_->port(), 0, kTestUserW,
                                            kTestPasswordW, 0, entry_, 0, host_.window()));
    auto session = device_->WaitForSession(10000);
    EXPECT_NE(nullptr, session);
    return session;
  }

  // On a helper thread: waits for the prompt of this thread, checks it, then runs `answer`.
  void AnswerPrompt(std::function<void(HWND prompt)> answer) {
    // Read before the helper starts; inside the lambda it would give the helper's own id, and the
    // prompt belongs to the test's thread.
    const DWORD thread = GetCurrentThreadId();
    helper_ = std::thread([this, thread, answer] {
      HWND prompt = WaitForDialog(thread, kPromptTitle);
      promptSeen_ = prompt != nullptr;
      // Without a prompt there is nothing to answer; the flag stays false and the test reports it
      // after the join.
      if (prompt == nullptr) return;
      promptText_ = ItemText(prompt, -1) == kPromptText;
      // The prompt's own thread has to handle this message, so the checks come before the answer,
      // which may destroy the window.
      promptIcon_ = SendMessageW(GetDlgItem(prompt, kPromptIcon), STM_GETICON, 0, 0) != 0;
      promptOwned_ = GetWindow(prompt, GW_OWNER) == host_.window();
      answer(prompt);
    });
  }

  // Call it after joining the helper, or the flags may not be set yet.
  void ExpectPromptAsDesigned() {
    EXPECT_TRUE(promptSeen_) << "no prompt";
    EXPECT_TRUE(promptText_);
    EXPECT_TRUE(promptIcon_);
    EXPECT_TRUE(promptOwned_);
  }

  // Declared first and so destroyed last, after the members that may refer to its window.
  MessageWindow host_;
  std::unique_ptr<device::DeviceServer> device_;
  std::unique_ptr<TestImage> image_;
  RedirectableObject* entry_ = nullptr;
  ExtractionContext* context_ = nullptr;
  std::thread helper_;
  std::atomic<bool> promptSeen_{false}, promptText_{false}, promptIcon_{false}, promptOwned_{false};
};

TEST_F(ChangeMediumTest, OkAnnouncesTheRemovalThenTheNewMedium) {
  auto session = Share();
  ASSERT_NE(nullptr, session);
  ASSERT_EQ(1, CDExtractionMediumChangeSupported(context_));
  AnswerPrompt([](HWND prompt) { Click(prompt, IDOK); });
  EXPECT_EQ(0, CDExtractionChangeMedium(context_));
  helper_.join();
  ExpectPromptAsDesigned();
  device::Announcement removed, inserted;
  ASSERT_TRUE(session->WaitForAnnouncement(10000, &removed));
  EXPECT_TRUE(removed.noMedium());
  ASSERT_TRUE(session->WaitForAnnouncement(10000, &inserted));
  EXPECT_FALSE(inserted.noMedium());
  // The count comes from the image that Share made, so the announced medium is that file; the read
  // below shows that it is served again.
  EXPECT_EQ(kBlocks, inserted.blockCount());
  device::ReadReply reply;
  ASSERT_TRUE(session->Read(0, 1, &reply));
  EXPECT_EQ(0, reply.status);
}

TEST_F(ChangeMediumTest, CancelAnnouncesTheOldMediumAgain) {
  auto session = Share();
  ASSERT_NE(nullptr, session);
  // A copy from before the prompt, to compare with the announcement that follows the removal.
  const device::Announcement before = *session->Drive(0);
  AnswerPrompt([](HWND prompt) { Click(prompt, IDCANCEL); });
  // Zero here as after OK, so the result does not tell the two answers apart.
  EXPECT_EQ(0, CDExtractionChangeMedium(context_));
  helper_.join();
  ExpectPromptAsDesigned();
  device::Announcement removed, again;
  ASSERT_TRUE(session->WaitForAnnouncement(10000, &removed));
  EXPECT_TRUE(removed.noMedium());
  ASSERT_TRUE(session->WaitForAnnouncement(10000, &again));
  EXPECT_EQ(before.deviceKind, again.deviceKind);
  EXPECT_EQ(before.lastBlock, again.lastBlock);
  EXPECT_EQ(before.blockSize, again.blockSize);
}

TEST_F(ChangeMediumTest, ClosingTheConnectionEndsThePromptWithZero) {
  auto session = Share();
  ASSERT_NE(nullptr, session);
  // Any value but zero will do: a zero later proves that the handler ran and the close succeeded.
  int closeResult = 99;
  // The close comes as a message to the host's window, on the prompt's thread.
  host_.OnMessage(kCloseNow, [&] { closeResult = CDExtractionCloseConnection(context_); });
  // Posting returns at once, and the prompt's message loop then hands the message to the host's
  // window. The close therefore runs on the test's thread, nested inside the call that shows the
  // prompt.
  AnswerPrompt([this](HWND) { PostMessageW(host_.window(), kCloseNow, 0, 0); });
  EXPECT_EQ(0, CDExtractionChangeMedium(context_));
  helper_.join();
  EXPECT_TRUE(promptSeen_);
  EXPECT_EQ(0, closeResult);
  EXPECT_EQ(nullptr, FindDialog(GetCurrentThreadId(), kPromptTitle));
  EXPECT_TRUE(session->WaitForClose(10000));
  EXPECT_EQ(0, CDExtractionIsConnected(context_));
}

TEST_F(ChangeMediumTest, AnOlderDeviceGetsNoPrompt) {
  // Version 1.1 lacks the medium change. No helper is started, so a prompt that did appear would
  // block the test.
  auto session = Share(1);
  ASSERT_NE(nullptr, session);
  EXPECT_EQ(0, CDExtractionMediumChangeSupported(context_));
  EXPECT_EQ(0, CDExtractionChangeMedium(context_));
  EXPECT_EQ(nullptr, FindDialog(GetCurrentThreadId(), kPromptTitle));
  device::Announcement announcement;
  // A short wait, because here the full time passes whenever the test succeeds.
  EXPECT_FALSE(session->WaitForAnnouncement(300, &announcement));
}

}  // namespace
}  // namespace mirrane::testing
