#include "api/connect.h"

#include <chrono>
#include <memory>

#include "drives/opened_drive.h"
#include "protocol/handshake.h"
#include "transport/tcp_transport.h"
#include "transport/tls_transport.h"
#include "transport/transport.h"

namespace mirrane {

ResultCode ConnectAndHandshake(ExtractionContext* context, const wchar_t* host, std::int32_t port,
                               std::int32_t secure, const wchar_t* user, const wchar_t* password) {
  if (!context->drive || !context->drive->IsOpen()) return code::kNoMedium;
  if ((secure & 0xFF) != 0) {
    context->AdoptTransport(std::make_unique<IOManagerSSL>(context->trust));
  } else {
    context->AdoptTransport(std::make_unique<IOManagerNetwork>());
  }
  // One deadline for the connect and the whole handshake: a device that answers slowly, byte by
  // byte, cannot stretch the attempt past it.
  IOManager& transport = *context->transport;
  transport.SetDeadPeerSeconds(context->deadPeerSeconds);
  transport.SetAskForBbr(context->askForBbr);
  transport.SetDeadline(std::chrono::steady_clock::now() + context->connectTimeout);
  ResultCode result = transport.Connect(host, port);
  context->connectCause = transport.lastConnectCause();
  if (result == code::kOk) result = Handshake(&context->session, user, password);
  transport.ClearDeadline();
  return result;
}

}  // namespace mirrane
