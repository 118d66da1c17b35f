#include "device/core/ports_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/rand.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace mirrane::device {
namespace {

// Longer than any ports file: a longer file is something else.
constexpr std::size_t kLongestPortsFile = 8192;

enum class Existing { kNone, kPortsFile, kOther };

// What is at `path`: nothing, a ports file, or anything else (a link, a folder, a device, a file
// with other content, one that cannot be read). `why` says what, for the other kinds.
Existing Examine(const std::string& path, std::string* why) {
  struct stat link {};
  if (lstat(path.c_str(), &link) != 0) {
    if (errno == ENOENT) return Existing::kNone;
    *why = std::strerror(errno);
    return Existing::kOther;
  }
  if (S_ISLNK(link.st_mode)) {
    *why = "it is a symbolic link";
    return Existing::kOther;
  }
  if (!S_ISREG(link.st_mode)) {
    *why = "it is not a regular file";
    return Existing::kOther;
  }
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *why = std::string("it cannot be read: ") + std::strerror(errno);
    return Existing::kOther;
  }
  std::string text(kLongestPortsFile + 1, '\0');
  std::size_t length = 0;
  for (ssize_t got = 0; length < text.size(); length += static_cast<std::size_t>(got)) {
    got = read(fd, text.data() + length, text.size() - length);
    if (got < 0 && errno == EINTR) {
      got = 0;
      continue;
    }
    if (got <= 0) break;
  }
  close(fd);
  text.resize(length);
  bool ports = !text.empty() && text.size() <= kLongestPortsFile && text.back() == '\n';
  for (std::size_t start = 0; ports && start < text.size();) {
    const std::size_t end = text.find('\n', start);
    const std::string line = text.substr(start, end - start);
    ports = line.rfind("library=", 0) == 0 || line.rfind("nbd=", 0) == 0;
    start = end + 1;
  }
  if (!ports) *why = "it is not a ports file (library= and nbd= lines)";
  return ports ? Existing::kPortsFile : Existing::kOther;
}

// A new file beside `path` that nobody else had: created exclusively, never through a link.
int CreateTemporary(const std::string& path, std::string* temporary) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    unsigned char random[6];
    if (RAND_bytes(random, sizeof(random)) != 1) break;
    char suffix[2 * sizeof(random) + 1];
    for (std::size_t i = 0; i < sizeof(random); ++i) {
      std::snprintf(suffix + 2 * i, 3, "%02x", random[i]);
    }
    *temporary = path + ".tmp-" + suffix;
    const int fd =
        open(temporary->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

}  // namespace

bool WritePortsFile(const std::string& path, const std::string& library, const std::string& nbdUri,
                    std::string* error) {
  std::string text = "library=" + library + "\n";
  if (!nbdUri.empty()) text += "nbd=" + nbdUri + "\n";
  std::string why;
  if (Examine(path, &why) == Existing::kOther) {
    *error = "ports-file: " + path + " is there already and " + why +
             "; it is left alone: give a path where nothing is, or remove it";
    return false;
  }
  // Written beside the file and renamed over it, so that the file appears complete.
  std::string temporary;
  const int fd = CreateTemporary(path, &temporary);
  if (fd < 0) {
    *error = "ports-file: cannot create a file beside " + path + ": " + std::strerror(errno);
    return false;
  }
  const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  const int saved = errno;
  const bool closed = close(fd) == 0;
  if (!written || !closed || rename(temporary.c_str(), path.c_str()) != 0) {
    *error = "ports-file: cannot write " + path + ": " + std::strerror(written ? errno : saved);
    unlink(temporary.c_str());
    return false;
  }
  return true;
}

bool RemovePortsFile(const std::string& path) {
  std::string why;
  return Examine(path, &why) == Existing::kPortsFile && unlink(path.c_str()) == 0;
}

}  // namespace mirrane::device
