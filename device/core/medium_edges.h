// What tells one medium from another: the virtual drive, block size and count, and the first and
// last 64 KiB of its content, read from the library when the medium is announced and again when
// a lost library comes back.
//
// Thread rules: a MediumEdges is a plain value; ReadMediumEdges runs requests on the session it
// is given and may be called from any thread that may use that session.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "device/core/device_records.h"
#include "device/core/device_session.h"

namespace mirrane::device {

// The content that tells one medium from another: its geometry and its first and last 64 KiB.
struct MediumEdges {
  std::uint8_t virtualDrive = 0;
  std::uint16_t blockSize = 0;
  std::uint64_t blockCount = 0;
  bool noMedium = true;
  std::uint64_t tailFirst = 0;     // the first block of `tail`
  std::vector<std::uint8_t> head;  // blocks from 0
  std::vector<std::uint8_t> tail;  // blocks from tailFirst to the end
};

// Reads the edges of the medium that `announcement` announces on `session`, all of them by
// `deadline`; nullopt when the content cannot be read (the session failed, the library refused
// the reads). A library that lets the deadline pass has its session ended.
std::optional<MediumEdges> ReadMediumEdges(DeviceSession& session, const Announcement& announcement,
                                           std::chrono::steady_clock::time_point deadline);

// The same virtual drive, presence of a medium, block size and count, and edge positions.
bool SameGeometry(const MediumEdges& a, const MediumEdges& b);
// The same bytes in both edges.
bool SameContent(const MediumEdges& a, const MediumEdges& b);

// A short SHA-256 text of a medium's edges, for the log ("none" without a medium).
std::string Fingerprint(const MediumEdges& edges);

}  // namespace mirrane::device
