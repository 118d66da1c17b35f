#include "transport/socket_bio.h"

#include <openssl/bio.h>

#include <cstdint>
#include <mutex>

namespace mirrane {
namespace {

platform::SocketHandle SocketOf(BIO* bio) {
  return static_cast<platform::SocketHandle>(reinterpret_cast<std::intptr_t>(BIO_get_data(bio)));
}

int WriteBio(BIO* bio, const char* data, int length) {
  BIO_clear_retry_flags(bio);
  int result = platform::Send(SocketOf(bio), data, length);
  if (result < 0 && platform::LastErrorWouldBlock()) BIO_set_retry_write(bio);
  return result;
}

int ReadBio(BIO* bio, char* data, int length) {
  BIO_clear_retry_flags(bio);
  int result = platform::Receive(SocketOf(bio), data, length);
  if (result < 0 && platform::LastErrorWouldBlock()) BIO_set_retry_read(bio);
  return result;
}

int PutsBio(BIO* bio, const char* text) {
  int length = 0;
  while (text[length] != '\0') ++length;
  return WriteBio(bio, text, length);
}

long ControlBio(BIO* bio, int command, long, void* pointer) {
  switch (command) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_C_GET_FD:
      if (pointer != nullptr) *static_cast<int*>(pointer) = static_cast<int>(SocketOf(bio));
      return static_cast<long>(SocketOf(bio));
    default:
      return 0;
  }
}

int CreateBio(BIO* bio) {
  BIO_set_init(bio, 0);
  BIO_set_data(bio, nullptr);
  return 1;
}

BIO_METHOD* Method() {
  static std::once_flag once;
  static BIO_METHOD* method = nullptr;
  std::call_once(once, [] {
    method = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "mirrane socket");
    if (method == nullptr) return;
    BIO_meth_set_write(method, WriteBio);
    BIO_meth_set_read(method, ReadBio);
    BIO_meth_set_puts(method, PutsBio);
    BIO_meth_set_ctrl(method, ControlBio);
    BIO_meth_set_create(method, CreateBio);
  });
  return method;
}

}  // namespace

bio_st* NewSocketBio(platform::SocketHandle socket) {
  BIO_METHOD* method = Method();
  if (method == nullptr) return nullptr;
  BIO* bio = BIO_new(method);
  if (bio == nullptr) return nullptr;
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<std::intptr_t>(socket)));
  BIO_set_init(bio, 1);
  return bio;
}

}  // namespace mirrane
