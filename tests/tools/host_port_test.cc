// The one parser of addresses on the command lines of both tools.
#include "base/host_port.h"

#include <gtest/gtest.h>

#include <string>

namespace mirrane::tools_test {
namespace {

// Checks the address functions with tables of texts: SplitHostPort takes an address apart,
// JoinHostPort puts one together and ParsePortNumber turns the port text into a number. Splitting
// leaves the port as text, so its range is tested separately. The round trip ties the first two
// together.
struct SplitCase {
  std::string text;
  bool ok;
  std::string host;
  std::string port;
};

TEST(HostPortTest, SplitsEveryForm) {
  // An IPv6 address needs brackets: in 2001:db8::1:443 the 443 could be a port or the last group.
  // A colon with no port after it is refused, while leaving out both is accepted.
  const SplitCase cases[] = {
      {"[::1]:8443", true, "::1", "8443"},
      {"[::1]", true, "::1", ""},
      {"[fe80::1%eth0]:443", true, "fe80::1%eth0", "443"},
      {"[2001:db8::1]:65535", true, "2001:db8::1", "65535"},
      {"localhost:8443", true, "localhost", "8443"},
      {"host", true, "host", ""},
      {"192.0.2.1:443", true, "192.0.2.1", "443"},
      {"192.0.2.1", true, "192.0.2.1", ""},
      {":9", true, "", "9"},
      {"", true, "", ""},
      // The port is the caller's to check.
      {"host:x", true, "host", "x"},
      {"::1", false, "", ""},
      {"2001:db8::1:443", false, "", ""},
      {"[::1", false, "", ""},
      {"[::1]8443", false, "", ""},
      {"[::1]:", false, "", ""},
      {"host:", false, "", ""},
  };
  for (const SplitCase& c : cases) {
    SCOPED_TRACE(c.text);
    base::HostPort parts;
    std::string error;
    ASSERT_EQ(base::SplitHostPort(c.text, &parts, &error), c.ok) << error;
    if (!c.ok) {
      // The message must quote the text it refuses; the parts are not looked at after a failure.
      EXPECT_NE(error.find(c.text), std::string::npos) << error;
      continue;
    }
    EXPECT_EQ(parts.host, c.host);
    EXPECT_EQ(parts.port, c.port);
  }
}

// What the tools print reads back as the same host and port.
TEST(HostPortTest, JoinedAddressSplitsBack) {
  for (const std::string host : {"::1", "fe80::1%eth0", "localhost", "192.0.2.1"}) {
    SCOPED_TRACE(host);
    const std::string joined = base::JoinHostPort(host, 8443);
    base::HostPort parts;
    std::string error;
    ASSERT_TRUE(base::SplitHostPort(joined, &parts, &error)) << joined << ": " << error;
    EXPECT_EQ(parts.host, host);
    EXPECT_EQ(parts.port, "8443");
  }
  // Brackets are added only around a host with colons, and are not doubled when the host already
  // has them.
  EXPECT_EQ(base::JoinHostPort("::1", 443), "[::1]:443");
  EXPECT_EQ(base::JoinHostPort("[::1]", 443), "[::1]:443");
  EXPECT_EQ(base::JoinHostPort("host", 1), "host:1");
}

struct PortCase {
  std::string text;
  // The smallest number accepted, which decides whether "0" passes: yes with 0, no with 1.
  long lowest;
  bool ok;
  std::uint16_t port;
};

TEST(HostPortTest, PortNumbers) {
  // Signs, inner spaces and 65536, one above the 16-bit range, are refused. So is 000443, although
  // its digits amount to 443.
  const PortCase cases[] = {
      {"443", 1, true, 443},  {"65535", 1, true, 65535}, {"0", 0, true, 0},    {"0", 1, false, 0},
      {"65536", 1, false, 0}, {"-1", 0, false, 0},       {"+80", 1, false, 0}, {"8 0", 1, false, 0},
      {"", 0, false, 0},      {"000443", 1, false, 0},
  };
  for (const PortCase& c : cases) {
    SCOPED_TRACE(c.text);
    // Starts at a value that no row expects, so a call that reports success without storing the
    // port is caught.
    std::uint16_t port = 7;
    ASSERT_EQ(base::ParsePortNumber(c.text, c.lowest, &port), c.ok);
    if (c.ok) {
      EXPECT_EQ(port, c.port);
    }
  }
}

}  // namespace
}  // namespace mirrane::tools_test
