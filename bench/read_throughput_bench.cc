// Read throughput of a shared image: the library serves an image entry to the reference device
// over loopback, and the device reads the whole image with requests of several sizes.
//   read_throughput_bench [megabytes [blocks per request]]
// With a number of blocks per request, only requests of that size are read (one pass over the
// image), so that one pass can be traced (strace -c -f).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "device/core/device.h"
#include "mirrane/mirrane.h"

namespace {

int Fail(const char* what) {
  std::fprintf(stderr, "read_throughput_bench: %s\n", what);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
  const std::size_t size = megabytes << 20;
  const std::filesystem::path path =
      std::filesystem::temp_directory_path() / "mirrane-read-throughput.iso";
  {
    std::vector<char> chunk(1 << 20);
    for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 131);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    for (std::size_t written = 0; written < size; written += chunk.size()) {
      out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    }
  }

  if (CDExtractionInitLibrary(1, 1) != 0) return Fail("the library does not start");
  mirrane::device::DeviceConfig config;
  config.acceptAnyUser = true;
  std::string error;
  auto device = mirrane::device::DeviceServer::Start(config, &error);
  if (!device) return Fail(error.c_str());
  RedirectableObject* entry =
      CDExtractionCreateImageObjectW(path.wstring().c_str(), MIRRANE_KIND_CDROM);
  ExtractionContext* context = CDExtractionInit();
  int result = CDExtractionEstablishConnectionW(context, L"127.0.0.1", device->port(), 0, L"bench",
                                                L"bench", 0, entry, 0, nullptr);
  if (result != 0) return Fail(CDExtractionGetErrorStringA(result));
  auto session = device->WaitForSession(10000);
  if (!session) return Fail("no session");

  const std::uint32_t blocks = static_cast<std::uint32_t>(size / 2048);
  std::printf("image of %zu MiB, 2048-byte blocks, loopback TCP\n", megabytes);
  std::vector<std::uint16_t> sizes{16, 32, 256, 1024, 16384};
  if (argc > 2) sizes = {static_cast<std::uint16_t>(std::strtoul(argv[2], nullptr, 10))};
  for (std::uint16_t perRequest : sizes) {
    if (perRequest == 0) return Fail("a request reads at least one block");
    auto started = std::chrono::steady_clock::now();
    for (std::uint32_t first = 0; first < blocks; first += perRequest) {
      std::uint16_t count =
          static_cast<std::uint16_t>(std::min<std::uint32_t>(perRequest, blocks - first));
      mirrane::device::ReadReply reply;
      if (!session->Read(first, count, &reply) || reply.status != 0) return Fail("read failed");
    }
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("%6u blocks per request (%7u KiB): %8.1f MiB/s, %8.0f requests/s\n", perRequest,
                perRequest * 2u, static_cast<double>(megabytes) / seconds,
                (blocks / perRequest) / seconds);
  }
  CDExtractionCloseConnection(context);
  CDExtractionCleanup(context);
  CDExtractionReleaseRedirectableObject(entry);
  device->Stop();
  CDExtractionCleanupLibrary();
  std::filesystem::remove(path);
  return 0;
}
