// Credentials that the login's narrow form cannot carry exactly are refused before anything
// is sent, never sent with a replacement in their place.
#include <gtest/gtest.h>

#include <string>

#include "protocol/handshake.h"
#include "tests/protocol/wire_fixture.h"

namespace mirrane::testing {
namespace {

class CredentialConversion : public WireTest {
 protected:
  void SetUp() override {
    WireTest::SetUp();
    UseDrive(0, 2048, 100);
    Connect();
  }
};

TEST_F(CredentialConversion, LoneSurrogatesAndValuesPastUnicodeAreRefusedUnsent) {
  const std::wstring lone[] = {
    std::wstring(L"ali") + static_cast<wchar_t>(0xD800) + L"ce",
    std::wstring(1, static_cast<wchar_t>(0xDC00)),
    std::wstring(L"pw") + static_cast<wchar_t>(0xDCFF),  // a file name's escape, no credential
#if WCHAR_MAX > 0xFFFF
    std::wstring(1, static_cast<wchar_t>(0x110000)),
#endif
  };
  for (const std::wstring& bad : lone) {
    SCOPED_TRACE(bad.size());
    EXPECT_EQ(Handshake(&session, bad.c_str(), L"pw"), code::kInvalidArgument);
    EXPECT_EQ(Handshake(&session, L"alice", bad.c_str()), code::kInvalidArgument);
    EXPECT_EQ(SendLogin(&session, L"alice", bad.c_str()), code::kInvalidArgument);
    EXPECT_EQ(SendLogin(&session, bad.c_str(), nullptr), code::kInvalidArgument);
  }
  EXPECT_TRUE(peer.Silent(200));
}

TEST_F(CredentialConversion, ExactCredentialsAreSentAsTheyAre) {
#ifdef _WIN32
  // The code page of Windows may lack any letter but ASCII ones.
  const wchar_t* user = L"alice";
  const wchar_t* password = L"pw!";
  const std::string bytes = std::string("alice") + "pw!";
#else
  const wchar_t* user = L"\xE9l\U0001F600";
  const wchar_t* password = L"\xFFFD";  // the character itself, no replacement
  const std::string bytes = std::string("\xC3\xA9l\xF0\x9F\x98\x80") + "\xEF\xBF\xBD";
#endif
  auto call = Async([&] { return SendLogin(&session, user, password); });
  const std::string header = Bytes({0, 0, 0, static_cast<int>(bytes.size() - 3), 0, 3});
  EXPECT_EQ(Hex(peer.Receive(6 + bytes.size())), Hex(header + bytes));
  EXPECT_EQ(ResultOf(call), 0);
}

}  // namespace
}  // namespace mirrane::testing
