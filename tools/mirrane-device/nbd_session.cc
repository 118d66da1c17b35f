/*
 * Speaks the server side of NBD on one connected socket, in two phases. Negotiate exchanges
 * greetings and answers options until the client picks an export, gives up or breaks the protocol;
 * Transmit then serves requests on that export one after another. Both must consume exactly the
 * bytes the client sent, refused payloads included, or the next header would be read from the
 * wrong place. A failed read or write on the socket ends the session. The descriptor is not closed
 * here: that is left to the server.
 */
#include "tools/mirrane-device/nbd_session.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "base/byte_order.h"
#include "tools/mirrane-device/log.h"
#include "tools/mirrane-device/nbd_protocol.h"
#include "tools/mirrane-device/socket_util.h"

namespace mirrane::device {
namespace {

using base::GetBigEndian16;
using base::GetBigEndian32;
using base::GetBigEndian64;
using base::PutBigEndian16;
using base::PutBigEndian32;
using base::PutBigEndian64;

// Makes a name sent by a client fit for a log line or message: a newline becomes \x0a. Quotes and
// backslashes are escaped too, so the end of the name stays clear.
std::string Quote(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u >= 0x7f || c == '"' || c == '\\') {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", u);
      out += hex;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

}  // namespace

namespace nbd {

// Also names options that HandleOption refuses, so that the log and the error reply can say what
// the client asked for.
const char* OptionName(uint32_t option) {
  switch (option) {
    case kOptExportName:
      return "NBD_OPT_EXPORT_NAME";
    case kOptAbort:
      return "NBD_OPT_ABORT";
    case kOptList:
      return "NBD_OPT_LIST";
    case kOptStartTls:
      return "NBD_OPT_STARTTLS";
    case kOptInfo:
      return "NBD_OPT_INFO";
    case kOptGo:
      return "NBD_OPT_GO";
    case 8:
      return "NBD_OPT_STRUCTURED_REPLY";
    case 9:
      return "NBD_OPT_LIST_META_CONTEXT";
    case 10:
      return "NBD_OPT_SET_META_CONTEXT";
    case 11:
      return "NBD_OPT_EXTENDED_HEADERS";
    default:
      return "unknown option";
  }
}

// Commands 4 to 7 are named only for the log; Transmit answers them as not supported.
const char* CommandName(uint16_t command) {
  switch (command) {
    case kCmdRead:
      return "NBD_CMD_READ";
    case kCmdWrite:
      return "NBD_CMD_WRITE";
    case kCmdDisc:
      return "NBD_CMD_DISC";
    case kCmdFlush:
      return "NBD_CMD_FLUSH";
    case 4:
      return "NBD_CMD_TRIM";
    case 5:
      return "NBD_CMD_CACHE";
    case 6:
      return "NBD_CMD_WRITE_ZEROES";
    case 7:
      return "NBD_CMD_BLOCK_STATUS";
    default:
      return "unknown command";
  }
}

}  // namespace nbd

NbdSession::NbdSession(int fd, const ExportDirectory& exports)
    : fd_(fd), exports_(exports), peer_(PeerName(fd)) {}

void NbdSession::Run() {
  Log::Verbose("nbd " + peer_ + ": connected");
  // Negotiate returns true only after an option handler has set export_, so it can be used here
  // without a check.
  if (Negotiate()) {
    Transmit();
    Log::Verbose("nbd " + peer_ + ": export " + export_->name() + " closed after " +
                 std::to_string(requests_) + " requests, " + std::to_string(bytesRead_) +
                 " bytes read, " + std::to_string(bytesWritten_) + " bytes written");
  }
  Log::Verbose("nbd " + peer_ + ": disconnected");
}

bool NbdSession::Negotiate() {
  // 18 bytes: two magics of 8 and the 2 bytes of handshake flags. The server speaks first, then
  // waits for the client's 4 bytes of flags.
  uint8_t hello[18];
  PutBigEndian64(hello, nbd::kInitMagic);
  PutBigEndian64(hello + 8, nbd::kOptionMagic);
  PutBigEndian16(hello + 16, nbd::kFlagFixedNewstyle | nbd::kFlagNoZeroes);
  uint8_t flags[4];
  if (!WriteFull(fd_, hello, sizeof hello) || !ReadFull(fd_, flags, sizeof flags)) return false;
  uint32_t clientFlags = GetBigEndian32(flags);
  // A bit we did not offer may change what the client sends next, so the connection ends here.
  if (clientFlags & ~(nbd::kClientFixedNewstyle | nbd::kClientNoZeroes)) {
    Log::Verbose("nbd " + peer_ + ": unknown client flags " + std::to_string(clientFlags) +
                 ", closing");
    return false;
  }
  // Matters only to NBD_OPT_EXPORT_NAME, whose reply is otherwise padded with zeroes.
  noZeroes_ = (clientFlags & nbd::kClientNoZeroes) != 0;

  for (;;) {
    // An option header is 16 bytes: magic 8, option 4, data length 4.
    uint8_t header[16];
    if (!ReadFull(fd_, header, sizeof header)) return false;
    if (GetBigEndian64(header) != nbd::kOptionMagic) {
      Log::Verbose("nbd " + peer_ + ": bad option magic, closing");
      return false;
    }
    uint32_t option = GetBigEndian32(header + 8);
    uint32_t length = GetBigEndian32(header + 12);
    // Checked before the buffer is allocated, because the length is the client's own claim.
    if (length > nbd::kMaxOptionLength) {
      Log::Verbose("nbd " + peer_ + ": " + nbd::OptionName(option) + " of " +
                   std::to_string(length) + " bytes is too long");
      // The data is skipped so that the next read starts at an option header. NBD_OPT_EXPORT_NAME
      // has no error reply, so there the connection closes.
      if (option == nbd::kOptExportName || !Discard(length)) return false;
      if (!SendError(option, nbd::kRepErrInvalid, "option too long")) return false;
      continue;
    }
    std::vector<uint8_t> data(length);
    if (length > 0 && !ReadFull(fd_, data.data(), length)) return false;
    switch (HandleOption(option, data)) {
      case Next::kContinue:
        break;
      case Next::kTransmit:
        return true;
      case Next::kClose:
        return false;
    }
  }
}

// Refusing an option does not end negotiation: the client may try another. Only an abort, an
// unknown name in NBD_OPT_EXPORT_NAME or a failed send gives kClose.
NbdSession::Next NbdSession::HandleOption(uint32_t option, std::vector<uint8_t>& data) {
  Log::Verbose("nbd " + peer_ + ": option " + nbd::OptionName(option) + " (" +
               std::to_string(option) + ")");
  switch (option) {
    case nbd::kOptExportName:
      return HandleExportName(data);
    case nbd::kOptAbort:
      // The result is ignored since the connection closes either way.
      SendReply(option, nbd::kRepAck, nullptr, 0);
      return Next::kClose;
    case nbd::kOptList:
      return HandleList(option, data);
    case nbd::kOptInfo:
    case nbd::kOptGo:
      return HandleInfoOrGo(option, data);
    case nbd::kOptStartTls:
      return SendError(option, nbd::kRepErrPolicy, "TLS is not offered on this NBD server")
                 ? Next::kContinue
                 : Next::kClose;
    default:
      return SendError(option, nbd::kRepErrUnsup,
                       std::string("option not supported: ") + nbd::OptionName(option))
                 ? Next::kContinue
                 : Next::kClose;
  }
}

uint16_t NbdSession::TransmissionFlags(const NbdExport::Geometry& geometry) const {
  // A write is acknowledged once the library has handed it to its drive; flush is offered to the
  // clients that ask for it, FUA is not.
  uint16_t flags = nbd::kFlagHasFlags | nbd::kFlagSendFlush;
  // Tells the client in advance; NbdExport::Write checks the backend again for each write.
  if (geometry.readOnly) flags |= nbd::kFlagReadOnly;
  return flags;
}

NbdSession::Next NbdSession::HandleExportName(const std::vector<uint8_t>& data) {
  std::string name(data.begin(), data.end());
  export_ = exports_.FindExport(name);
  if (!export_) {
    // This option has no error reply: the protocol ends the connection.
    Log::Verbose("nbd " + peer_ + ": no export " + Quote(name) + ", closing");
    return Next::kClose;
  }
  NbdExport::Geometry geometry = export_->Describe();
  // Size 8, flags 2 and 124 zero bytes, 134 in all. A client that agreed to leave out the zeroes
  // gets only the first 10.
  uint8_t reply[8 + 2 + 124] = {};
  PutBigEndian64(reply, geometry.size);
  PutBigEndian16(reply + 8, TransmissionFlags(geometry));
  size_t length = noZeroes_ ? 10 : sizeof reply;
  if (!WriteFull(fd_, reply, length)) return Next::kClose;
  Log::Verbose("nbd " + peer_ + ": export " + export_->name() + " of " +
               std::to_string(geometry.size) + " bytes" + (geometry.readOnly ? ", read-only" : ""));
  return Next::kTransmit;
}

NbdSession::Next NbdSession::HandleList(uint32_t option, const std::vector<uint8_t>& data) {
  if (!data.empty()) {
    return SendError(option, nbd::kRepErrInvalid, "NBD_OPT_LIST takes no data") ? Next::kContinue
                                                                                : Next::kClose;
  }
  // One reply per export, each a 4-byte name length and the name, then an acknowledgement that
  // ends the list. With no exports, only the acknowledgement is sent.
  for (const auto& entry : exports_.ListExports()) {
    std::vector<uint8_t> reply(4 + entry->name().size());
    PutBigEndian32(reply.data(), static_cast<uint32_t>(entry->name().size()));
    std::copy(entry->name().begin(), entry->name().end(), reply.begin() + 4);
    if (!SendReply(option, nbd::kRepServer, reply.data(), reply.size())) return Next::kClose;
  }
  return SendReply(option, nbd::kRepAck, nullptr, 0) ? Next::kContinue : Next::kClose;
}

// Serves both options, which differ only at the end: NBD_OPT_GO selects the export and starts
// transmission, NBD_OPT_INFO leaves the client negotiating.
NbdSession::Next NbdSession::HandleInfoOrGo(uint32_t option, const std::vector<uint8_t>& data) {
  auto fail = [&](uint32_t type, const std::string& message) {
    return SendError(option, type, message) ? Next::kContinue : Next::kClose;
  };
  // The least possible data is 6 bytes: a 4-byte name length, an empty name and a 2-byte request
  // count. This also keeps the subtraction below from wrapping.
  if (data.size() < 6) return fail(nbd::kRepErrInvalid, "option data too short");
  uint32_t nameLength = GetBigEndian32(data.data());
  if (nameLength > data.size() - 6) return fail(nbd::kRepErrInvalid, "bad export name length");
  std::string name(data.begin() + 4, data.begin() + 4 + nameLength);
  uint16_t requests = GetBigEndian16(data.data() + 4 + nameLength);
  // The data must match to the byte. The name drive1 with one request takes 4 + 6 + 2 + 2 = 14
  // bytes, which equals 6 + 6 + 2. The loop below relies on this to stay inside the buffer.
  if (data.size() != 6 + nameLength + size_t{requests} * 2) {
    return fail(nbd::kRepErrInvalid, "bad information request count");
  }
  bool wantName = false;
  bool wantDescription = false;
  for (uint16_t i = 0; i < requests; ++i) {
    uint16_t type = GetBigEndian16(data.data() + 6 + nameLength + i * 2);
    // Other requested types are passed over. Export and block size are sent below whether asked
    // for or not.
    wantName |= type == nbd::kInfoName;
    wantDescription |= type == nbd::kInfoDescription;
  }

  std::shared_ptr<NbdExport> entry = exports_.FindExport(name);
  if (!entry) {
    Log::Verbose("nbd " + peer_ + ": no export " + Quote(name));
    return fail(nbd::kRepErrUnknown, "no export named " + Quote(name) + "; try drive1 or drive2");
  }
  NbdExport::Geometry geometry = entry->Describe();

  // 12 bytes: information type 2, size 8, transmission flags 2.
  uint8_t info[12];
  PutBigEndian16(info, nbd::kInfoExport);
  PutBigEndian64(info + 2, geometry.size);
  PutBigEndian16(info + 10, TransmissionFlags(geometry));
  if (!SendReply(option, nbd::kRepInfo, info, sizeof info)) return Next::kClose;

  // Any byte range is accepted; whole blocks are what the drive serves best.
  uint8_t sizes[14];
  PutBigEndian16(sizes, nbd::kInfoBlockSize);
  // Minimum, preferred and maximum sizes follow the 2-byte type. The minimum of 1 holds because
  // NbdExport handles unaligned ranges; the preferred size is at least 512, and the maximum is the
  // limit Transmit enforces.
  PutBigEndian32(sizes + 2, 1);
  PutBigEndian32(sizes + 6, std::max<uint32_t>(geometry.blockSize, 512));
  PutBigEndian32(sizes + 10, nbd::kMaxPayload);
  if (!SendReply(option, nbd::kRepInfo, sizes, sizeof sizes)) return Next::kClose;

  if (wantName) {
    std::vector<uint8_t> reply(2 + entry->name().size());
    PutBigEndian16(reply.data(), nbd::kInfoName);
    std::copy(entry->name().begin(), entry->name().end(), reply.begin() + 2);
    if (!SendReply(option, nbd::kRepInfo, reply.data(), reply.size())) return Next::kClose;
  }
  // An empty description is left out even when asked for.
  if (wantDescription && !entry->description().empty()) {
    const std::string& text = entry->description();
    std::vector<uint8_t> reply(2 + text.size());
    PutBigEndian16(reply.data(), nbd::kInfoDescription);
    std::copy(text.begin(), text.end(), reply.begin() + 2);
    if (!SendReply(option, nbd::kRepInfo, reply.data(), reply.size())) return Next::kClose;
  }
  // The acknowledgement must come last: it tells the client that no more information follows.
  if (!SendReply(option, nbd::kRepAck, nullptr, 0)) return Next::kClose;
  if (option != nbd::kOptGo) return Next::kContinue;
  // Set only for NBD_OPT_GO, and only once the replies went out. An export without a medium can be
  // chosen too; it then shows a size of 0.
  export_ = entry;
  Log::Verbose("nbd " + peer_ + ": export " + entry->name() + " of " +
               std::to_string(geometry.size) + " bytes" + (geometry.readOnly ? ", read-only" : "") +
               (geometry.present ? "" : ", no medium"));
  return Next::kTransmit;
}

bool NbdSession::SendReply(uint32_t option, uint32_t type, const void* data, size_t length) {
  // The 20-byte header is magic 8, option 4, type 4 and length 4. Header and data share one buffer
  // and go out in one WriteFull.
  std::vector<uint8_t> reply(20 + length);
  PutBigEndian64(reply.data(), nbd::kReplyMagic);
  PutBigEndian32(reply.data() + 8, option);
  PutBigEndian32(reply.data() + 12, type);
  PutBigEndian32(reply.data() + 16, static_cast<uint32_t>(length));
  if (length > 0) std::memcpy(reply.data() + 20, data, length);
  return WriteFull(fd_, reply.data(), reply.size());
}

// The message travels as the reply's data, for the client to show to its user.
bool NbdSession::SendError(uint32_t option, uint32_t type, const std::string& message) {
  return SendReply(option, type, message.data(), message.size());
}

// Reads and drops data that was refused, with a fixed buffer whatever the length: 150000 bytes go
// in steps of 65536, 65536 and 18928.
bool NbdSession::Discard(uint64_t length) {
  uint8_t sink[65536];
  while (length > 0) {
    size_t now = static_cast<size_t>(std::min<uint64_t>(length, sizeof sink));
    if (!ReadFull(fd_, sink, now)) return false;
    length -= now;
  }
  return true;
}

// The cookie goes back exactly as it came, since the client uses it to match the reply with its
// request.
bool NbdSession::SendSimpleReply(uint64_t cookie, uint32_t error) {
  uint8_t reply[16];
  PutBigEndian32(reply, nbd::kSimpleReplyMagic);
  PutBigEndian32(reply + 4, error);
  PutBigEndian64(reply + 8, cookie);
  return WriteFull(fd_, reply, sizeof reply);
}

void NbdSession::Transmit() {
  for (;;) {
    // A request header is 28 bytes: magic 4, flags 2, type 2, cookie 8, offset 8, length 4.
    uint8_t header[28];
    if (!ReadFull(fd_, header, sizeof header)) return;
    // After a wrong magic there is no telling where the next request starts, so no reply is tried.
    if (GetBigEndian32(header) != nbd::kRequestMagic) {
      Log::Error("nbd " + peer_ + ": bad request magic, closing the connection");
      return;
    }
    const uint16_t flags = GetBigEndian16(header + 4);
    const uint16_t type = GetBigEndian16(header + 6);
    const uint64_t cookie = GetBigEndian64(header + 8);
    const uint64_t offset = GetBigEndian64(header + 16);
    const uint32_t length = GetBigEndian32(header + 24);
    ++requests_;
    // The result says whether the reply was sent, not whether the request was refused. False means
    // that the connection is gone and the loop must end.
    auto refuse = [&](uint32_t error, const std::string& why) {
      Log::Verbose("nbd " + peer_ + ": " + nbd::CommandName(type) + " at " +
                   std::to_string(offset) + " of " + std::to_string(length) +
                   " bytes refused: " + why);
      return SendSimpleReply(cookie, error);
    };
    if (flags & ~nbd::kCmdFlagFua) {
      // A write's payload follows its header even when the flags are refused, so it has to be read
      // away first.
      if (type == nbd::kCmdWrite && !Discard(length)) return;
      if (!refuse(nbd::kEinval, "unknown flags " + std::to_string(flags))) return;
      continue;
    }

    switch (type) {
      case nbd::kCmdRead: {
        // Nothing follows a read request's header, so unlike an oversized write there is no
        // payload to discard.
        if (length > nbd::kMaxPayload) {
          if (!refuse(nbd::kEinval, "longer than the maximum payload")) return;
          break;
        }
        // Header and data leave in one send.
        std::unique_ptr<uint8_t[]> reply(new (std::nothrow) uint8_t[16 + size_t{length}]);
        if (!reply) {
          if (!refuse(nbd::kEnomem, "out of memory")) return;
          break;
        }
        // The data lands behind 16 bytes kept free for the reply header, which is filled in only
        // after success. On an error the buffer is dropped and a bare reply goes out, since no
        // data may follow it.
        uint32_t error = export_->Read(offset, length, reply.get() + 16);
        if (error != 0) {
          if (!refuse(error, "the drive reported an error")) return;
          break;
        }
        PutBigEndian32(reply.get(), nbd::kSimpleReplyMagic);
        PutBigEndian32(reply.get() + 4, 0);
        PutBigEndian64(reply.get() + 8, cookie);
        if (!WriteFull(fd_, reply.get(), 16 + size_t{length})) return;
        bytesRead_ += length;
        break;
      }
      case nbd::kCmdWrite: {
        if (length > nbd::kMaxPayload) {
          // The order counts: the payload is skipped first, then the refusal is sent. A failure of
          // either ends the session.
          if (!Discard(length) || !refuse(nbd::kEinval, "longer than the maximum payload")) return;
          break;
        }
        std::unique_ptr<uint8_t[]> data(new (std::nothrow) uint8_t[std::max<uint32_t>(length, 1)]);
        if (!data) {
          if (!Discard(length) || !refuse(nbd::kEnomem, "out of memory")) return;
          break;
        }
        // The payload is taken in full before the export judges the request, so a refused write
        // still leaves the stream at the next header.
        if (!ReadFull(fd_, data.get(), length)) return;
        uint32_t error = export_->Write(offset, length, data.get());
        // FUA asks for the data to be on stable storage before the reply, so the flush comes first
        // and its error becomes the write's. After a failed write it is skipped.
        if (error == 0 && (flags & nbd::kCmdFlagFua)) error = export_->Flush();
        if (error != 0) {
          if (!refuse(error, error == nbd::kEperm ? "the export is read-only"
                                                  : "the drive reported an error")) {
            return;
          }
          break;
        }
        if (!SendSimpleReply(cookie, 0)) return;
        // Counts only writes whose reply was sent, as bytesRead_ does for reads.
        bytesWritten_ += length;
        break;
      }
      case nbd::kCmdFlush: {
        uint32_t error = export_->Flush();
        if (error != 0) {
          if (!refuse(error, "the drive reported an error")) return;
          break;
        }
        if (!SendSimpleReply(cookie, 0)) return;
        break;
      }
      case nbd::kCmdDisc:
        Log::Verbose("nbd " + peer_ + ": NBD_CMD_DISC");
        // A disconnect gets no reply; returning lets Run log the totals.
        return;
      default:
        // The session goes on after an unsupported command, and nothing beyond its header is read.
        if (!refuse(nbd::kEinval, "command not supported")) return;
        break;
    }
  }
}

}  // namespace mirrane::device
