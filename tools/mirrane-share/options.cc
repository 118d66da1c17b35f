/*
 * Turns the argument list into an Options value or one error message. ParseOptions takes the
 * command word first, ReadOptions lets getopt_long scan the rest and hands each option to
 * TakeOption, and the Check functions then judge the combination and assign the operands to drive
 * and output. TakeOption sees one option at a time, so rules that must hold for any order of
 * options belong in the checks. getopt_long keeps its position in global variables, so two threads
 * must not parse at once. AddDeviceLines adds devices from a text to the same list, by the same
 * rules as --device.
 */
#include "options.h"

#include <getopt.h>

#include <cstdlib>

#include "base/host_port.h"
#include "mirrane/mirrane.h"
#include "mirrane/version.h"

namespace mirrane::share {
namespace {

// Values of the long options without a short form.
enum LongOnly : int {
  // Starts above the range of a character, so no value here can be mistaken for a short option's
  // letter in the switch of TakeOption.
  kAs = 256,
  kPasswordFile,
  kPassword,
  kCaFile,
  kPin,
  kInsecure,
  kVirtualDrive,
  kLimit,
  kJson,
  kDevicesFile,
  kReconnect,
  kReconnectFor,
  kDeadPeer,
  kFormat,
  kTcpBbr,
  kVerbose,
};

// The leading colon makes getopt_long answer ':' for a missing value and '?' for other errors,
// which BadOption relies on to tell them apart. A colon after a letter means that the option takes
// a value: d, u and i.
constexpr const char kShortOptions[] = ":hVqyld:u:i:sw";

// An option with a short form returns the same letter from both spellings, so TakeOption needs one
// case for it. BadOption walks this table too, up to the entry with the null name, which must stay
// last.
const option kLongOptions[] = {
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {"quiet", no_argument, nullptr, 'q'},
    {"yes", no_argument, nullptr, 'y'},
    {"list", no_argument, nullptr, 'l'},
    {"device", required_argument, nullptr, 'd'},
    {"user", required_argument, nullptr, 'u'},
    {"image", required_argument, nullptr, 'i'},
    {"secure", no_argument, nullptr, 's'},
    {"write", no_argument, nullptr, 'w'},
    {"as", required_argument, nullptr, kAs},
    {"password-file", required_argument, nullptr, kPasswordFile},
    {"password", optional_argument, nullptr, kPassword},
    {"ca-file", required_argument, nullptr, kCaFile},
    {"pin", required_argument, nullptr, kPin},
    {"insecure", no_argument, nullptr, kInsecure},
    {"virtual-drive", required_argument, nullptr, kVirtualDrive},
    {"limit", required_argument, nullptr, kLimit},
    {"json", no_argument, nullptr, kJson},
    {"devices-file", required_argument, nullptr, kDevicesFile},
    {"reconnect", required_argument, nullptr, kReconnect},
    {"reconnect-for", required_argument, nullptr, kReconnectFor},
    {"dead-peer", required_argument, nullptr, kDeadPeer},
    {"format", required_argument, nullptr, kFormat},
    {"tcp-bbr", required_argument, nullptr, kTcpBbr},
    {"verbose", no_argument, nullptr, kVerbose},
    {nullptr, 0, nullptr, 0},
};

// Accepts plain digits only: no sign, space or unit. Eighteen digits are at most
// 999999999999999999, which fits int64_t, so strtoll cannot overflow before the range is checked.
// `out` is written only on success, which lets a caller pass a field of Options directly.
bool ParseNumber(const std::string& text, int64_t low, int64_t high, int64_t* out) {
  if (text.empty() || text.size() > 18) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  int64_t value = std::strtoll(text.c_str(), nullptr, 10);
  if (value < low || value > high) return false;
  *out = value;
  return true;
}

// Adds one HOST[:PORT] to the list, for --device and for the lines of a devices file alike.
// Nothing is added until every check has passed. Without a port in the text, the one that
// DeviceAddress starts with stays.
bool ParseDevice(const std::string& text, Options* options, std::string* error) {
  base::HostPort parts;
  if (!base::SplitHostPort(text, &parts, error)) {
    *error = "--device: " + *error;
    return false;
  }
  if (parts.host.empty()) {
    *error = "--device needs a host name or address";
    return false;
  }
  DeviceAddress device;
  device.host = parts.host;
  if (!parts.port.empty()) {
    std::uint16_t port = 0;
    if (!base::ParsePortNumber(parts.port, 1, &port)) {
      *error = "--device: bad port \"" + parts.port + "\"";
      return false;
    }
    device.port = port;
  }
  // Duplicates are sought among the parsed parts, not the texts as written. The host is compared
  // letter by letter, so two names for one machine count as two devices.
  for (const DeviceAddress& known : options->devices) {
    if (known.host == device.host && known.port == device.port) {
      *error = "the device " + text + " is given twice";
      return false;
    }
  }
  options->devices.push_back(device);
  // host and port repeat the first device of the list. CheckShare reads an empty host as "no
  // device given", so these must be set wherever the list grows.
  options->host = options->devices.front().host;
  options->port = options->devices.front().port;
  return true;
}

// The formats of --format: what the library reads (QEMU's names).
constexpr const char kFormatNames[] = "auto, raw, qcow2, qcow, vmdk, vhdx, vpc, vdi, qed";

// The match is exact, case included. The names stand here and in kFormatNames, which the error
// message prints, so a new format has to go into both.
bool IsFormatName(const std::string& text) {
  for (const char* name : {"auto", "raw", "qcow2", "qcow", "vmdk", "vhdx", "vpc", "vdi", "qed"}) {
    if (text == name) return true;
  }
  return false;
}

bool ParseKind(const std::string& text, int* kind) {
  if (text == "cdrom" || text == "cd") {
    *kind = MIRRANE_KIND_CDROM;
  } else if (text == "removable") {
    *kind = MIRRANE_KIND_REMOVABLE;
  } else if (text == "disk" || text == "harddisk") {
    *kind = MIRRANE_KIND_HARD_DISK;
  } else {
    return false;
  }
  return true;
}

// The option that getopt_long stopped at, as the user wrote it.
std::string Offending(char* const* argv, int index, int shortOption) {
  const std::string written = index > 0 ? argv[index - 1] : "";
  // What follows the = is a value and not part of the name: --limt=5 is reported as --limt.
  if (written.rfind("--", 0) == 0) return written.substr(0, written.find('='));
  return shortOption > 0 && shortOption < 128 ? std::string("-") + static_cast<char>(shortOption)
                                              : written;
}

// What getopt_long reported for an option it could not take.
std::string BadOption(int reported, char* const* argv, int index, int shortOption) {
  const std::string name = Offending(argv, index, shortOption);
  // A missing value comes first because the option itself was recognised; the searches below are
  // for options that were not taken.
  if (reported == ':') return name + " needs a value";
  const std::string written = index > 0 ? argv[index - 1] : "";
  if (written.rfind("--", 0) == 0 && written.find('=') != std::string::npos) {
    // getopt_long gives '?' both for an unknown name and for a value on an option that takes none.
    // An exact match in the table settles it: --json=1 becomes "--json takes no value".
    for (const ::option* known = kLongOptions; known->name != nullptr; ++known) {
      if ("--" + std::string(known->name) == name) return name + " takes no value";
    }
  }
  if (name.rfind("--", 0) == 0 && name.size() > 2) {
    // getopt_long refuses a prefix of several long options as it refuses an unknown one.
    std::string candidates;
    int count = 0;
    // For --re both --reconnect and --reconnect-for begin with the text, so count reaches 2 and
    // the message lists the two in table order. A single match is no ambiguity and falls through
    // to the message for an unknown option.
    for (const ::option* known = kLongOptions; known->name != nullptr; ++known) {
      const std::string full = "--" + std::string(known->name);
      if (full.rfind(name, 0) == 0) {
        candidates += (count++ > 0 ? ", " : "") + full;
      }
    }
    if (count > 1) return "option \"" + name + "\" is ambiguous: " + candidates;
  }
  return "unknown option \"" + name + "\"";
}

// Takes one option with its value into `options`; false with `error` for a bad value.
bool TakeOption(int option, const std::string& value, Options* options, std::string* error) {
  int64_t number = 0;
  switch (option) {
    case 'h':
      options->request = Request::kHelp;
      return true;
    case 'V':
      options->request = Request::kVersion;
      return true;
    case 'q':
      options->quiet = true;
      return true;
    case 'y':
      options->assumeYes = true;
      return true;
    case 'l':
      // ParseOptions sets the command from the first word before any option is read, so a conflict
      // with copy can already be seen here.
      if (options->command == Command::kCopy) {
        *error = "--list does not go with copy";
        return false;
      }
      options->command = Command::kList;
      return true;
    case 'd':
      return ParseDevice(value, options, error);
    case 'u':
      options->user = value;
      // Kept apart from the name so that an empty user name, given on purpose, still satisfies
      // CheckShare.
      options->userGiven = true;
      return true;
    case 'i':
      // An empty name is refused because the checks read an empty options->image as "no image
      // given".
      if (value.empty()) {
        *error = "--image needs a file name";
        return false;
      }
      // All the images are kept in the order given, as the discs of a set; image repeats the first
      // of them.
      options->images.push_back(value);
      options->image = options->images.front();
      return true;
    case 's':
      options->secure = true;
      return true;
    case 'w':
      options->write = true;
      return true;
    case kAs:
      if (ParseKind(value, &options->imageKind)) return true;
      *error = "--as must be cdrom, removable or disk, not \"" + value + "\"";
      return false;
    case kPasswordFile:
      options->passwordFile = value;
      return true;
    // The table gives this option an optional value so that both --password and --password=TEXT
    // arrive here and get this answer. The message leaves out the value, so it does not show up on
    // the screen again.
    case kPassword:
      *error =
          "passwords are never taken from the command line; use --password-file, the "
          "environment variable MIRRANE_PASSWORD or the prompt";
      return false;
    case kCaFile:
      options->caFile = value;
      return true;
    case kPin:
      options->pin = value;
      return true;
    case kInsecure:
      options->insecure = true;
      return true;
    case kVirtualDrive:
      if (!ParseNumber(value, 1, 2, &number)) {
        *error = "--virtual-drive must be 1 or 2, not \"" + value + "\"";
        return false;
      }
      options->virtualDrive = static_cast<int>(number);
      return true;
    case kLimit:
      // The lowest value is 1 because 0 in options->limit stands for "not given" in
      // CheckBelonging.
      if (!ParseNumber(value, 1, 0x7fffffffLL, &options->limit)) {
        *error = "--limit must be a number of blocks from 1 to 2147483647, not \"" + value + "\"";
        return false;
      }
      return true;
    case kJson:
      options->json = true;
      return true;
    case kDevicesFile:
      options->devicesFile = value;
      return true;
    case kReconnect:
      if (value != "on" && value != "off") {
        *error = "--reconnect must be on or off, not \"" + value + "\"";
        return false;
      }
      options->reconnect = value == "on";
      return true;
    case kTcpBbr:
      if (value != "on" && value != "off") {
        *error = "--tcp-bbr must be on or off, not \"" + value + "\"";
        return false;
      }
      options->tcpBbr = value == "on";
      return true;
    case kVerbose:
      options->verbose = true;
      return true;
    case kReconnectFor:
      // ParseDuration takes "0s" as a valid duration of zero, so zero has to be refused
      // separately; elsewhere a reconnectForMs of 0 means that the option was not given.
      if (!ParseDuration(value, &options->reconnectForMs) || options->reconnectForMs <= 0) {
        *error = "--reconnect-for must be a duration such as 90s, 1m30s, 10m, 2h or 500ms, not \"" +
                 value + "\"";
        return false;
      }
      return true;
    case kFormat:
      if (!IsFormatName(value)) {
        *error = "--format must be one of " + std::string(kFormatNames) + ", not \"" + value + "\"";
        return false;
      }
      options->format = value;
      options->formatGiven = true;
      return true;
    case kDeadPeer:
      // Zero is allowed here, unlike for --limit: it is a setting of its own, which leaves silence
      // to the system's limits. The upper end, 86400 seconds, is one day.
      if (!ParseNumber(value, 0, 86400, &number)) {
        *error = "--dead-peer must be a number of seconds from 0 to 86400, not \"" + value + "\"";
        return false;
      }
      options->deadPeerSeconds = static_cast<int>(number);
      return true;
    default:
      *error = "unknown option";
      return false;
  }
}

// Runs getopt_long over `args` (the command's own arguments); the operands in `positional`.
bool ReadOptions(const std::string& program, const std::vector<std::string>& args, Options* options,
                 std::vector<std::string>* positional, std::string* error) {
  // getopt_long wants a writable, null-terminated argv with the program name in front. The
  // pointers in argv lead into the strings of storage, so storage must be complete before the
  // first pointer is taken and must not change while argv is in use.
  std::vector<std::string> storage;
  storage.reserve(args.size() + 1);
  storage.push_back(program);
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& arg : storage) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const int argc = static_cast<int>(storage.size());

  optind = 0;  // a fresh scan (GNU and mingw-w64 both start over at 0)
  opterr = 0;  // messages are ours
  for (;;) {
    // Cleared before each call so that BadOption cannot pick up a letter left from an earlier one.
    optopt = 0;
    const int option = getopt_long(argc, argv.data(), kShortOptions, kLongOptions, nullptr);
    if (option == -1) break;
    if (option == '?' || option == ':') {
      *error = BadOption(option, argv.data(), optind, optopt);
      return false;
    }
    // optarg is null for an option without a value; a std::string must not be built from a null
    // pointer, so it becomes an empty one.
    if (!TakeOption(option, optarg != nullptr ? optarg : "", options, error)) return false;
    // Help and version end the scan at once: in "--help --nonsense" the second word is never
    // looked at, while "--nonsense --help" fails on the first.
    if (options->request != Request::kRun) return true;
  }
  // getopt_long has moved the operands behind the options in `argv` (not in `storage`).
  for (int i = optind; i < argc; ++i) positional->push_back(argv[static_cast<size_t>(i)]);
  return true;
}

bool CheckList(const Options& options, const std::vector<std::string>& positional,
               std::string* error) {
  // An image may be listed: what it is (its format, the size its guest sees).
  if (!positional.empty() || options.images.size() > 1) {
    *error = "list takes no drive, and at most one --image";
    return false;
  }
  return true;
}

bool CheckCopy(Options* options, const std::vector<std::string>& positional, std::string* error) {
  if (options->images.size() > 1) {
    *error = "copy takes one --image";
    return false;
  }
  // With --image the source is already named and only OUTPUT is left. "copy sr0 out.iso" has two
  // operands, and "copy --image a.img out.iso" has one; in both, OUTPUT is the last.
  const size_t wanted = options->image.empty() ? 2 : 1;
  if (positional.size() != wanted) {
    *error = "copy needs a DRIVE or --image FILE, then OUTPUT";
    return false;
  }
  if (options->image.empty()) options->drive = positional[0];
  options->output = positional.back();
  return true;
}

bool CheckShare(Options* options, const std::vector<std::string>& positional, std::string* error) {
  // Exactly one source is wanted. The equality catches both wrong cases: one operand together with
  // an image (true == true), and neither of them (false == false). More than one operand is
  // refused first.
  if (positional.size() > 1 || (positional.size() == 1) == !options->image.empty()) {
    *error = "give one DRIVE or --image FILE to share";
    return false;
  }
  if (options->image.empty()) options->drive = positional[0];
  // Naming a devices file is enough at this point; its lines are not read here, so a file without
  // any device passes this check.
  if (options->host.empty() && options->devicesFile.empty()) {
    *error = "--device HOST[:PORT] (or --devices-file FILE) is required to share";
    return false;
  }
  if (!options->userGiven) {
    *error = "--user NAME is required to share";
    return false;
  }
  if (!options->reconnect && options->reconnectForMs > 0) {
    *error =
        "--reconnect=off and --reconnect-for contradict each other: with --reconnect=off the "
        "share ends at the first loss; leave out one of them";
    return false;
  }
  // These three only alter how a TLS certificate is judged, so without --secure they would have no
  // effect; refusing them keeps a user from believing that the connection is protected.
  if (!options->secure &&
      (!options->caFile.empty() || !options->pin.empty() || options->insecure)) {
    *error = "--ca-file, --pin and --insecure go with --secure";
    return false;
  }
  return true;
}

// Options that belong to other commands.
bool CheckBelonging(const Options& options, std::string* error) {
  // Options without a "given" flag are recognised by a value that differs from the default. The 1
  // for virtualDrive and the 30 for deadPeerSeconds must therefore match the defaults in Options:
  // if a default changed alone, every copy and list would be refused here.
  const bool sharing = options.command == Command::kShare;
  if (options.limit != 0 && options.command != Command::kCopy) {
    *error = "--limit goes with copy";
  } else if (options.json && options.command != Command::kList) {
    *error = "--json goes with --list";
  } else if (!sharing &&
             (!options.host.empty() || options.userGiven || !options.passwordFile.empty() ||
              options.secure || options.write || options.virtualDrive != 1 ||
              !options.devicesFile.empty() || !options.reconnect || options.reconnectForMs != 0 ||
              options.deadPeerSeconds != 30)) {
    *error =
        "--device, --devices-file, --user, --password-file, --secure, --write, --virtual-drive, "
        "--reconnect, --reconnect-for and --dead-peer go with sharing";
  } else {
    return true;
  }
  return false;
}

}  // namespace

// Adds up the parts of a duration in milliseconds: "1m30s" is 1 * 60000 + 30 * 1000 = 90000, and a
// bare "90" is also 90000. `milliseconds` is written only when the whole text is valid.
bool ParseDuration(const std::string& text, int64_t* milliseconds) {
  // One number with its unit, or several from the largest unit down ("1h30m", "1m30s"); a bare
  // number alone is seconds.
  struct Unit {
    const char* name;
    int64_t scale;
  };
  // The first name that fits wins, so "min" and "ms" must stand before "m"; otherwise "500ms"
  // would be read as 500 minutes with an "s" left over.
  static constexpr Unit kUnits[] = {
      {"h", 3600 * 1000}, {"min", 60 * 1000}, {"ms", 1}, {"m", 60 * 1000}, {"s", 1000}};
  constexpr int64_t kLongest = int64_t{1} << 50;
  int64_t total = 0;
  int64_t lastScale = 0;
  size_t at = 0;
  while (at < text.size()) {
    const size_t digits = text.find_first_not_of("0123456789", at);
    const size_t end = digits == std::string::npos ? text.size() : digits;
    // A part must start with a digit and have nine digits at most. Even 999999999 hours are about
    // 3.6e15 milliseconds, so neither the product nor the sum can overflow before the comparison
    // with kLongest (2^50, about 1.1e15).
    if (end == at || end - at > 9) return false;
    const int64_t number = std::strtoll(text.substr(at, end - at).c_str(), nullptr, 10);
    at = end;
    int64_t scale = 0;
    // Only a number that is the whole text may go without a unit. In "1m30" the 30 also ends the
    // text, but lastScale is already 60000, so no unit is found and the text is refused.
    if (at == text.size() && lastScale == 0) {
      scale = 1000;
    } else {
      for (const Unit& unit : kUnits) {
        const std::string name = unit.name;
        if (text.compare(at, name.size(), name) == 0) {
          scale = unit.scale;
          at += name.size();
          break;
        }
      }
    }
    // Units have to shrink from part to part, which refuses "30s1m" and a repeated unit such as
    // "1m2m", and limits a text to four parts.
    if (scale == 0 || (lastScale != 0 && scale >= lastScale)) return false;
    lastScale = scale;
    total += number * scale;
    if (total > kLongest) return false;
  }
  // An empty text never enters the loop and is refused here.
  if (lastScale == 0) return false;
  *milliseconds = total;
  return true;
}

// Reads one device a line and skips those that are blank or hold only a comment; they still count,
// so the line number in an error matches the file. The first bad line ends the reading, and
// devices from the lines before it stay in the list. A device that --device already named is
// refused as a duplicate.
bool AddDeviceLines(const std::string& text, Options* options, std::string* error) {
  size_t start = 0;
  // The last line needs no line break: for "a\nb" start goes 0, 2, 4 and the loop ends as 4
  // exceeds the size of 3. After a final line break one empty entry follows, which is skipped.
  for (int line = 1; start <= text.size(); ++line) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string entry = text.substr(start, end - start);
    start = end + 1;
    // A comment runs from # to the end of the line; no host name or port holds one.
    entry = entry.substr(0, entry.find('#'));
    while (!entry.empty() &&
           (entry.back() == '\r' || entry.back() == ' ' || entry.back() == '\t')) {
      entry.pop_back();
    }
    const size_t first = entry.find_first_not_of(" \t");
    if (first == std::string::npos) continue;
    if (!ParseDevice(entry.substr(first), options, error)) {
      *error = "line " + std::to_string(line) + ": " + *error;
      return false;
    }
  }
  return true;
}

// The command word counts only as the very first argument; further on, "copy" or "list" is an
// ordinary operand. The command is stored before anything can fail, so that after an error the
// caller can still point to the right help.
bool ParseOptions(const std::vector<std::string>& args, Options* options, std::string* error) {
  std::vector<std::string> rest = args;
  std::string program = "mirrane-share";
  if (!rest.empty() && (rest[0] == "copy" || rest[0] == "list")) {
    options->command = rest[0] == "copy" ? Command::kCopy : Command::kList;
    program += " " + rest[0];
    rest.erase(rest.begin());
  }
  std::vector<std::string> positional;
  if (!ReadOptions(program, rest, options, &positional, error)) return false;
  // A request for help or the version skips all checks, so "copy --help" works without any
  // operands.
  if (options->request != Request::kRun) return true;
  // Runs before the check of the single command, so an option that belongs elsewhere is named as
  // such instead of leading to a complaint about operands.
  if (!CheckBelonging(*options, error)) return false;

  switch (options->command) {
    case Command::kList:
      return CheckList(*options, positional, error);
    case Command::kCopy:
      if (!CheckCopy(options, positional, error)) return false;
      break;
    case Command::kShare:
      if (!CheckShare(options, positional, error)) return false;
      break;
  }
  // A negative imageKind means that --as was not given.
  if (options->imageKind >= 0 && options->image.empty()) {
    *error = "--as goes with --image";
    return false;
  }
  if (options->formatGiven && options->image.empty()) {
    *error = "--format goes with --image";
    return false;
  }
  // The default is filled in only when there is an image, so an imageKind that is still negative
  // after a share or copy was parsed goes with a drive. list has returned above and does not get
  // the default.
  if (!options->image.empty() && options->imageKind < 0) options->imageKind = MIRRANE_KIND_CDROM;
  // Only the first image is shared at the start and the others are put in later as a change of
  // medium, so a set needs a kind whose medium can change.
  if (options->images.size() > 1 && options->imageKind == MIRRANE_KIND_HARD_DISK) {
    *error = "the discs of a set are shared --as cdrom or removable; a disk's medium never changes";
    return false;
  }
  return true;
}

// The two literals are joined when compiling, so MIRRANE_VERSION_STRING has to be a string literal
// and not a variable.
std::string VersionLine() {
  return "mirrane-share " MIRRANE_VERSION_STRING;
}

namespace {

// Written by hand from the values in exit_status.h and appended to each help text; a changed or
// new status has to be entered here as well.
constexpr const char kExitStatusText[] =
    "Exit status:\n"
    "  0   success (a share: closed with Ctrl-C after it was shared)\n"
    "  1   refused by the device or the library (login, permissions)\n"
    "  2   the local drive or image cannot be used, or the copy's output cannot be made\n"
    "  3   network: no device answers on the port, or the device ended the connection\n"
    "  4   the library's worker failed\n"
    "  5   the copy was interrupted\n"
    "  64  bad usage: the command line, --pin, --ca-file or the password\n"
    "  130 interrupted (Ctrl-C, SIGTERM) before anything was shared\n"
    "With several devices, a device that was never shared with gives its own status,\n"
    "and the share names it.\n"
    "Every failure prints its cause, what to do next, and the library's message with its\n"
    "result code.\n";

// The defaults and ranges named here are plain text that nothing compares with TakeOption or
// Options, so they have to be changed together. This text and the two below end with an empty line
// because HelpText appends the exit statuses directly.
constexpr const char kShareText[] =
    "Usage: mirrane-share [OPTION]... --device HOST[:PORT] --user NAME DRIVE\n"
    "  or:  mirrane-share [OPTION]... --device HOST[:PORT] --user NAME --image FILE...\n"
    "  or:  mirrane-share copy [OPTION]... DRIVE|--image FILE OUTPUT\n"
    "  or:  mirrane-share list [--json]   (or: mirrane-share --list [--json])\n"
    "Share a local drive or an image file with a remote device, which presents it as a\n"
    "virtual drive, until Ctrl-C; list the drives that can be shared; or copy a drive into an\n"
    "image file. \"mirrane-share copy --help\" and \"mirrane-share list --help\" describe those\n"
    "commands.\n"
    "\n"
    "Options of a share:\n"
    "  -d, --device=HOST[:PORT]  the device (port 443 unless given); given again, the\n"
    "                            drive is shared with every device at once, each on a\n"
    "                            connection of its own (read-only: no --write)\n"
    "      --devices-file=FILE   more devices, one HOST[:PORT] a line (# starts a comment)\n"
    "      --reconnect=on|off    connect again after the connection is lost for a reason\n"
    "                            that may pass (network, reset, the device ending it), with\n"
    "                            a growing pause from 0.5 s to 10 s (default on); a refused\n"
    "                            login or a drive that cannot be opened ends the share\n"
    "      --reconnect-for=TIME  give up after TIME without a connection (90s, 1m30s,\n"
    "                            10m, 2h, 500ms; default: never); the first connection\n"
    "                            too is tried again for that long (a device that is\n"
    "                            still starting)\n"
    "      --dead-peer=SECONDS   a device that goes silent counts as lost after about this\n"
    "                            long (default 30; 0: the system's own limits)\n"
    "      --tcp-bbr=on|off      ask the system for the BBR congestion control on each\n"
    "                            connection where it offers it (default on; Linux)\n"
    "      --verbose             also tell the congestion control of each connection\n"
    "  -u, --user=NAME           the user name for the device\n"
    "      --password-file=FILE  the password (first line; - reads standard input);\n"
    "                            otherwise the environment\n"
    "                            variable MIRRANE_PASSWORD, otherwise a prompt\n"
    "  -i, --image=FILE          share an image file instead of a drive; given again, the\n"
    "                            images are the discs of a set: the first is shared, and\n"
    "                            Enter on the terminal (or n, Enter; or the signal SIGUSR1\n"
    "                            where there is no terminal) puts in the next one; after the\n"
    "                            last disc comes the first again. On Linux FILE may be a URL:\n"
    "                            nbd://, nbds://, nbd+unix:// (writable where the export\n"
    "                            is), http://, https:// (read-only)\n"
    "      --as=KIND             cdrom (default: 2048-byte blocks, never written),\n"
    "                            removable or disk (512-byte blocks)\n"
    "      --format=FORMAT       how the image is read: auto (default: told by the file's\n"
    "                            header), raw, or (Linux, through qemu-nbd) qcow2, qcow,\n"
    "                            vmdk, vhdx, vpc, vdi, qed: the disk its guest sees, written\n"
    "                            through the format with --write\n"
    "  -s, --secure              connect with TLS; the certificate must verify, unless:\n"
    "      --ca-file=FILE        also trust the CA certificates in FILE (PEM)\n"
    "      --pin=SHA256          accept the certificate with this SHA-256 fingerprint\n"
    "      --insecure            accept any certificate (not recommended)\n"
    "  -w, --write               let the device write to the drive (asks on a terminal)\n"
    "  -y, --yes                 do not ask: answer yes to --write and the volume lock\n"
    "      --virtual-drive=1|2   the device's virtual drive to use (default 1)\n"
    "  -q, --quiet               no live status line\n"
    "  -h, --help                show this help and exit\n"
    "  -V, --version             show the versions of the tool and the library and exit\n"
    "\n"
    "Without --secure the password crosses the network in the clear.\n"
    "Options and operands may come in any order; \"--\" ends the options. A value follows\n"
    "its option as the next argument or after \"=\".\n"
    "\n";

constexpr const char kCopyText[] =
    "Usage: mirrane-share copy [OPTION]... DRIVE OUTPUT\n"
    "  or:  mirrane-share copy [OPTION]... --image FILE OUTPUT\n"
    "Copy a drive (or an image file, as the library reads it) into the image file OUTPUT,\n"
    "with a progress line and the time left.\n"
    "\n"
    "  -i, --image=FILE   copy this image file instead of a drive\n"
    "      --as=KIND      how the image is read: cdrom (default), removable or disk\n"
    "      --format=FMT   the image's format (default auto: told by its header)\n"
    "      --limit=N      only the first N blocks\n"
    "  -q, --quiet        no progress line\n"
    "  -h, --help         show this help and exit\n"
    "\n";

constexpr const char kListText[] =
    "Usage: mirrane-share list [--json]\n"
    "  or:  mirrane-share --list [--json]\n"
    "  or:  mirrane-share list [--json] --image FILE [--as KIND] [--format FORMAT]\n"
    "List the drives that can be shared: name, kind, size, model or label, mount points,\n"
    "and whether the drive is in use.\n"
    "\n"
    "  -l, --list     this command, as an option\n"
    "      --json     a JSON array of objects (name, kind, size_bytes, model, label,\n"
    "                 backing_file, mount_points, in_use) instead of the table; for an\n"
    "                 image: name, format, virtual_size_bytes, block_size,\n"
    "                 padding_bytes, writable\n"
    "  -h, --help     show this help and exit\n"
    "\n";

}  // namespace

// The text for sharing stands behind the switch, so it also serves any value without a case and
// every path returns a string.
std::string HelpText(Command command) {
  switch (command) {
    case Command::kCopy:
      return std::string(kCopyText) + kExitStatusText;
    case Command::kList:
      return std::string(kListText) + kExitStatusText;
    case Command::kShare:
      break;
  }
  return std::string(kShareText) + kExitStatusText;
}

}  // namespace mirrane::share
