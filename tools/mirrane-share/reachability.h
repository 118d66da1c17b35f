// A plain TCP connection attempt of the tool's own, made after the library could not connect,
// to tell the user why: a closed port and an address that does not answer need different
// next steps. Each wait is bounded, the name lookup's included (a few seconds each).
#pragma once

#include <string>

namespace mirrane::share {

enum class Reach {
  kAccepted,         // something listens there
  kRefused,          // the host answered: nothing listens on the port
  kNoAnswer,         // nothing answered within a few seconds
  kUnreachable,      // no route to the host or its network
  kUnknownHost,      // the name does not resolve
  kNameNotAnswered,  // the name server did not answer within a few seconds
  kUnknown,          // the attempt itself failed
};

Reach ProbeTcp(const std::string& host, int port);

// What a port says before it is spoken to: a device waits for the library, an NBD server greets
// at once.
enum class Greeting {
  kNothing,  // nothing within a second (a device, or a silent port)
  kNbd,      // "NBDMAGIC": an NBD server
  kOther,    // something else
  kUnknown,  // no connection
};

Greeting PeekGreeting(const std::string& host, int port);

}  // namespace mirrane::share
