// What a port says before it is spoken to, asked by the tool itself after the library's attempt
// failed in a way that a wrong port explains (an NBD server's port given for the device's): a
// plain TCP connection of its own, each wait bounded, the name lookup's included (a few seconds
// each). Why a connection could not be made at all the library tells
// (CDExtractionGetConnectFailure). Called from any thread; it holds no state.
#pragma once

#include <string>

namespace mirrane::share {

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
