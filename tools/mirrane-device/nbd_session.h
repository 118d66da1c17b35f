// One NBD client connection: the fixed newstyle negotiation, then the transmission phase with
// simple replies. Requests are answered in the order they arrive.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tools/mirrane-device/nbd_server.h"

namespace mirrane::device {

class NbdSession {
 public:
  NbdSession(int fd, const ExportDirectory& exports);
  // Serves the client until it disconnects or breaks the protocol; does not close the socket.
  void Run();

 private:
  enum class Next { kContinue, kTransmit, kClose };

  bool Negotiate();
  Next HandleOption(uint32_t option, std::vector<uint8_t>& data);
  Next HandleExportName(const std::vector<uint8_t>& data);
  Next HandleInfoOrGo(uint32_t option, const std::vector<uint8_t>& data);
  Next HandleList(uint32_t option, const std::vector<uint8_t>& data);
  bool SendReply(uint32_t option, uint32_t type, const void* data, size_t length);
  bool SendError(uint32_t option, uint32_t type, const std::string& message);
  uint16_t TransmissionFlags(const NbdExport::Geometry& geometry) const;

  void Transmit();
  bool SendSimpleReply(uint64_t cookie, uint32_t error);
  bool Discard(uint64_t length);

  const int fd_;
  const ExportDirectory& exports_;
  const std::string peer_;
  bool noZeroes_ = false;
  std::shared_ptr<NbdExport> export_;
  uint64_t requests_ = 0;
  uint64_t bytesRead_ = 0;
  uint64_t bytesWritten_ = 0;
};

}  // namespace mirrane::device
