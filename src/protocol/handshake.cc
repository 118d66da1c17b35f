#include "protocol/handshake.h"

#include <openssl/crypto.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "drives/redirected_object.h"
#include "platform/code_page.h"
#include "protocol/version_line.h"
#include "protocol/wire.h"
#include "transport/io_manager.h"
#include "transport/io_manager_network.h"
#include "transport/io_manager_ssl.h"

namespace mirrane {
namespace {

// How long each receive of the handshake waits for the device.
constexpr std::int32_t kHandshakeWaitSeconds = 5;
constexpr std::size_t kMaxCredentialLength = 0xFFFF;

// The user name and password in the 8-bit form sent on the wire.
struct LoginStrings {
  std::unique_ptr<char[]> user;
  std::unique_ptr<char[]> password;
  std::size_t userLength = 0;
  std::size_t passwordLength = 0;
};

std::size_t NarrowLength(const std::unique_ptr<char[]>& text) {
  return text ? std::strlen(text.get()) : 0;
}

// Converts both strings; -1015 when either does not fit its 16-bit length field.
ResultCode ConvertCredentials(const wchar_t* user, const wchar_t* password, LoginStrings* out) {
  out->user = user ? WideToNarrow(user) : nullptr;
  out->password = password ? WideToNarrow(password) : nullptr;
  out->userLength = NarrowLength(out->user);
  out->passwordLength = NarrowLength(out->password);
  if (out->userLength > kMaxCredentialLength || out->passwordLength > kMaxCredentialLength) {
    return code::kCredentialTooLong;
  }
  return code::kOk;
}

// The login header and both strings, sent as one message.
ResultCode SendConvertedLogin(IOManager& transport, const LoginStrings& login) {
  const std::size_t length = wire::kLoginHeaderLength + login.userLength + login.passwordLength;
  std::unique_ptr<std::uint8_t[]> message(new std::uint8_t[length]);
  message[0] = wire::kLogin;
  message[1] = 0;
  base::PutBigEndian16(&message[2], static_cast<std::uint32_t>(login.userLength));
  base::PutBigEndian16(&message[4], static_cast<std::uint32_t>(login.passwordLength));
  std::uint8_t* text = &message[wire::kLoginHeaderLength];
  if (login.userLength > 0) std::memcpy(text, login.user.get(), login.userLength);
  if (login.passwordLength > 0) {
    std::memcpy(text + login.userLength, login.password.get(), login.passwordLength);
  }
  const ResultCode result = transport.WriteAll(message.get(), static_cast<std::int32_t>(length));
  // The password does not linger in freed memory.
  OPENSSL_cleanse(message.get(), length);
  return result;
}

void WipeCredentials(LoginStrings* login) {
  if (login->password) OPENSSL_cleanse(login->password.get(), login->passwordLength);
}

}  // namespace

namespace handshake {

ResultCode StatusResult(const std::uint8_t* reply) {
  if (reply[1] != 0 && reply[2] == 0) return code::kOk;
  switch (reply[2]) {
    case 1:
      return code::kDisabledForDevice;
    case 2:
    case 3:
      return code::kOtherEmulationSet;
    case 5:
      return code::kAuthenticationFailed;
    case 6:
      return code::kNoPermission;
    case 8:
      return code::kNoSuchStorageNumber;
    case 9:
      return code::kWriteNotAllowed;
    default:
      return code::kNotAvailable;
  }
}

void EncodeAnnouncement(const Announcement& announcement, bool extended, std::uint8_t* out) {
  std::memset(out, 0, wire::kAnnouncementLength);
  const std::uint8_t readOnly = announcement.writeSupport ? 0 : 1;
  out[0] = wire::kAnnouncement;
  if (extended) {
    out[1] = static_cast<std::uint8_t>(announcement.virtualDrive);
    out[3] = readOnly;
    out[4] = announcement.deviceKind;
    base::PutBigEndian16(&out[6], announcement.blockSize & 0xFFFF);
  } else {
    out[2] = readOnly;
    out[3] = announcement.deviceKind;
    base::PutBigEndian16(&out[4], announcement.blockSize & 0xFFFF);
  }
  base::PutBigEndian32(&out[8], announcement.lastBlock);
}

}  // namespace handshake

ResultCode ConnectAndHandshake(ExtractionContext* context, const wchar_t* host, std::int32_t port,
                               std::int32_t secure, const wchar_t* user, const wchar_t* password) {
  if (!context->drive || !context->drive->IsOpen()) return code::kNoMedium;
  if ((secure & 0xFF) != 0) {
    context->transport = std::make_unique<IOManagerSSL>(context->trust);
  } else {
    context->transport = std::make_unique<IOManagerNetwork>();
  }
  const ResultCode result = context->transport->Connect(host, port);
  if (result != code::kOk) return result;
  return Handshake(context, user, password);
}

ResultCode Handshake(ExtractionContext* context, const wchar_t* user, const wchar_t* password) {
  if (!context->transport) return code::kNotConnected;
  LoginStrings login;
  ResultCode result = ConvertCredentials(user, password, &login);
  if (result == code::kOk) result = SendGreeting(context);
  if (result == code::kOk) result = ExchangeVersion(context);
  if (result == code::kOk) result = SendConvertedLogin(*context->transport, login);
  WipeCredentials(&login);
  if (result == code::kOk) result = ReadStatus(context);
  if (result == code::kOk) result = AnnounceDrive(context, false);
  if (result == code::kOk) result = ReadStatus(context);
  return result;
}

ResultCode SendGreeting(ExtractionContext* context) {
  if (!context->transport) return code::kNotConnected;
  std::uint8_t greeting[wire::kGreetingLength] = {};
  std::memcpy(greeting, wire::kGreetingText, sizeof(wire::kGreetingText) - 1);
  if (context->transport->WriteAll(greeting, sizeof(greeting)) != code::kOk) {
    return code::kDeviceNotSupported;
  }
  return code::kOk;
}

ResultCode ExchangeVersion(ExtractionContext* context) {
  if (!context->transport) return code::kNotConnected;
  IOManager& transport = *context->transport;
  char line[wire::kVersionLineLength];
  if (transport.ReadExact(line, sizeof(line), kHandshakeWaitSeconds) != code::kOk) {
    return code::kDeviceNotSupported;
  }
  int major = 0;
  int minor = 0;
  if (!wire::ParseVersionLine(line, sizeof(line), &major, &minor)) {
    return code::kProtocolError;
  }
  if (wire::IsExtendedVersion(major, minor)) {
    context->extendedAnnouncement = true;
    context->mediumChangeAllowed = true;
  }
  return transport.WriteAll(wire::kLibraryVersionLine, wire::kVersionLineLength);
}

ResultCode SendLogin(ExtractionContext* context, const wchar_t* user, const wchar_t* password) {
  if (!context->transport) return code::kNotConnected;
  LoginStrings login;
  ResultCode result = ConvertCredentials(user, password, &login);
  if (result == code::kOk) result = SendConvertedLogin(*context->transport, login);
  WipeCredentials(&login);
  return result;
}

ResultCode ReadStatus(ExtractionContext* context) {
  if (!context->transport) return code::kNotConnected;
  std::uint8_t reply[wire::kStatusLength];
  const ResultCode result =
      context->transport->ReadExact(reply, sizeof(reply), kHandshakeWaitSeconds);
  if (result != code::kOk) return result;
  return handshake::StatusResult(reply);
}

ResultCode AnnounceDrive(ExtractionContext* context, bool removed) {
  if (!context->transport) return code::kNotConnected;
  if (!context->drive) return code::kNoMedium;
  RedirectedObject& drive = *context->drive;
  handshake::Announcement announcement;
  if (removed) {
    announcement.deviceKind = wire::kKindNoMedium;
  } else {
    const int kind = drive.GetDeviceKind();
    if (kind < 0) return kind;
    announcement.deviceKind = static_cast<std::uint8_t>(kind);
  }
  announcement.virtualDrive = context->virtualDrive;
  announcement.writeSupport = context->writeSupport;
  announcement.blockSize = drive.blockSize();
  announcement.lastBlock = drive.lastBlock();
  std::uint8_t message[wire::kAnnouncementLength];
  handshake::EncodeAnnouncement(announcement, context->extendedAnnouncement, message);
  return context->transport->WriteAll(message, sizeof(message));
}

}  // namespace mirrane
