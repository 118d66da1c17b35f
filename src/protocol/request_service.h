// The request service: answers the device's read, write, ping, pong and quit messages, one at
// a time, until the host asks the worker to stop, the device quits or closes the connection, or
// the stream fails.
#ifndef MIRRANE_PROTOCOL_REQUEST_SERVICE_H_
#define MIRRANE_PROTOCOL_REQUEST_SERVICE_H_

#include "api/context.h"
#include "base/result_code.h"

namespace mirrane {

// The body of the worker thread. Polls the transport every 10 ms, checking `stopRequested`
// between polls. 0 when stopped or when the device closed the connection, -3011 when the device
// quit, -3008 on an unknown message type, -3009 when not connected, -2002 without a drive, else
// the transport's code.
ResultCode ServeRequests(ExtractionContext* context);

// One message each, type byte included, on a context with a transport and a drive; each returns
// 0 to go on serving. A read is answered with one buffer (the reply header and the blocks behind
// it) in one write. A write whose blocks are not of the drive's size, that is not allowed, or
// whose data cannot be held is taken off the stream in small pieces and answered 82 00.
ResultCode HandleRead(ExtractionContext* context);
ResultCode HandleWrite(ExtractionContext* context);
ResultCode HandleQuit(ExtractionContext* context);
ResultCode HandlePing(ExtractionContext* context);
ResultCode HandlePong(ExtractionContext* context);

}  // namespace mirrane

#endif  // MIRRANE_PROTOCOL_REQUEST_SERVICE_H_
