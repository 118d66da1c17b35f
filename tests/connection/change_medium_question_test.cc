// Without a window system the change-medium prompt is the host's question callback, OK as yes;
// without a callback it answers Cancel. The dialogs themselves are not there.
#include <gtest/gtest.h>

#include <string>

#include "connection_fixture.h"

namespace mirrane::testing {
namespace {

constexpr std::size_t kImageBytes = 200 * 2048;
// The disc the user puts in while asked: a larger one.
constexpr std::size_t kNewImageBytes = 300 * 2048;

struct Asked {
  int answer = 0;
  int calls = 0;
  std::wstring text;
  std::wstring caption;
  TempImage* image = nullptr;
};

int MIRRANE_CALL Answer(void* user, const wchar_t* text, const wchar_t* caption) {
  auto* asked = static_cast<Asked*>(user);
  ++asked->calls;
  asked->text = text ? text : L"";
  asked->caption = caption ? caption : L"";
  if (asked->image != nullptr) asked->image->Resize(kNewImageBytes);
  return asked->answer;
}

class ChangeMediumQuestionTest : public ConnectionTest {
 protected:
  void TearDown() override {
    CDExtractionSetQuestionCallback(nullptr, nullptr);
    ConnectionTest::TearDown();
  }
};

// Yes announces the new medium (a larger disc is put in while asked); no and a missing callback
// announce the old medium again. Either way the removal comes first.
TEST_F(ChangeMediumQuestionTest, TheAnswerDecidesHowTheChangeEnds) {
  struct Case {
    bool callback;
    int answer;
  };
  for (const Case c : {Case{true, 1}, Case{true, 0}, Case{false, 0}}) {
    SCOPED_TRACE(c.callback ? (c.answer ? "callback answers yes" : "callback answers no")
                            : "no callback");
    Asked asked;
    asked.answer = c.answer;
    CDExtractionSetQuestionCallback(c.callback ? Answer : nullptr, &asked);
    auto session = ServeImage(MIRRANE_KIND_CDROM, kImageBytes);
    ASSERT_NE(nullptr, session);
    asked.image = image_.get();
    ASSERT_EQ(1, CDExtractionMediumChangeSupported(context_));
    const device::Announcement before = *session->Drive(0);

    EXPECT_EQ(0, CDExtractionChangeMedium(context_));
    EXPECT_EQ(c.callback ? 1 : 0, asked.calls);
    if (c.callback) {
      EXPECT_EQ(L"Please change the medium and press OK", asked.text);
    }
    device::Announcement removed, after;
    ASSERT_TRUE(session->WaitForAnnouncement(10000, &removed));
    EXPECT_TRUE(removed.noMedium());
    ASSERT_TRUE(session->WaitForAnnouncement(10000, &after));
    EXPECT_EQ(before.deviceKind, after.deviceKind);
    EXPECT_EQ(c.answer ? kNewImageBytes / 2048 - 1 : before.lastBlock, after.lastBlock);
    device::ReadReply reply;
    ASSERT_TRUE(session->Read(0, 1, &reply));
    EXPECT_EQ(0, reply.status) << "the change has ended";

    CDExtractionCloseConnection(context_);
    CDExtractionCleanup(context_);
    context_ = nullptr;
  }
}

TEST_F(ChangeMediumQuestionTest, AnOlderDeviceIsNotAsked) {
  device::DeviceConfig config;
  config.versionLine = device::VersionLine(1, 1);
  StartDevice(config);
  Asked asked;
  asked.answer = 1;
  CDExtractionSetQuestionCallback(Answer, &asked);
  auto session = ServeImage(MIRRANE_KIND_CDROM, kImageBytes);
  ASSERT_NE(nullptr, session);
  EXPECT_EQ(0, CDExtractionChangeMedium(context_));
  EXPECT_EQ(0, asked.calls);
  device::Announcement announcement;
  EXPECT_FALSE(session->WaitForAnnouncement(200, &announcement));
}

// Closing the connection from inside the question ends the prompt: the change returns 0 and
// does not touch the connection again.
int MIRRANE_CALL CloseWhileAsked(void* user, const wchar_t*, const wchar_t*) {
  auto* context = static_cast<ExtractionContext*>(user);
  CDExtractionCloseConnection(context);
  return 1;
}

TEST_F(ChangeMediumQuestionTest, ClosingWhileAskedEndsThePromptWithZero) {
  auto session = ServeImage(MIRRANE_KIND_CDROM, kImageBytes);
  ASSERT_NE(nullptr, session);
  CDExtractionSetQuestionCallback(CloseWhileAsked, context_);
  EXPECT_EQ(0, CDExtractionChangeMedium(context_));
  EXPECT_EQ(0, CDExtractionIsConnected(context_));
  EXPECT_TRUE(session->WaitForClose(10000));
}

TEST(DialogsWithoutWindows, ShowDialogReturnsMinusOne) {
  EXPECT_EQ(-1, CDExtractionShowDialog(nullptr));
  EXPECT_EQ(-1, CDExtractionShowDialogDontDisableWindow(nullptr, 0x8010, 0x8011));
}

}  // namespace
}  // namespace mirrane::testing
