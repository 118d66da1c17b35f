#include "transport/socket_bio.h"

#include <openssl/bio.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

namespace mirrane {
namespace {

// The state of one BIO: its socket and the bytes collected but not yet sent. Used under the
// lock that the transport holds around every call into the TLS library.
struct SocketState {
  platform::SocketHandle socket = platform::kInvalidSocket;
  std::unique_ptr<char[]> collected;  // kCollectedBytes once the first write comes
  std::size_t start = 0;              // the first byte not yet sent
  std::size_t end = 0;
  bool unbuffered = false;  // direct writes, or the buffer could not be had
};

SocketState* StateOf(BIO* bio) {
  return static_cast<SocketState*>(BIO_get_data(bio));
}

int Clamped(std::size_t length) {
  return length > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(length);
}

// Sends what is collected, as far as the socket takes it without blocking. True when all of it
// went; false with `*failed` set when the socket failed (not merely full).
bool Drain(SocketState& state, bool* failed) {
  *failed = false;
  while (state.start < state.end) {
    const int sent = platform::Send(state.socket, state.collected.get() + state.start,
                                    Clamped(state.end - state.start));
    if (sent > 0) {
      state.start += static_cast<std::size_t>(sent);
      continue;
    }
    *failed = !(sent < 0 && platform::LastErrorWouldBlock());
    return false;
  }
  state.start = 0;
  state.end = 0;
  return true;
}

int SendDirect(BIO* bio, SocketState& state, const char* data, int length) {
  int result = platform::Send(state.socket, data, length);
  if (result < 0 && platform::LastErrorWouldBlock()) BIO_set_retry_write(bio);
  return result;
}

int WriteBio(BIO* bio, const char* data, int length) {
  BIO_clear_retry_flags(bio);
  SocketState& state = *StateOf(bio);
  if (length <= 0) return 0;
  if (!state.collected && !state.unbuffered) {
    state.collected.reset(new (std::nothrow) char[kCollectedBytes]);
    state.unbuffered = !state.collected;
  }
  const auto size = static_cast<std::size_t>(length);
  if (state.unbuffered || size > kCollectedBytes) {
    bool failed = false;
    if (!Drain(state, &failed)) {
      if (!failed) BIO_set_retry_write(bio);
      return -1;
    }
    return SendDirect(bio, state, data, length);
  }
  if (kCollectedBytes - state.end < size) {
    bool failed = false;
    if (!Drain(state, &failed)) {
      if (failed) return -1;
      // Room at the front is made by moving what is left there.
      if (state.start > 0) {
        std::memmove(state.collected.get(), state.collected.get() + state.start,
                     state.end - state.start);
        state.end -= state.start;
        state.start = 0;
      }
      if (kCollectedBytes - state.end < size) {
        BIO_set_retry_write(bio);
        return -1;
      }
    }
  }
  std::memcpy(state.collected.get() + state.end, data, size);
  state.end += size;
  return length;
}

// Sends what is collected; 1 once all of it has gone.
int FlushBio(BIO* bio) {
  BIO_clear_retry_flags(bio);
  bool failed = false;
  if (Drain(*StateOf(bio), &failed)) return 1;
  if (!failed) BIO_set_retry_write(bio);
  return failed ? -1 : 0;
}

int ReadBio(BIO* bio, char* data, int length) {
  BIO_clear_retry_flags(bio);
  SocketState& state = *StateOf(bio);
  // What was written goes out before this side waits for an answer to it.
  bool failed = false;
  if (!Drain(state, &failed)) {
    if (!failed) BIO_set_retry_write(bio);
    return -1;
  }
  int result = platform::Receive(state.socket, data, length);
  if (result < 0 && platform::LastErrorWouldBlock()) BIO_set_retry_read(bio);
  return result;
}

int PutsBio(BIO* bio, const char* text) {
  return WriteBio(bio, text, Clamped(std::strlen(text)));
}

long ControlBio(BIO* bio, int command, long, void* pointer) {
  SocketState* state = StateOf(bio);
  switch (command) {
    case BIO_CTRL_FLUSH:
      return FlushBio(bio);
    case BIO_CTRL_WPENDING:
      return state != nullptr ? static_cast<long>(state->end - state->start) : 0;
    case BIO_C_GET_FD:
      if (state == nullptr) return -1;
      if (pointer != nullptr) *static_cast<int*>(pointer) = static_cast<int>(state->socket);
      return static_cast<long>(state->socket);
    default:
      return 0;
  }
}

int CreateBio(BIO* bio) {
  BIO_set_init(bio, 0);
  BIO_set_data(bio, nullptr);
  return 1;
}

int DestroyBio(BIO* bio) {
  if (bio == nullptr) return 0;
  delete StateOf(bio);
  BIO_set_data(bio, nullptr);
  BIO_set_init(bio, 0);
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
    BIO_meth_set_destroy(method, DestroyBio);
  });
  return method;
}

}  // namespace

bio_st* NewSocketBio(platform::SocketHandle socket, BioWrites writes) {
  BIO_METHOD* method = Method();
  if (method == nullptr) return nullptr;
  auto* state = new (std::nothrow) SocketState;
  if (state == nullptr) return nullptr;
  state->socket = socket;
  state->unbuffered = writes == BioWrites::kDirect;
  BIO* bio = BIO_new(method);
  if (bio == nullptr) {
    delete state;
    return nullptr;
  }
  BIO_set_data(bio, state);
  BIO_set_init(bio, 1);
  return bio;
}

}  // namespace mirrane
