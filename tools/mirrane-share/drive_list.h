// mirrane-share --list: the drives the library can share, with what the system tells about
// them, as a table or as JSON.
#pragma once

#include <string>
#include <vector>

#include "drive_facts.h"
#include "mirrane/mirrane.h"

namespace mirrane::share {

struct DriveRow {
  std::string name;
  std::string kind;
  DriveFacts facts;
};

// The library's entries with their facts.
std::vector<DriveRow> ListDrives();

std::string DriveTable(const std::vector<DriveRow>& rows);
// A JSON array of objects: name, kind, size_bytes (null when unknown), model, label,
// backing_file (the file behind a loop device; each empty when unknown or none), mount_points,
// in_use: what the table shows.
std::string DriveJson(const std::vector<DriveRow>& rows);

// An image as a share would serve it (list --image): a table of one row, or a JSON array of one
// object (name, format, format_probed, virtual_size_bytes, block_size, padding_bytes,
// writable).
std::string ImageTable(const std::string& name, const MirraneImageFacts& facts);
std::string ImageJson(const std::string& name, const MirraneImageFacts& facts);

}  // namespace mirrane::share
