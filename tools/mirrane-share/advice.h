// Messages that say what to do: the failures a user meets, each turned into its cause and the
// next step, with the library's message and result code kept beside them.
#pragma once

#include <cstdint>
#include <string>

#include "mirrane/mirrane.h"

#include "greeting.h"

namespace mirrane::share {

// What is known about a failed connection attempt.
struct ConnectFailure {
  std::string host;
  int port = 0;
  bool secure = false;
  int result = 0;                          // the library's result code
  double seconds = 0;                      // how long the attempt took
  int cause = MIRRANE_CONNECT_OTHER;       // MIRRANE_CONNECT_*: why the library could not connect
  int certificateProblem = 0;              // MIRRANE_CERTIFICATE_*
  std::string certificateText;             // the TLS library's words for it
  std::string fingerprint;                 // of the offered certificate
  std::string driveProblem;                // DriveOpenProblem, for MIRRANE_E_CANNOT_OPEN_DRIVE
  std::string pin;                         // --pin, when given
  int virtualDrive = 1;                    // --virtual-drive
  Greeting greeting = Greeting::kUnknown;  // what the port says unasked (PeekGreeting)
};

// The cause and next step of a failed connection; empty when there is nothing to add to the
// library's message. May span lines.
std::string ConnectAdvice(const ConnectFailure& failure);

// The exit status of a failed connection: the result code's group, except that a port where no
// device answers (silence, TLS without --secure, an NBD server) is the network's.
int ConnectExitStatus(const ConnectFailure& failure);

// Why a disc of a set cannot be put in, with the next step; `next` is its file.
std::string DiscChangeAdvice(int result, const std::string& next);

// Whether the attempt came back well before the library's wait for the device's answer: a
// device that closes at once is not a silent one.
bool CameBackAtOnce(double seconds);

// Whether `path` names an image behind a URL (POSIX: nbd://, nbds://, nbd+unix://, http://,
// https://), which the library reads read-only.
bool IsImageUrl(const std::string& path);

// Why the image file at `path` cannot be shared or copied ("does not exist", "is a directory",
// "is empty", "cannot be read: permission denied", "is smaller than one block" of
// `blockSize` bytes when given); empty when nothing is wrong with it.
std::string ImageProblem(const std::string& path, uint64_t blockSize = 0);

// Why the output file of a copy cannot be made; empty when it can. Leaves no file behind that
// was not there before. `source` is the file or device copied, when known: it is never the
// output. Standard output ("-") and devices are no output either: a copy writes an image file.
std::string OutputProblem(const std::string& path, const std::string& source = {});

}  // namespace mirrane::share
