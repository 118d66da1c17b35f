/*
 * Turns failures into sentences that tell the user what went wrong and what to try next.
 * ConnectAdvice chooses by the result code and leaves the details to the helpers above it, which
 * look at the cause, the certificate or the way the other side behaved; ConnectExitStatus reads
 * the same failure for the exit status. ImageProblem and OutputProblem inspect the file system
 * instead, and DiscChangeAdvice draws on the first of them. In the functions that return text, an
 * empty string means that there is nothing to say.
 */
#include "advice.h"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "base/host_port.h"
#include "exit_status.h"
#include "mirrane/mirrane.h"
#include "system_text.h"

namespace mirrane::share {
namespace {

namespace fs = std::filesystem;

// The library waits this long for the device's first answer.
constexpr double kAnswerWaitSeconds = 5.0;

// HOST:PORT, an IPv6 address in brackets.
std::string Address(const ConnectFailure& failure) {
  // The cast keeps only the low 16 bits, so the port must already lie within 0 to 65535.
  return base::JoinHostPort(failure.host, static_cast<std::uint16_t>(failure.port));
}

std::string NbdAdvice(const ConnectFailure& failure) {
  return Address(failure) +
         " is an NBD server, not the port where the device listens for the library: give the "
         "device's library port (mirrane-device --listen, 443 by default), with --secure if it "
         "uses TLS";
}

// Lowers the first letter because the text follows a colon within a sentence: "Permission denied"
// becomes "permission denied". The cast to unsigned char is needed since std::tolower is undefined
// for negative values other than EOF.
std::string Reason(const std::error_code& error) {
  std::string text = error.message();
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// errno values belong to the generic category, which gives them their POSIX meaning.
std::string Reason(int error) {
  return Reason(std::error_code(error, std::generic_category()));
}

std::string UnreachableAdvice(const ConnectFailure& failure) {
  const std::string address = Address(failure);
  switch (failure.cause) {
    case MIRRANE_CONNECT_REFUSED:
      return "connection refused by " + address + ": nothing listens on port " +
             std::to_string(failure.port) + " there; is the device on, and is " +
             std::to_string(failure.port) + " its port?";
    case MIRRANE_CONNECT_TIMED_OUT:
      return address + " does not answer: check the address, and that no firewall is in between";
    case MIRRANE_CONNECT_UNREACHABLE:
      return "no route to " + failure.host + ": check the address and the network";
    case MIRRANE_CONNECT_NAME_UNKNOWN:
      return "the name " + failure.host + " is not known: check it, or give the device's address";
    case MIRRANE_CONNECT_NAME_NOT_ANSWERED:
      return "no name server answered for " + failure.host +
             ": check the network and its name servers, or give the device's address";
    default:
      return "could not connect to " + address + ": check the address and the network";
  }
}

// The fingerprint comes twice when it is known: once to compare, once as the value to copy after
// --pin. Without it the last sentence simply ends at --pin.
std::string PinAdvice(const ConnectFailure& failure) {
  std::string text = "the device's certificate does not match --pin " + failure.pin;
  if (!failure.fingerprint.empty()) text += ": its SHA-256 fingerprint is " + failure.fingerprint;
  text += "\n  next: check that " + Address(failure) +
          " is your device; if its certificate was renewed, pin the new one with --pin";
  if (!failure.fingerprint.empty()) text += " " + failure.fingerprint;
  return text;
}

// A pin takes precedence: once one was given, the mismatch is what matters, and certificateProblem
// is not looked at. Otherwise the switch sets what failed and the remedy together, so a new case
// must fill both strings.
std::string CertificateAdvice(const ConnectFailure& failure) {
  if (!failure.pin.empty()) return PinAdvice(failure);
  std::string check;
  std::string step;
  switch (failure.certificateProblem) {
    case MIRRANE_CERTIFICATE_UNKNOWN_ISSUER:
      check = "unknown issuer";
      step = "trust the CA that issued it with --ca-file FILE";
      break;
    case MIRRANE_CERTIFICATE_NAME_MISMATCH:
      check = "name mismatch: it was not issued for " + failure.host;
      step = "connect with the name or address it was issued for";
      break;
    case MIRRANE_CERTIFICATE_EXPIRED:
      check = "expired";
      step = "renew the device's certificate, or check this computer's clock";
      break;
    case MIRRANE_CERTIFICATE_NOT_YET_VALID:
      check = "not valid yet";
      step = "check the clocks of this computer and the device";
      break;
    case MIRRANE_CERTIFICATE_MISSING:
      check = "the device offered none";
      step = "give the device a certificate";
      break;
    default:
      check = "it failed verification";
      step = "trust its CA with --ca-file FILE";
      break;
  }
  std::string text = "the device's certificate is not trusted: " + check;
  if (!failure.certificateText.empty()) text += " (" + failure.certificateText + ")";
  text += "\n  next: " + step;
  // The pin is offered as an alternative only when there is a fingerprint to put into it.
  if (!failure.fingerprint.empty()) {
    text += ";\n  or, if this is your device's own certificate: --pin " + failure.fingerprint;
  }
  return text;
}

// The order goes from the surest sign to the weakest. An NBD greeting settles the matter; failing
// that, a plain connection that ended early hints at a device that expects TLS. With --secure
// already in use that hint would be pointless, so the general question is asked.
std::string SilenceAdvice(const ConnectFailure& failure) {
  if (failure.greeting == Greeting::kNbd) return NbdAdvice(failure);
  if (!failure.secure && CameBackAtOnce(failure.seconds)) {
    return "the device at " + Address(failure) +
           " ended the connection without answering: it may expect TLS; try again with --secure";
  }
  return "the device did not answer: is " + Address(failure) + " the device's address and port?";
}

}  // namespace

// Separates an early end from a wait that ran out. The limit is 5.0 * 0.8, about 4 seconds: a
// failure after 0.1 seconds came back at once, one after 5 seconds did not, and the margin allows
// for a timeout measured slightly short.
bool CameBackAtOnce(double seconds) {
  return seconds < kAnswerWaitSeconds * 0.8;
}

std::string ConnectAdvice(const ConnectFailure& failure) {
  switch (failure.result) {
    case MIRRANE_E_CONNECT_FAILED:
      return UnreachableAdvice(failure);
    case MIRRANE_E_HOST_NOT_FOUND:
      return "the name " + failure.host + " is not known: check it, or give the device's address";
    case MIRRANE_E_DEVICE_NOT_SUPPORTED:
    case MIRRANE_E_PROTOCOL_ERROR:
    case MIRRANE_E_CONNECTION_CLOSED:
    case MIRRANE_E_READ_ERROR:
    case MIRRANE_E_READ_TIMEOUT:
      return SilenceAdvice(failure);
    case MIRRANE_E_SSL_NOT_AVAILABLE:
      // Leaving out --secure is no remedy for someone who did not use it, so a plain connection
      // gets no advice here.
      if (!failure.secure) return {};
      if (failure.greeting == Greeting::kNbd) return NbdAdvice(failure);
      return "the TLS handshake with " + Address(failure) +
             " failed: if the device does not use TLS on this port, leave out --secure";
    case MIRRANE_E_NO_SUCH_STORAGE_NUMBER:
      // Suggests a different drive from the refused one: 2 after drive 1, and 1 after any other.
      return "the device refused virtual drive " + std::to_string(failure.virtualDrive) +
             ": another library shares that drive already, or the device has no such drive\n"
             "  next: try --virtual-drive " +
             std::to_string(failure.virtualDrive == 1 ? 2 : 1);
    case MIRRANE_E_WRITE_NOT_ALLOWED:
      return "the device does not accept write support\n"
             "  next: leave out --write to share read-only";
    case MIRRANE_E_CERTIFICATE_NOT_VERIFIED:
      return CertificateAdvice(failure);
    case MIRRANE_E_AUTHENTICATION_FAILED:
      return "the device refused the user name or the password: check --user and the password";
    case MIRRANE_E_NO_PERMISSION:
      // The reference device answers a locked-out address so, without checking the password.
      return "the device refused the login without checking it: this address is locked out "
             "after too many failed logins, or this user may not use the device\n"
             "  next: wait a minute (the device's --lockout-time) and try again with the right "
             "password";
    case MIRRANE_E_NOT_AVAILABLE:
      return "the device is busy checking other logins and did not check this one\n"
             "  next: try again in a few seconds";
    // The text was prepared by whoever filled in the failure and is passed on unchanged, even when
    // it is empty.
    case MIRRANE_E_CANNOT_OPEN_DRIVE:
    case MIRRANE_E_LOCK_FAILED:
      return failure.driveProblem;
    case MIRRANE_E_INVALID_ARGUMENT:
      return "the library cannot use the user name, the password or the device's name as "
             "given: one of them holds a character that cannot be sent; check them";
    default:
      return {};
  }
}

// The greeting can override the status that the result code alone would give. For these two codes,
// anything but kOther counts as a network failure; with kOther, and for the remaining codes,
// exit_status::OfResult decides.
int ConnectExitStatus(const ConnectFailure& failure) {
  switch (failure.result) {
    case MIRRANE_E_DEVICE_NOT_SUPPORTED:
    case MIRRANE_E_PROTOCOL_ERROR:
      // No device spoke: nothing answered, or the port is another server's.
      if (failure.greeting != Greeting::kOther) return exit_status::kNetwork;
      break;
    default:
      break;
  }
  return exit_status::OfResult(failure.result);
}

std::string DiscChangeAdvice(int result, const std::string& next) {
  switch (result) {
    case MIRRANE_E_DEVICE_NOT_SUPPORTED:
      return "the device speaks protocol 1.01, which cannot change the medium while connected\n"
             "  next: to use " +
             next + ", end this share (Ctrl-C) and share it alone";
    case MIRRANE_E_CANNOT_OPEN_DRIVE:
    case MIRRANE_E_NO_MEDIUM: {
      // The file is examined now, after the failure, so it may look fine again by this time. Then,
      // and for a URL, which ImageProblem does not judge, the general sentence is used.
      const std::string problem = ImageProblem(next);
      return (problem.empty() ? "the library cannot open " + next : problem) +
             "\n  next: put the file back, then ask for the next disc again";
    }
    default:
      return {};
  }
}

bool IsImageUrl(const std::string& path) {
#ifdef _WIN32
  (void)path;
  return false;
#else
  // rfind with position 0 tests only the start of the path, so a scheme further inside a file name
  // does not count. The comparison is exact, in lower case.
  for (const char* scheme :
       {"nbd://", "nbds://", "nbd+unix://", "nbds+unix://", "http://", "https://"}) {
    if (path.rfind(scheme, 0) == 0) return true;
  }
  return false;
#endif
}

// The checks run from the coarse to the fine, so the first problem found is the one that explains
// the later ones: a directory, for example, is named as such before an attempt to read it.
std::string ImageProblem(const std::string& path, uint64_t blockSize) {
  // The library reaches an image behind a URL; what is wrong with it shows when it connects.
  if (IsImageUrl(path)) return {};
  const fs::path file = PathOf(path);
  std::error_code error;
  const fs::file_status status = fs::status(file, error);
  if (error || !fs::exists(status)) {
    // A missing file can show as a status of not_found or as an error code, and both lead to this
    // sentence. Other errors, such as a folder that may not be searched, keep their own reason.
    if (!error || error == std::errc::no_such_file_or_directory) return path + " does not exist";
    return path + " cannot be reached: " + Reason(error);
  }
  if (fs::is_directory(status)) return path + " is a directory, not an image file";
  if (!fs::is_regular_file(status)) return path + " is not a regular file";
  std::ifstream in(file, std::ios::binary);
  if (!in) return path + " cannot be read: " + Reason(errno != 0 ? errno : EACCES);
  const uintmax_t size = fs::file_size(file, error);
  if (!error && size == 0) return path + " is empty";
  // Only a file shorter than one block is refused: with a block size of 2048, 1000 bytes fail and
  // 3000 pass, though that is no whole number of blocks. If the size cannot be read, the file
  // passes as well.
  if (!error && size < blockSize) {
    return path + " is smaller than one block: " + std::to_string(size) + " bytes, a block is " +
           std::to_string(blockSize) + " (an image of a CD-ROM holds 2048-byte blocks, of a disk " +
           "512-byte ones)";
  }
  return {};
}

// Checks the output before the copy starts. What can be told from the path and the file's status
// comes first, and only then is the file opened for a trial, so that a device or a pipe is not
// opened at all.
std::string OutputProblem(const std::string& path, const std::string& source) {
  if (path == "-") {
    return "copy writes an image file, not standard output: give the output a file name "
           "(./- names a file called -)";
  }
  const fs::path file = PathOf(path);
  std::error_code error;
  if (fs::is_directory(file, error)) return "the output " + path + " is a directory";
  const fs::file_status status = fs::status(file, error);
  // Compares the files and not their spelling, so "./a.img", "a.img" and a link to it count as the
  // same. The overload with an error code returns false instead of throwing when the source is no
  // local file.
  if (!source.empty() && fs::exists(status) && fs::equivalent(file, PathOf(source), error)) {
    return "the output " + path + " is what is copied" +
           (path == source ? std::string() : " (" + source + ")") +
           ": the copy would destroy it; give another output file";
  }
  // Both kinds of device are refused, but the hint about writing to a drive is added only for
  // block devices.
  if (fs::is_block_file(status) || fs::is_character_file(status)) {
    return "the output " + path +
           " is a device, not a file: copy writes an image file; give the output a file name" +
           (fs::is_block_file(status)
                ? " (to write an image onto a drive, use a tool made for that, such as dd)"
                : "");
  }
  if (fs::exists(status) && !fs::is_regular_file(status)) {
    return "the output " + path +
           " is not a regular file: copy writes an image file; give the "
           "output a file name";
  }
  // Must be noted before the trial, since opening the stream creates a missing file.
  const bool existed = fs::exists(file, error);
  // A successful call does not reset errno, so an old value could otherwise pass for the reason of
  // this failure.
  errno = 0;
  // Append mode creates a missing file yet keeps the contents of an existing one; the default mode
  // would empty it during a mere check.
  std::ofstream out(file, std::ios::binary | std::ios::app);
  if (!out) {
    // Saved at once, because the folder check below may change errno.
    const int reason = errno;
    // A bare name such as "out.img" has no parent path, so the current folder stands in for it.
    const fs::path folder = file.has_parent_path() ? file.parent_path() : fs::path(".");
    if (!fs::is_directory(folder, error)) {
      return "cannot create the output " + path + ": its folder does not exist";
    }
    return "cannot create the output " + path + ": " + Reason(reason != 0 ? reason : EACCES);
  }
  // Closed before the removal, as Windows does not normally delete a file that is still open. Only
  // a file that the trial itself created is removed.
  out.close();
  if (!existed) fs::remove(file, error);
  return {};
}

}  // namespace mirrane::share
