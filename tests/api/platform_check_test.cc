// The decision of the platform check from the three version facts.
#include <gtest/gtest.h>

#include "api/library_state.h"

namespace mirrane {
namespace {

struct Case {
  bool obtained;
  std::uint32_t platformId;
  std::uint32_t major;
  bool supported;
};

TEST(PlatformCheckTest, OutcomeByReportedPlatform) {
  constexpr Case kCases[] = {
      {true, 0, 5, false},                        // Win32s
      {true, 1, 4, false},  {true, 1, 5, false},  // Windows 95, 98, Me
      {true, 2, 0, false},  {true, 2, 4, false},  // NT 4.0 and older
      {true, 2, 5, true},   {true, 2, 6, true},
      {true, 2, 10, true},  {true, 2, 0xFFFFFFFFu, true},  // no upper bound, compared unsigned
      {true, 3, 5, false},  {true, 7, 9, false},           // CE and unknown families
      {false, 2, 6, false},                                // no version information at all
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.platformId << "/" << c.major);
    platform::VersionFacts facts;
    facts.obtained = c.obtained;
    facts.platformId = c.platformId;
    facts.majorVersion = c.major;
    EXPECT_EQ(c.supported, IsPlatformSupportedFor(facts));
  }
}

TEST(PlatformCheckTest, ThisMachineIsSupported) {
  EXPECT_TRUE(IsPlatformSupported());
}

}  // namespace
}  // namespace mirrane
