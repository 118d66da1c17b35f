// Opening a context's connection: the transport the caller asked for, connected, then the
// handshake over it.
#ifndef MIRRANE_API_CONNECT_H_
#define MIRRANE_API_CONNECT_H_

#include <cstdint>

#include "api/context.h"
#include "base/result_code.h"

namespace mirrane {

// Creates the context's transport (TLS when the lowest byte of `secure` is set, plain TCP
// otherwise), connects it to `host`:`port` and runs Handshake on the context's session, both
// within the context's connect time-out (a wait cut short fails as its own time-out does). The
// context owns the transport from then on, also when a later step fails. The drive must be open
// (code::kNoMedium otherwise). The context's connectCause is the transport's cause of a failed
// connect, kNone once it connected.
ResultCode ConnectAndHandshake(ExtractionContext* context, const wchar_t* host, std::int32_t port,
                               std::int32_t secure, const wchar_t* user, const wchar_t* password);

}  // namespace mirrane

#endif  // MIRRANE_API_CONNECT_H_
