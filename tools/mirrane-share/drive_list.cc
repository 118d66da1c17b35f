#include "drive_list.h"

#include <algorithm>
#include <cstdio>

#include "mirrane/mirrane.h"
#include "progress.h"
#include "system_text.h"

namespace mirrane::share {
namespace {

const char* KindName(int kind) {
  switch (kind) {
    case MIRRANE_KIND_REMOVABLE:
      return "removable disk";
    case MIRRANE_KIND_PARTITION:
      return "partition";
    case MIRRANE_KIND_CDROM:
      return "CD/DVD-ROM";
    case MIRRANE_KIND_HARD_DISK:
      return "hard disk";
    default:
      return "unknown";
  }
}

// What a row's kind says. The library serves a loop device as the kind it looks like, and a
// whole disk that holds a file system without a partition table as a partition; to the user the
// one is a file and the other a disk all the same.
std::string KindOf(int kind, const DriveFacts& facts) {
  if (!facts.backingFile.empty()) return "loop device";
  if (kind == MIRRANE_KIND_PARTITION && facts.wholeDisk) {
    return KindName(facts.removable ? MIRRANE_KIND_REMOVABLE : MIRRANE_KIND_HARD_DISK);
  }
  return KindName(kind);
}

// A JSON string: quotes, backslashes and control characters escaped; other bytes as they are
// (the tool's texts are UTF-8 wherever JSON is read).
std::string Quoted(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    // Without the cast, UTF-8 bytes above 0x7f would be negative where char is signed, and would
    // be escaped like control characters.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", byte);
      out += escape;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string Joined(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? ", " : "") + parts[i];
  return out;
}

}  // namespace

std::vector<DriveRow> ListDrives() {
  std::vector<DriveRow> rows;
  RedirectableObject** list = CDExtractionEnumerateDrives();
  for (RedirectableObject** at = list; at != nullptr && *at != nullptr; ++at) {
    DriveRow row;
    row.name = EntryName(*at);
    // assign(1, ...): GCC 12 at -O3 warns falsely on assigning a short literal here.
    if (row.name.empty()) row.name.assign(1, '?');
    row.facts = ReadDriveFacts(row.name);
    row.kind = KindOf(CDExtractionGetRedirectableObjectType(*at), row.facts);
    rows.push_back(std::move(row));
  }
  if (list != nullptr) CDExtractionReleaseDriveEnumeration(list);
  return rows;
}

std::string DriveTable(const std::vector<DriveRow>& rows) {
  if (rows.empty()) return "No drive can be shared here. An image file can: --image FILE.\n";
  struct Line {
    std::string cells[6];
  };
  std::vector<Line> lines{{{"NAME", "KIND", "SIZE", "MODEL/LABEL", "IN USE", "MOUNTED ON"}}};
  for (const DriveRow& row : rows) {
    std::string identity = row.facts.model.empty() ? row.facts.backingFile : row.facts.model;
    if (!row.facts.label.empty()) {
      identity += (identity.empty() ? "" : " / ") + row.facts.label;
    }
    lines.push_back(
        {{row.name, row.kind,
          row.facts.sizeBytes > 0 ? Bytes(static_cast<double>(row.facts.sizeBytes)) : "-",
          identity.empty() ? "-" : identity, row.facts.inUse ? "yes" : "no",
          row.facts.mountPoints.empty() ? "-" : Joined(row.facts.mountPoints)}});
  }
  size_t widths[6] = {};
  for (const Line& line : lines) {
    for (int i = 0; i < 6; ++i) widths[i] = std::max(widths[i], line.cells[i].size());
  }
  std::string out;
  for (const Line& line : lines) {
    std::string text;
    for (int i = 0; i < 6; ++i) {
      text += line.cells[i];
      if (i < 5) text += std::string(widths[i] - line.cells[i].size() + 2, ' ');
    }
    while (!text.empty() && text.back() == ' ') text.pop_back();
    out += text + "\n";
  }
  return out;
}

std::string DriveJson(const std::vector<DriveRow>& rows) {
  std::string out = "[";
  for (size_t i = 0; i < rows.size(); ++i) {
    const DriveRow& row = rows[i];
    std::string points;
    for (size_t k = 0; k < row.facts.mountPoints.size(); ++k) {
      points += (k ? ", " : "") + Quoted(row.facts.mountPoints[k]);
    }
    out += i ? ",\n  {" : "\n  {";
    out += "\"name\": " + Quoted(row.name) + ", \"kind\": " + Quoted(row.kind) +
           ", \"size_bytes\": " +
           (row.facts.sizeBytes > 0 ? std::to_string(row.facts.sizeBytes) : "null") +
           ", \"model\": " + Quoted(row.facts.model) + ", \"label\": " + Quoted(row.facts.label) +
           ", \"backing_file\": " + Quoted(row.facts.backingFile) + ", \"mount_points\": [" +
           points + "], \"in_use\": " + (row.facts.inUse ? "true" : "false") + "}";
  }
  return out + (rows.empty() ? "]\n" : "\n]\n");
}

std::string ImageTable(const std::string& name, const MirraneImageFacts& facts) {
  std::string out = "NAME  FORMAT  VIRTUAL SIZE  BLOCK  PADDING  WRITABLE\n";
  out += name + "  " + facts.format + "  " + Bytes(static_cast<double>(facts.virtualSize)) + " (" +
         std::to_string(facts.virtualSize) + " bytes)  " + std::to_string(facts.blockSize) + "  " +
         std::to_string(facts.paddingBytes) + "  " + (facts.writable ? "yes" : "no") + "\n";
  return out;
}

std::string ImageJson(const std::string& name, const MirraneImageFacts& facts) {
  return "[\n  {\"name\": " + Quoted(name) + ", \"format\": " + Quoted(facts.format) +
         ", \"format_probed\": " + (facts.probed ? "true" : "false") +
         ", \"virtual_size_bytes\": " + std::to_string(facts.virtualSize) +
         ", \"block_size\": " + std::to_string(facts.blockSize) +
         ", \"padding_bytes\": " + std::to_string(facts.paddingBytes) +
         ", \"writable\": " + (facts.writable ? "true" : "false") + "}\n]\n";
}

}  // namespace mirrane::share
