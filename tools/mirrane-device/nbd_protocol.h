// Constants of the NBD protocol (newstyle fixed negotiation, simple replies).
#pragma once

#include <cstdint>

namespace mirrane::device::nbd {

constexpr uint64_t kInitMagic = 0x4e42444d41474943ULL;    // "NBDMAGIC"
constexpr uint64_t kOptionMagic = 0x49484156454F5054ULL;  // "IHAVEOPT"
constexpr uint64_t kReplyMagic = 0x3e889045565a9ULL;
constexpr uint32_t kRequestMagic = 0x25609513;
constexpr uint32_t kSimpleReplyMagic = 0x67446698;

// Handshake flags (server) and client flags.
constexpr uint16_t kFlagFixedNewstyle = 1 << 0;
constexpr uint16_t kFlagNoZeroes = 1 << 1;
constexpr uint32_t kClientFixedNewstyle = 1 << 0;
constexpr uint32_t kClientNoZeroes = 1 << 1;

// Transmission flags.
constexpr uint16_t kFlagHasFlags = 1 << 0;
constexpr uint16_t kFlagReadOnly = 1 << 1;
constexpr uint16_t kFlagSendFlush = 1 << 2;
constexpr uint16_t kFlagSendFua = 1 << 3;

// Options.
constexpr uint32_t kOptExportName = 1;
constexpr uint32_t kOptAbort = 2;
constexpr uint32_t kOptList = 3;
constexpr uint32_t kOptStartTls = 5;
constexpr uint32_t kOptInfo = 6;
constexpr uint32_t kOptGo = 7;

// Option replies.
constexpr uint32_t kRepAck = 1;
constexpr uint32_t kRepServer = 2;
constexpr uint32_t kRepInfo = 3;
constexpr uint32_t kRepFlagError = 1u << 31;
constexpr uint32_t kRepErrUnsup = kRepFlagError | 1;
constexpr uint32_t kRepErrPolicy = kRepFlagError | 2;
constexpr uint32_t kRepErrInvalid = kRepFlagError | 3;
constexpr uint32_t kRepErrUnknown = kRepFlagError | 6;
constexpr uint32_t kRepErrShutdown = kRepFlagError | 7;

// Information types of NBD_REP_INFO.
constexpr uint16_t kInfoExport = 0;
constexpr uint16_t kInfoName = 1;
constexpr uint16_t kInfoDescription = 2;
constexpr uint16_t kInfoBlockSize = 3;

// Commands and their flags.
constexpr uint16_t kCmdRead = 0;
constexpr uint16_t kCmdWrite = 1;
constexpr uint16_t kCmdDisc = 2;
constexpr uint16_t kCmdFlush = 3;
constexpr uint16_t kCmdFlagFua = 1 << 0;

// Error values of replies.
constexpr uint32_t kEperm = 1;
constexpr uint32_t kEio = 5;
constexpr uint32_t kEnomem = 12;
constexpr uint32_t kEinval = 22;
constexpr uint32_t kEnospc = 28;
constexpr uint32_t kEoverflow = 75;
constexpr uint32_t kEnotsup = 95;
constexpr uint32_t kEshutdown = 108;

// Our limits: the largest payload of one request, and of one option.
constexpr uint32_t kMaxPayload = 32u << 20;
constexpr uint32_t kMaxOptionLength = 64u << 10;

const char* OptionName(uint32_t option);
const char* CommandName(uint16_t command);

}  // namespace mirrane::device::nbd
