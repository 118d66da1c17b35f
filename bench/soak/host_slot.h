// The library's side of one virtual drive: a context that shares an image entry with the
// device over TLS, and the trouble the soak makes for it: random closes followed by a new
// connection, medium changes that rewrite the image's change region while the medium is out,
// and, when the device drops the connection, a new connection.
#pragma once

#include <atomic>
#include <cstdint>
#include <random>
#include <string>

#include "bench/soak/shared_state.h"
#include "mirrane/mirrane.h"

namespace soak {

struct DeviceAddress {
  std::string host;
  int port;
  std::string user;
  std::string password;
  std::string pin;  // SHA-256 fingerprint of the device's certificate
};

class HostSlot {
 public:
  HostSlot(int drive, std::string imagePath, const DeviceAddress* device, SharedState* shared);
  HostSlot(const HostSlot&) = delete;
  HostSlot& operator=(const HostSlot&) = delete;

  // Connects, serves and troubles the drive until `stop` is set; closes it at the end.
  void Run(const std::atomic<bool>& stop);

 private:
  // The worker-ended notification, posted from the library's worker thread.
  struct Sink {
    MirraneNotifySink base;
    std::atomic<bool> ended{false};
  };
  static void Post(MirraneNotifySink* sink, unsigned int message, uintptr_t wParam,
                   intptr_t lParam);

  bool Connect();
  void Close();
  // Waits up to `milliseconds`; false when the stop came or the connection ended meanwhile.
  bool Serve(const std::atomic<bool>& stop, int milliseconds);
  bool ChangeMedium(const std::atomic<bool>& stop);
  bool RewriteChangeRegion(std::uint64_t generation);

  const int drive_;
  const std::string imagePath_;
  const DeviceAddress* const device_;
  SharedState* const shared_;
  std::mt19937_64 random_;
  Sink sink_;
  ExtractionContext* context_ = nullptr;
  RedirectableObject* entry_ = nullptr;
};

}  // namespace soak
