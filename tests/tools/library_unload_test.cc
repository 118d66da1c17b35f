// A name lookup that its caller gave up at the connect deadline goes on in the library's code on
// a thread of its own; a host that closes and unloads the library meanwhile must not pull that
// code out from under it. The shared library therefore stays loaded once loaded.
#include <gtest/gtest.h>

#include <string>

#include "tests/tools/tool_test_util.h"

namespace mirrane::tools_test {
namespace {

// In a process of its own (this test program links the library, which would keep it loaded):
// Python's ctypes loads it, initialises and cleans it up, closes it, and looks whether it is still
// mapped.
TEST(LibraryUnload, TheSharedLibraryStaysLoadedAfterTheHostClosesIt) {
  const std::string path = std::string(MIRRANE_TOOLS_LIB_DIR) + "/libmirrane.so";
  const std::string script =
      "import ctypes, _ctypes, sys\n"
      "lib = ctypes.CDLL(sys.argv[1])\n"
      "assert lib.CDExtractionInitLibrary(1, 1) >= 0\n"
      "assert lib.CDExtractionCleanupLibrary() == 0\n"
      "_ctypes.dlclose(lib._handle)\n"
      "mapped = any('libmirrane' in line for line in open('/proc/self/maps'))\n"
      "print('still mapped' if mapped else 'unloaded')\n";
  CommandResult run =
      RunCommand("/usr/bin/python3 -c \"$(cat <<'PY'\n" + script + "PY\n)\" " + path + " 2>&1");
  EXPECT_EQ(run.exitCode, 0) << run.output;
  EXPECT_TRUE(Contains(run.output, "still mapped")) << run.output;
}

}  // namespace
}  // namespace mirrane::tools_test
