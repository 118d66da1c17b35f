/*
 * Turns the library's facts and counters about an image into text for the user; it builds strings
 * and prints nothing. The free functions work from their arguments alone, while SourceWatch keeps
 * the counters of its previous Poll and tells only what changed since then. Names go into the
 * messages just as they are passed in, so a URL that holds a password has to go through
 * DisplayName first.
 */
#include "image_facts.h"

#include <chrono>
#include <cstdio>

#include "progress.h"

namespace mirrane::share {
namespace {

// Seconds on the steady clock: only differences between two calls mean anything, and setting the
// system's time does not disturb them.
double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

bool IsUrl(const std::string& path) {
  return path.find("://") != std::string::npos;
}

bool IsWebUrl(const std::string& path) {
  return path.rfind("http://", 0) == 0 || path.rfind("https://", 0) == 0;
}

// Adds what the helper or server itself reported, on an indented line of its own; with an empty
// detail the text stays as it is, without a dangling "it said:".
std::string WithDetail(const std::string& text, const MirraneImageFacts& facts) {
  const std::string detail = facts.detail;
  return detail.empty() ? text : text + "\n  it said: " + detail;
}

}  // namespace

std::string DisplayName(const std::string& path) {
  const size_t scheme = path.find("://");
  if (scheme == std::string::npos) return path;
  const size_t start = scheme + 3;
  // The authority ends at the first of these characters, so an @ further on, in the path or the
  // query, is not taken for the end of a user name.
  const size_t end = path.find_first_of("/?#", start);
  const std::string authority =
      path.substr(start, end == std::string::npos ? std::string::npos : end - start);
  const size_t at = authority.rfind('@');
  if (at == std::string::npos) return path;
  const std::string user = authority.substr(0, authority.substr(0, at).find(':'));
  return path.substr(0, start) + user + "@" + authority.substr(at + 1) +
         (end == std::string::npos ? std::string() : path.substr(end));
}

std::string ImageSummary(const MirraneImageFacts& facts) {
  return std::string(facts.format) + ", " + Bytes(static_cast<double>(facts.virtualSize));
}

std::string ImageFactsProblem(const std::string& name, const MirraneImageFacts& facts, int result) {
  const std::string helper = facts.helper;
  switch (facts.problem) {
    case MIRRANE_IMAGE_NO_ANSWER:
      return WithDetail("cannot read the image at " + name +
                            ": the server does not answer\n  next: check the host and port of "
                            "the URL, and that the server runs and is reachable from here",
                        facts);
    case MIRRANE_IMAGE_NO_RANGE_REQUESTS:
      return "cannot read the image at " + name +
             ": the web server does not take range requests (it sends whole files only)\n"
             "  next: turn range requests on in the server (lighttpd: server.range-requests, "
             "nginx and Apache: on by default), or download the image and share the file";
    case MIRRANE_IMAGE_NOT_FOUND:
      return "cannot read the image at " + name +
             ": the web server has no such file (404)\n  next: check the path of the URL";
    case MIRRANE_IMAGE_HELPER_MISSING:
      if (helper == "qemu-nbd") {
        return name + " is a " + facts.format +
               " image, read through qemu-nbd, which is not installed\n  next: install it "
               "(Debian: apt install qemu-utils), or convert the image: qemu-img convert -O raw " +
               name + " " + name + ".raw";
      }
      return "cannot read the image at " + name + ": " + helper +
             " reads images from web servers and is not installed\n  next: install it "
             "(Debian: apt install nbdkit nbdkit-plugin-curl)";
    case MIRRANE_IMAGE_EXPORT_MISSING:
      return WithDetail("cannot read the image at " + name +
                            ": the NBD server has no export of that name\n  next: check the "
                            "export name after the port in the URL (nbdinfo --list URL shows "
                            "them)",
                        facts);
    case MIRRANE_IMAGE_FORMAT_NOT_HERE:
      return name + " is a " + facts.format +
             " image; on Windows only raw images can be shared\n  next: convert it first: "
             "qemu-img convert -O raw " +
             name + " " + name + ".raw";
    case MIRRANE_IMAGE_CANNOT_OPEN:
      // The only sign of a file in use is the word "lock" in the detail text, so this test has to
      // come before the general message below. URLs are left out because the advice is about a
      // local program that holds the file.
      if (!IsUrl(name) && std::string(facts.detail).find("lock") != std::string::npos) {
        return WithDetail("qemu-nbd cannot open the " + std::string(facts.format) + " image " +
                              name + ": another program has it open",
                          facts) +
               "\n  next: stop the program that uses it (a running virtual machine?), or share "
               "it without --write";
      }
      return WithDetail(IsUrl(name) ? "the server refused the image at " + name
                                    : "qemu-nbd cannot open the " + std::string(facts.format) +
                                          " image " + name,
                        facts) +
             (IsUrl(name) ? "" : "\n  next: check the image with qemu-img info " + name);
    default:
      break;
  }
  (void)result;
  return "the library cannot open the image " + name;
}

std::string ReadOnlyProblem(const std::string& name, const MirraneImageFacts& facts) {
  // The reasons are tried in order: for a web URL the fixed sentence replaces any detail,
  // otherwise the detail stands, and the general sentence fills in when there is none.
  std::string why = facts.detail;
  if (IsWebUrl(name)) why = "an image on a web server is read-only";
  if (why.empty()) why = "it opens for reading only";
  return "--write: " + name + " cannot be written: " + why + "\n  next: share it without --write" +
         (IsUrl(name) ? std::string(", or from a writable NBD export")
                      : std::string(", or make the file writable for this user"));
}

std::string PaddingNotice(const std::string& name, const MirraneImageFacts& facts, bool write) {
  // A 5000-byte image in 2048-byte blocks needs three blocks, or 6144 bytes, so its notice would
  // tell of 1144 zero bytes.
  if (facts.paddingBytes == 0) return {};
  char line[512];
  // A line that does not fit the buffer is cut at 511 characters and still terminated.
  std::snprintf(line, sizeof line,
                "Note: %s holds %llu bytes, not a whole number of %u-byte blocks: its last block "
                "is completed with %llu zero bytes%s.",
                name.c_str(), static_cast<unsigned long long>(facts.virtualSize), facts.blockSize,
                static_cast<unsigned long long>(facts.paddingBytes),
                write ? "; a write that puts anything but zeros there fails" : "");
  return line;
}

std::string SourceWatch::Poll(ExtractionContext* context) {
  MirraneSourceState now{};
  // Leaving here keeps last_ untouched, so the next usable answer is compared with the last one
  // that was used.
  if (CDExtractionGetSourceState(context, &now) != 0 || now.reconnects == 0) return {};
  // Counters that run backwards are the sign of a new context. With 3 failed transfers in last_
  // and 1 now, failedBefore_ grows by 3 and last_ starts from zero, so failedTransfers() gives 4
  // at the end of this Poll.
  if (now.losses < last_.losses || now.failedTransfers < last_.failedTransfers) {
    // A new connection, with a new drive: what the old one counted stays counted.
    failedBefore_ += last_.failedTransfers;
    last_ = MirraneSourceState{};
  }
  std::string told;
  char line[512];
  // A source may be lost and return between two Polls; the rise in returns shows this even though
  // lost is 0 again. Both lines are then told at once, joined by a line break.
  if (now.losses > last_.losses && (now.lost != 0 || now.returns > last_.returns)) {
    lostSince_ = Now();
    std::snprintf(line, sizeof line,
                  "The source of %s was lost; the device's requests wait up to 60 s while it is "
                  "connected again.",
                  name_.c_str());
    told = line;
  }
  if (now.returns > last_.returns) {
    std::snprintf(line, sizeof line, "%sThe source of %s is back after %.1f s.",
                  told.empty() ? "" : "\n", name_.c_str(), Now() - lostSince_);
    told += line;
  } else if (now.gone != 0 && last_.gone == 0) {
    // Told only on the step of gone from zero to nonzero, so a source that stays away does not
    // repeat the line at each Poll.
    std::snprintf(line, sizeof line,
                  "The source of %s did not come back: the device gets errors for its requests "
                  "(each later request tries it again once).",
                  name_.c_str());
    if (!told.empty()) told += '\n';
    told += line;
  }
  last_ = now;
  return told;
}

}  // namespace mirrane::share
