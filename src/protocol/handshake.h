// The conversation that opens a connection to the device: greeting, version exchange, login,
// the device's verdicts, and the drive announcement (also sent alone when the medium changes).
#ifndef MIRRANE_PROTOCOL_HANDSHAKE_H_
#define MIRRANE_PROTOCOL_HANDSHAKE_H_

#include <cstddef>
#include <cstdint>

#include "api/context.h"
#include "base/result_code.h"

namespace mirrane {

// Creates the context's transport (TLS when the lowest byte of `secure` is set, plain TCP
// otherwise), connects it to `host`:`port` and runs Handshake. The context owns the transport
// from then on, also when a later step fails. The drive must be open (-2002 otherwise).
ResultCode ConnectAndHandshake(ExtractionContext* context, const wchar_t* host, std::int32_t port,
                               std::int32_t secure, const wchar_t* user, const wchar_t* password);

// Greeting, version exchange, login, its status, the announcement and its status, over the
// context's connected transport. Credentials that do not fit the login's length fields are
// refused with -1015 before anything is sent.
ResultCode Handshake(ExtractionContext* context, const wchar_t* user, const wchar_t* password);

// The steps of the handshake.
ResultCode SendGreeting(ExtractionContext* context);
// Reads the device's version line (5-second waits), records whether the device understands the
// extended announcement and medium changes, and answers with the library's own version line.
ResultCode ExchangeVersion(ExtractionContext* context);
ResultCode SendLogin(ExtractionContext* context, const wchar_t* user, const wchar_t* password);
// Reads a 3-byte status reply (5-second waits) and maps a refusal to its result code.
ResultCode ReadStatus(ExtractionContext* context);

// Sends one drive announcement in the layout the device's version selects; `removed` announces
// that no medium is present. No status is read.
ResultCode AnnounceDrive(ExtractionContext* context, bool removed);

// The pieces above, exposed for the tests of the wire format.
namespace handshake {

// The result code of a 3-byte status reply.
ResultCode StatusResult(const std::uint8_t* reply);

struct Announcement {
  std::int32_t virtualDrive = 0;
  bool writeSupport = false;
  std::uint8_t deviceKind = 0;
  std::uint32_t blockSize = 0;
  std::uint32_t lastBlock = 0;
};
// Fills the 12 bytes of an announcement in the extended or the clear layout.
void EncodeAnnouncement(const Announcement& announcement, bool extended, std::uint8_t* out);

}  // namespace handshake

}  // namespace mirrane

#endif  // MIRRANE_PROTOCOL_HANDSHAKE_H_
