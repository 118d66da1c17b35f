/*
 * Writes the library's address, and the NBD URI when there is one, as key=value lines to a file
 * that a reader sees complete or not at all.
 */
#include "device/nbdkit-plugin/ports_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace mirrane::device {

bool WritePortsFile(const std::string& path, const std::string& library, const std::string& nbdUri,
                    std::string* error) {
  std::string text = "library=" + library + "\n";
  if (!nbdUri.empty()) text += "nbd=" + nbdUri + "\n";
  // Written beside the file and renamed over it, so that the file appears complete.
  const std::string temporary = path + ".tmp" + std::to_string(getpid());
  // O_TRUNC clears what an earlier process with the same id may have left under this name.
  const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    *error = "ports-file: cannot create " + temporary + ": " + std::strerror(errno);
    return false;
  }
  const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  const int saved = errno;
  const bool closed = close(fd) == 0;
  // The rename runs only after a full write and a clean close, so a failure leaves any earlier
  // file at the path as it was. A failed write is reported from the saved errno, because close may
  // change it.
  if (!written || !closed || rename(temporary.c_str(), path.c_str()) != 0) {
    *error = "ports-file: cannot write " + path + ": " + std::strerror(written ? errno : saved);
    unlink(temporary.c_str());
    return false;
  }
  return true;
}

}  // namespace mirrane::device
