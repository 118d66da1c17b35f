#include "options.h"

#include <cstdlib>

#include "../common/host_port.h"
#include "mirrane/mirrane.h"

namespace mirrane::share {
namespace {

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

bool ParseDevice(const std::string& text, Options* options, std::string* error) {
  tools::HostPort parts;
  if (!tools::SplitHostPort(text, &parts, error)) {
    *error = "--device: " + *error;
    return false;
  }
  if (parts.host.empty()) {
    *error = "--device needs a host name or address";
    return false;
  }
  options->host = parts.host;
  if (!parts.port.empty()) {
    std::uint16_t port = 0;
    if (!tools::ParsePortNumber(parts.port, 1, &port)) {
      *error = "--device: bad port \"" + parts.port + "\"";
      return false;
    }
    options->port = port;
  }
  return true;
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

}  // namespace

const char* UsageText() {
  return "usage:\n"
         "  mirrane-share --list\n"
         "  mirrane-share --device HOST[:PORT] --user NAME [OPTIONS] DRIVE\n"
         "  mirrane-share --device HOST[:PORT] --user NAME [OPTIONS] --image FILE... [--as KIND]\n"
         "  mirrane-share copy DRIVE|--image FILE [--as KIND] OUTPUT [--limit N]\n"
         "\n"
         "Shares a local drive or an image file with a remote device, which presents it as a\n"
         "virtual drive, until Ctrl-C; or copies a drive into an image file.\n"
         "\n"
         "  --list                 list the drives that can be shared\n"
         "  --image FILE           share (or copy) an image file instead of a drive; given\n"
         "                         again, the images are the discs of a multi-disc set: the\n"
         "                         first is shared, and Enter on the terminal (or n, Enter;\n"
         "                         or the signal SIGUSR1 where there is no terminal) puts in\n"
         "                         the next one. After the last disc comes the first again.\n"
         "  --as KIND              cdrom (default: 2048-byte blocks, never written),\n"
         "                         removable or disk (512-byte blocks)\n"
         "  --device HOST[:PORT]   the device (port 443 unless given)\n"
         "  --user NAME            user name for the device\n"
         "  --password-file FILE   the password (first line); otherwise the environment\n"
         "                         variable MIRRANE_PASSWORD, otherwise a prompt\n"
         "  --secure               connect with TLS; the certificate must verify, unless:\n"
         "  --ca-file FILE         also trust the CA certificates in FILE (PEM)\n"
         "  --pin SHA256           accept the certificate with this SHA-256 fingerprint\n"
         "  --insecure             accept any certificate (not recommended)\n"
         "  --write                let the device write to the drive (asks on a terminal)\n"
         "  --yes                  do not ask: answer yes to --write and the volume lock\n"
         "  --virtual-drive 1|2    the device's virtual drive to use (default 1)\n"
         "  --limit N              copy: only the first N blocks\n"
         "  --quiet                no live status or progress line\n"
         "  --help                 this text\n"
         "\n"
         "Exit status: 0 success (sharing: closed with Ctrl-C); 1 refused by the device or the\n"
         "library (login, permissions); 2 local drive; 3 network, or the device ended the\n"
         "connection; 4 worker; 5 interrupted copy; 64 bad usage. Every failure prints the\n"
         "library's result code and its message.\n";
}

bool ParseOptions(const std::vector<std::string>& args, Options* options, std::string* error) {
  std::vector<std::string> positional;
  size_t i = 0;
  if (!args.empty() && args[0] == "copy") {
    options->command = Command::kCopy;
    i = 1;
  }
  for (; i < args.size(); ++i) {
    std::string arg = args[i];
    std::string value;
    bool inlineValue = false;
    if (arg.rfind("--", 0) == 0) {
      if (size_t equals = arg.find('='); equals != std::string::npos) {
        value = arg.substr(equals + 1);
        arg = arg.substr(0, equals);
        inlineValue = true;
      }
    }
    auto take = [&](std::string* out) {
      if (inlineValue) {
        *out = value;
        return true;
      }
      if (i + 1 >= args.size()) {
        *error = arg + " needs a value";
        return false;
      }
      *out = args[++i];
      return true;
    };
    auto noValue = [&]() {
      if (inlineValue) *error = arg + " takes no value";
      return !inlineValue;
    };
    std::string text;
    if (arg == "--help" || arg == "-h") {
      options->command = Command::kHelp;
      return true;
    } else if (arg == "--list") {
      if (!noValue()) return false;
      if (options->command == Command::kCopy) {
        *error = "--list does not go with copy";
        return false;
      }
      options->command = Command::kList;
    } else if (arg == "--image") {
      if (!take(&text)) return false;
      if (text.empty()) {
        *error = "--image needs a file name";
        return false;
      }
      options->images.push_back(text);
      options->image = options->images.front();
    } else if (arg == "--as") {
      if (!take(&text)) return false;
      if (!ParseKind(text, &options->imageKind)) {
        *error = "--as must be cdrom, removable or disk, not \"" + text + "\"";
        return false;
      }
    } else if (arg == "--device") {
      if (!take(&text) || !ParseDevice(text, options, error)) return false;
    } else if (arg == "--user") {
      if (!take(&options->user)) return false;
      options->userGiven = true;
    } else if (arg == "--password-file") {
      if (!take(&options->passwordFile)) return false;
    } else if (arg == "--password") {
      *error =
          "passwords are never taken from the command line; use --password-file, the "
          "environment variable MIRRANE_PASSWORD or the prompt";
      return false;
    } else if (arg == "--secure") {
      if (!noValue()) return false;
      options->secure = true;
    } else if (arg == "--ca-file") {
      if (!take(&options->caFile)) return false;
    } else if (arg == "--pin") {
      if (!take(&options->pin)) return false;
    } else if (arg == "--insecure") {
      if (!noValue()) return false;
      options->insecure = true;
    } else if (arg == "--write") {
      if (!noValue()) return false;
      options->write = true;
    } else if (arg == "--yes" || arg == "-y") {
      if (!noValue()) return false;
      options->assumeYes = true;
    } else if (arg == "--quiet" || arg == "-q") {
      if (!noValue()) return false;
      options->quiet = true;
    } else if (arg == "--virtual-drive") {
      int64_t number = 0;
      if (!take(&text)) return false;
      if (!ParseNumber(text, 1, 2, &number)) {
        *error = "--virtual-drive must be 1 or 2, not \"" + text + "\"";
        return false;
      }
      options->virtualDrive = static_cast<int>(number);
    } else if (arg == "--limit") {
      if (!take(&text)) return false;
      if (!ParseNumber(text, 1, 0x7fffffffLL, &options->limit)) {
        *error = "--limit must be a number of blocks from 1 to 2147483647, not \"" + text + "\"";
        return false;
      }
    } else if (arg.size() > 1 && arg[0] == '-') {
      *error = "unknown option \"" + arg + "\"";
      return false;
    } else {
      positional.push_back(arg);
    }
  }

  if (options->command == Command::kList) {
    if (!positional.empty() || !options->image.empty()) {
      *error = "--list takes no drive or image";
      return false;
    }
    return true;
  }
  if (options->command == Command::kCopy) {
    if (options->images.size() > 1) {
      *error = "copy takes one --image";
      return false;
    }
    size_t wanted = options->image.empty() ? 2 : 1;
    if (positional.size() != wanted) {
      *error = "copy needs a DRIVE or --image FILE, then OUTPUT";
      return false;
    }
    if (options->image.empty()) options->drive = positional[0];
    options->output = positional.back();
  } else {
    if (options->limit != 0) {
      *error = "--limit goes with copy";
      return false;
    }
    if (positional.size() > 1 || (positional.size() == 1) == !options->image.empty()) {
      *error = "give one DRIVE or --image FILE to share";
      return false;
    }
    if (options->image.empty()) options->drive = positional[0];
    if (options->host.empty()) {
      *error = "--device HOST[:PORT] is required to share";
      return false;
    }
    if (!options->userGiven) {
      *error = "--user NAME is required to share";
      return false;
    }
    if (!options->secure &&
        (!options->caFile.empty() || !options->pin.empty() || options->insecure)) {
      *error = "--ca-file, --pin and --insecure go with --secure";
      return false;
    }
  }
  if (options->imageKind >= 0 && options->image.empty()) {
    *error = "--as goes with --image";
    return false;
  }
  if (!options->image.empty() && options->imageKind < 0) options->imageKind = MIRRANE_KIND_CDROM;
  if (options->images.size() > 1 && options->imageKind == MIRRANE_KIND_HARD_DISK) {
    *error = "the discs of a set are shared --as cdrom or removable; a disk's medium never changes";
    return false;
  }
  return true;
}

}  // namespace mirrane::share
