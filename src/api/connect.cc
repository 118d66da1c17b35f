#include "api/connect.h"

#include <memory>

#include "drives/redirected_object.h"
#include "protocol/handshake.h"
#include "transport/io_manager.h"
#include "transport/io_manager_network.h"
#include "transport/io_manager_ssl.h"

namespace mirrane {

ResultCode ConnectAndHandshake(ExtractionContext* context, const wchar_t* host, std::int32_t port,
                               std::int32_t secure, const wchar_t* user, const wchar_t* password) {
  if (!context->drive || !context->drive->IsOpen()) return code::kNoMedium;
  if ((secure & 0xFF) != 0) {
    context->AdoptTransport(std::make_unique<IOManagerSSL>(context->trust));
  } else {
    context->AdoptTransport(std::make_unique<IOManagerNetwork>());
  }
  const ResultCode result = context->transport->Connect(host, port);
  if (result != code::kOk) return result;
  return Handshake(&context->session, user, password);
}

}  // namespace mirrane
