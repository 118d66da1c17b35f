/*
 * Opens a connection as a chain of steps over one ProtocolSession, each step returning a
 * ResultCode. Handshake runs them in order and stops at the first failure: credentials are
 * converted, then greeting, version lines, login, a status, the drive announcement and a second
 * status. The version exchange must come before the announcement, because it sets the session flag
 * that selects the announcement's layout. Plain-text passwords live in LoginStrings and, for the
 * length of one write, in the login message.
 */
#include "protocol/handshake.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <span>

#include "base/secret.h"
#include "drives/opened_drive.h"
#include "platform/code_page.h"
#include "protocol/version_line.h"
#include "protocol/wire.h"
#include "transport/transport.h"

namespace mirrane {
namespace {

// The largest value a 16-bit length field holds. One byte more, 65,536, would be cast to 0 in
// SendConvertedLogin and the header would no longer match the text behind it.
constexpr std::size_t kMaxCredentialLength = 0xFFFF;

// The user name and password in the 8-bit form sent on the wire. The password's copy is wiped
// before its memory is given back, also when a step fails or throws.
struct LoginStrings {
  LoginStrings() = default;
  ~LoginStrings() { WipePassword(); }
  LoginStrings(const LoginStrings&) = delete;
  LoginStrings& operator=(const LoginStrings&) = delete;

  std::unique_ptr<char[]> user;
  std::unique_ptr<char[]> password;
  // Both lengths are without the terminator and are set by ConvertCredentials once both
  // conversions have succeeded. WipePassword leaves passwordLength as it is, so a wiped object
  // must not be given to SendConvertedLogin, which would copy from a null pointer.
  std::size_t userLength = 0;
  std::size_t passwordLength = 0;

  // Measures with strlen, since a failed conversion gets here before passwordLength is set. The
  // reset makes a second call do nothing, so an early wipe and the destructor's can both run.
  void WipePassword() {
    if (password) base::WipeBytes(password.get(), std::strlen(password.get()));
    password.reset();
  }
};

std::size_t NarrowLength(const std::unique_ptr<char[]>& text) {
  return text ? std::strlen(text.get()) : 0;
}

// Converts both strings exactly: code::kInvalidArgument when either holds a character that the
// narrow form cannot carry (a replacement would log in with another name or password), and
// code::kCredentialTooLong when either does not fit its 16-bit length field.
ResultCode ConvertCredentials(const wchar_t* user, const wchar_t* password, LoginStrings* out) {
  if (!WideToNarrowExact(user, &out->user) || !WideToNarrowExact(password, &out->password)) {
    out->WipePassword();
    return code::kInvalidArgument;
  }
  out->userLength = NarrowLength(out->user);
  out->passwordLength = NarrowLength(out->password);
  // A password that is too long stays in `out` here; the destructor of LoginStrings wipes it.
  if (out->userLength > kMaxCredentialLength || out->passwordLength > kMaxCredentialLength) {
    return code::kCredentialTooLong;
  }
  return code::kOk;
}

// The login header and both strings, sent as one message.
ResultCode SendConvertedLogin(IOManager& transport, const LoginStrings& login) {
  // At most the header plus 2 * 65,535 bytes, so the cast to a signed 32-bit length below cannot
  // overflow.
  const std::size_t length = wire::kLoginHeaderLength + login.userLength + login.passwordLength;
  const std::unique_ptr<std::uint8_t[]> message(new std::uint8_t[length]);
  wire::EncodeTo(
      wire::LoginHeader{static_cast<std::uint16_t>(login.userLength),
                        static_cast<std::uint16_t>(login.passwordLength)},
      std::span<std::uint8_t, wire::kLoginHeaderLength>(message.get(), wire::kLoginHeaderLength));
  std::uint8_t* text = &message[wire::kLoginHeaderLength];
  // The strings follow each other without terminators; the header's lengths alone separate them.
  // With "bob" and "key1" the lengths are 3 and 4, and "key1" starts 3 bytes into the text. An
  // empty string may be a null pointer, which memcpy must not be given.
  if (login.userLength > 0) std::memcpy(text, login.user.get(), login.userLength);
  if (login.passwordLength > 0) {
    std::memcpy(text + login.userLength, login.password.get(), login.passwordLength);
  }
  // The result is kept rather than returned at once, so that the wipe also follows a failed write.
  const ResultCode result = transport.WriteAll(message.get(), static_cast<std::int32_t>(length));
  // The password does not linger in freed memory.
  base::WipeBytes(message.get(), length);
  return result;
}

}  // namespace

namespace handshake {

// The reason is looked at only when the status does not accept.
ResultCode StatusResult(const wire::Status& status) {
  if (status.accepts()) return code::kOk;
  switch (status.reason) {
    case wire::kReasonDisabled:
      return code::kDisabledForDevice;
    case wire::kReasonOtherEmulation:
    case wire::kReasonOtherEmulationAlt:
      return code::kOtherEmulationSet;
    case wire::kReasonAuthenticationFailed:
      return code::kAuthenticationFailed;
    case wire::kReasonNoPermission:
      return code::kNoPermission;
    case wire::kReasonNoSuchDrive:
      return code::kNoSuchStorageNumber;
    case wire::kReasonWriteNotAllowed:
      return code::kWriteNotAllowed;
    default:
      // A reason not listed above still counts as a refusal.
      return code::kNotAvailable;
  }
}

}  // namespace handshake

ResultCode CheckCredentials(const wchar_t* user, const wchar_t* password) {
  LoginStrings login;
  return ConvertCredentials(user, password, &login);
}

ResultCode Handshake(ProtocolSession* session, const wchar_t* user, const wchar_t* password) {
  if (!session->transport) return code::kNotConnected;
  LoginStrings login;
  ResultCode result = ConvertCredentials(user, password, &login);
  if (result == code::kOk) result = SendGreeting(session);
  if (result == code::kOk) result = ExchangeVersion(session);
  if (result == code::kOk) result = SendConvertedLogin(*session->transport, login);
  // Outside the chain of checks, so it also runs after a failed step, and before the wait for the
  // device's verdict, so that the password is not held during it.
  login.WipePassword();
  // This status answers the login; the one after AnnounceDrive answers the announcement.
  if (result == code::kOk) result = ReadStatus(session);
  if (result == code::kOk) result = AnnounceDrive(session, false);
  if (result == code::kOk) result = ReadStatus(session);
  return result;
}

ResultCode SendGreeting(ProtocolSession* session) {
  if (!session->transport) return code::kNotConnected;
  const auto greeting = wire::Greeting();
  // The transport's own code is dropped: a device that fails this early is reported as not
  // supported.
  if (session->transport->WriteAll(greeting.data(), greeting.size()) != code::kOk) {
    return code::kDeviceNotSupported;
  }
  return code::kOk;
}

ResultCode ExchangeVersion(ProtocolSession* session) {
  if (!session->transport) return code::kNotConnected;
  IOManager& transport = *session->transport;
  char line[wire::kVersionLineLength];
  if (transport.ReadExactWithin(line, sizeof(line), session->handshakeWait) != code::kOk) {
    return code::kDeviceNotSupported;
  }
  int major = 0;
  int minor = 0;
  if (!wire::ParseVersionLine(line, sizeof(line), &major, &minor)) {
    return code::kProtocolError;
  }
  // The flags are only raised here; with any other version they keep the values the session came
  // with.
  if (wire::IsExtendedVersion(major, minor)) {
    session->extendedAnnouncement = true;
    session->mediumChangeAllowed = true;
  }
  return transport.WriteAll(wire::kLibraryVersionLine, wire::kVersionLineLength);
}

ResultCode SendLogin(ProtocolSession* session, const wchar_t* user, const wchar_t* password) {
  if (!session->transport) return code::kNotConnected;
  LoginStrings login;
  ResultCode result = ConvertCredentials(user, password, &login);
  // The device's verdict is left unread, for the caller to fetch with ReadStatus.
  if (result == code::kOk) result = SendConvertedLogin(*session->transport, login);
  return result;
}

ResultCode ReadStatus(ProtocolSession* session) {
  if (!session->transport) return code::kNotConnected;
  std::uint8_t reply[wire::kStatusLength];
  const ResultCode result =
      session->transport->ReadExactWithin(reply, sizeof(reply), session->handshakeWait);
  // Passed on unchanged, unlike a failed read in ExchangeVersion.
  if (result != code::kOk) return result;
  wire::Status status;
  if (wire::Decode(reply, &status) != wire::Decoded::kOk) return code::kProtocolError;
  return handshake::StatusResult(status);
}

ResultCode AnnounceDrive(ProtocolSession* session, bool removed) {
  if (!session->transport) return code::kNotConnected;
  // Needed for a removal too, as the block size and last block below are still read from the
  // drive.
  if (!session->drive) return code::kNoMedium;
  RedirectedObject& drive = *session->drive;
  wire::Announcement announcement;
  if (removed) {
    announcement.deviceKind = wire::kKindNoMedium;
  } else {
    const int kind = drive.GetDeviceKind();
    // A negative kind is a result code and must be caught before the cast, which would turn -1
    // into the kind 255.
    if (kind < 0) return kind;
    announcement.deviceKind = static_cast<std::uint8_t>(kind);
  }
  announcement.layout =
      session->extendedAnnouncement ? wire::Layout::kExtended : wire::Layout::kClear;
  // The lowest byte of the position and the lowest 16 bits of the block size are sent.
  announcement.virtualDrive = static_cast<std::uint8_t>(session->virtualDrive);
  announcement.readOnly = !session->writeSupport;
  announcement.blockSize = static_cast<std::uint16_t>(drive.blockSize());
  announcement.lastBlock = drive.lastBlock();
  const auto message = wire::Encode(announcement);
  return session->transport->WriteAll(message.data(), message.size());
}

}  // namespace mirrane
