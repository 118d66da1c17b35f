// The request service: answers the device's read, write, ping, pong and quit messages, one at
// a time, until the host asks the worker to stop, the device quits or closes the connection, or
// the stream fails.
#ifndef MIRRANE_PROTOCOL_REQUEST_SERVICE_H_
#define MIRRANE_PROTOCOL_REQUEST_SERVICE_H_

#include "base/result_code.h"
#include "protocol/session.h"

namespace mirrane {

// The body of the worker thread. Takes a request that the transport has already received at
// once; otherwise polls the transport every 10 ms, checking `stopRequested` between polls. The
// session's buffer is given back when it ends. code::kOk when stopped or when the device closed the
// connection, code::kConnectionQuit when the device quit, code::kProtocolError on an unknown
// message type, code::kNotConnected when not connected, code::kNoMedium without a drive, else the
// transport's code.
ResultCode ServeRequests(ProtocolSession* session);

// One message each, type byte included, on a session with a transport and a drive; each returns
// 0 to go on serving. A read is answered with one buffer (the reply header and the blocks behind
// it, in the session's buffer) in one write. A write whose blocks are not of the drive's size, that
// is not allowed, or whose data cannot be held is taken off the stream in small pieces and answered
// 82 00. Replies are written with the transport's WriteSoon: replies to requests that arrived
// together leave together, before the transport next waits for input (or at its Flush).
ResultCode HandleRead(ProtocolSession* session);
ResultCode HandleWrite(ProtocolSession* session);
ResultCode HandleQuit(ProtocolSession* session);
ResultCode HandlePing(ProtocolSession* session);
ResultCode HandlePong(ProtocolSession* session);

}  // namespace mirrane

#endif  // MIRRANE_PROTOCOL_REQUEST_SERVICE_H_
