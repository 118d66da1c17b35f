// Password hashes and the users file of the device.
#include <gtest/gtest.h>

#include <string>

#include "device/core/passwords.h"
#include "device/core/socket_util.h"
#include "tests/support/posix/tool_process.h"

namespace mirrane::tools_test {
namespace {

using namespace mirrane::device;

TEST(PasswordsTest, HashesVerifyOnlyTheirPassword) {
  const std::string hash = HashPassword("correct horse", 1000);
  ASSERT_TRUE(WellFormedHash(hash)) << hash;
  EXPECT_EQ(hash.find("correct"), std::string::npos);
  EXPECT_TRUE(VerifyPassword("correct horse", hash));
  EXPECT_FALSE(VerifyPassword("correct horse ", hash));
  EXPECT_FALSE(VerifyPassword("", hash));
  EXPECT_NE(HashPassword("correct horse", 1000), hash) << "every hash has its own salt";
  EXPECT_TRUE(VerifyPassword("", HashPassword("", 1000)));
}

TEST(PasswordsTest, MalformedHashesMatchNothing) {
  const std::string good = HashPassword("x", 1000);
  const std::string cases[] = {
      "",
      "x",
      "pbkdf2-sha256$1000$$",
      "md5$1000$AAAAAAAAAAAAAAAAAAAAAA==$AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=",
      "pbkdf2-sha256$10$" + good.substr(good.find('$', 14) + 1),  // too few iterations
      good + "$extra",
      good.substr(0, good.size() - 4),
  };
  for (const std::string& hash : cases) {
    SCOPED_TRACE(hash);
    EXPECT_FALSE(WellFormedHash(hash));
    EXPECT_FALSE(VerifyPassword("x", hash));
  }
}

TEST(PasswordsTest, UsersFileLinesAndErrors) {
  TempDir dir;
  const std::string alice = HashPassword("a-pass", 1000);
  const std::string bob = HashPassword("b-pass", 1000);
  struct Case {
    std::string text;
    bool loads;
    std::string error;
  };
  const Case cases[] = {
      {"# users\n\nalice:" + alice + "\r\nbob:" + bob + "\n", true, ""},
      {"alice " + alice + "\n", false, ":1: expected a line of the form NAME:HASH"},
      {"alice:a-pass\n", false, ":1: the hash is not one"},
      {":" + alice + "\n", false, ":1: expected"},
      {"# nobody\n", false, "names no user"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string path = dir.File("users");
    WriteFileBytes(path, std::vector<uint8_t>(c.text.begin(), c.text.end()));
    UserTable users;
    std::string error;
    ASSERT_EQ(users.Load(path, &error), c.loads) << error;
    if (!c.loads) {
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
      continue;
    }
    EXPECT_TRUE(users.Check("alice", "a-pass"));
    EXPECT_TRUE(users.Check("bob", "b-pass"));
    EXPECT_FALSE(users.Check("alice", "b-pass"));
    EXPECT_FALSE(users.Check("carol", "a-pass"));
    EXPECT_FALSE(users.Check("", ""));
  }
}

TEST(EndpointTest, ParsesAddressesWithDefaults) {
  struct Case {
    std::string text;
    bool ok;
    std::string host;
    uint16_t port;
  };
  const Case cases[] = {
      {"127.0.0.2:8443", true, "127.0.0.2", 8443},
      {"127.0.0.2", true, "127.0.0.2", 443},
      {"8443", true, "127.0.0.1", 8443},
      {":9", true, "127.0.0.1", 9},
      {"[::1]:10", true, "::1", 10},
      {"host:65536", false, "", 0},
      {"host:x", false, "", 0},
      {"::1", false, "", 0},
      {"[::1", false, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Endpoint endpoint;
    std::string error;
    ASSERT_EQ(ParseEndpoint(c.text, "127.0.0.1", 443, &endpoint, &error), c.ok) << error;
    if (!c.ok) {
      EXPECT_FALSE(error.empty());
      continue;
    }
    EXPECT_EQ(endpoint.host, c.host);
    EXPECT_EQ(endpoint.port, c.port);
  }
}

}  // namespace
}  // namespace mirrane::tools_test
