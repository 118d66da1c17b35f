// The reference device: the device side of the remote storage protocol, for tests and tools.
// This header gathers the four that make it up:
//   device_records.h  StatusReply, Announcement, HandshakeRecord
//   device_config.h   DeviceConfig, User, TlsIdentity
//   device_session.h  DeviceSession, PendingRequest, ReplyBufferPool, ReadReply, LinkReading
//   device_server.h   DeviceServer, DeviceConnection
//
// A DeviceServer listens on a numeric IPv4 or IPv6 address (plain TCP or TLS), accepts connections
// of the library, and answers each handshake as its DeviceConfig says: the version line it offers,
// the users it knows, and the verdicts on login and drive announcement. Every connection ends up as
// a DeviceConnection: what the handshake saw and, when the library's drive was accepted, a
// DeviceSession. A session issues read, write, ping and quit requests, several in flight at
// once, and receives the drive announcements that the library sends at any moment in between.
//
//   DeviceConfig config;
//   config.users.push_back({"alice", "secret"});
//   std::string error;
//   auto server = DeviceServer::Start(config, &error);
//   ... the library connects to 127.0.0.1:server->port() ...
//   std::unique_ptr<DeviceSession> session = server->WaitForSession(10000);
//   ReadReply reply;
//   if (session && session->Read(0, 16, &reply) && reply.status == wire::kReadOk) {
//     ... reply.data ...
//   }
#ifndef MIRRANE_DEVICE_DEVICE_H_
#define MIRRANE_DEVICE_DEVICE_H_

#include "device/core/device_config.h"
#include "device/core/device_records.h"
#include "device/core/device_server.h"
#include "device/core/device_session.h"

#endif  // MIRRANE_DEVICE_DEVICE_H_
