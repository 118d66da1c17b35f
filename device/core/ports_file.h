// The ports file: where a running device tells the addresses it listens on, for the scripts and
// tests that start it with port 0 and for anyone who must not scrape its log. Two lines,
//   library=HOST:PORT       the address of the library's port (IPv6 in brackets)
//   nbd=URI                 where nbdkit serves the exports (when the launcher told it)
// written once the device listens, whole or not at all (a reader never sees half a file), and
// removed when the device stops. The file is written through a new temporary file beside it,
// made without following links, and a file that is there already is only replaced when it is a
// ports file itself (a device's of before): a mistyped path loses nobody's file.
//
// Thread rules: none of its own; one device writes its file once and removes it at its stop.
// POSIX only.
#pragma once

#include <string>

namespace mirrane::device {

bool WritePortsFile(const std::string& path, const std::string& library, const std::string& nbdUri,
                    std::string* error);
// Removes the file at `path` when it is a ports file (and not a link); true when it did.
bool RemovePortsFile(const std::string& path);

}  // namespace mirrane::device
