// The conversation that opens a connection to the device: greeting, version exchange, login,
// the device's verdicts, and the drive announcement (also sent alone when the medium changes).
#ifndef MIRRANE_PROTOCOL_HANDSHAKE_H_
#define MIRRANE_PROTOCOL_HANDSHAKE_H_

#include <cstddef>
#include <cstdint>

#include "base/result_code.h"
#include "protocol/session.h"
#include "protocol/wire.h"

namespace mirrane {

// Greeting, version exchange, login, its status, the announcement and its status, over the
// session's connected transport. Credentials are refused before anything is sent: with
// code::kInvalidArgument when their narrow form cannot carry them exactly, with
// code::kCredentialTooLong when they do not fit the login's length fields.
ResultCode Handshake(ProtocolSession* session, const wchar_t* user, const wchar_t* password);
// The handshake's check of the credentials, for a caller that refuses them before it connects.
ResultCode CheckCredentials(const wchar_t* user, const wchar_t* password);

// The steps of the handshake.
ResultCode SendGreeting(ProtocolSession* session);
// Reads the device's version line (the session's handshake wait), records whether the device
// understands the extended announcement and medium changes, and answers with the library's own
// version line.
ResultCode ExchangeVersion(ProtocolSession* session);
ResultCode SendLogin(ProtocolSession* session, const wchar_t* user, const wchar_t* password);
// Reads a 3-byte status reply (the session's handshake wait) and maps a refusal to its result code.
ResultCode ReadStatus(ProtocolSession* session);

// Sends one drive announcement in the layout the device's version selects; `removed` announces
// that no medium is present. No status is read.
ResultCode AnnounceDrive(ProtocolSession* session, bool removed);

// The pieces above, exposed for the tests of the handshake. The messages themselves are
// encoded and decoded by protocol/wire.h.
namespace handshake {

// The result code of a status reply.
ResultCode StatusResult(const wire::Status& status);

}  // namespace handshake

}  // namespace mirrane

#endif  // MIRRANE_PROTOCOL_HANDSHAKE_H_
