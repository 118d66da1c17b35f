// The command line of mirrane-share: the commands, their options and their help texts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace mirrane::share {

enum class Command { kShare, kList, kCopy };

// What the command line asks for besides running a command.
enum class Request { kRun, kHelp, kVersion };

// A device to share with.
struct DeviceAddress {
  std::string host;
  int port = 443;
};

struct Options {
  Command command = Command::kShare;
  Request request = Request::kRun;
  std::string drive;                // an enumerated drive by name
  std::string image;                // or an image file: the first of `images`
  std::vector<std::string> images;  // every --image, in order: the discs of a share
  int imageKind = -1;               // MIRRANE_KIND_*; -1 until --as or the default
  std::string format = "auto";      // --format: how the images are read
  bool formatGiven = false;
  std::string host;
  int port = 443;
  // Every --device and every line of --devices-file, in order; `host` and `port` are the first.
  std::vector<DeviceAddress> devices;
  std::string devicesFile;
  bool reconnect = true;       // --reconnect=on|off
  int64_t reconnectForMs = 0;  // --reconnect-for; 0: no limit
  int deadPeerSeconds = 30;    // --dead-peer
  bool tcpBbr = true;          // --tcp-bbr=on|off
  bool verbose = false;        // --verbose
  std::string user;
  bool userGiven = false;
  std::string passwordFile;
  bool secure = false;
  std::string caFile;
  std::string pin;
  bool insecure = false;
  bool write = false;
  bool assumeYes = false;  // --yes: no confirmation questions
  int virtualDrive = 1;    // 1 or 2
  std::string output;      // copy
  int64_t limit = 0;       // copy: first N blocks; 0 the whole medium
  bool quiet = false;
  bool json = false;  // list: a JSON array instead of the table
};

// Parses the arguments after the program name (texts in UTF-8 on Windows, in the terminal's
// character set elsewhere); false with a message in `error` for bad usage.
bool ParseOptions(const std::vector<std::string>& args, Options* options, std::string* error);
// Adds the devices of a --devices-file's text: one HOST[:PORT] a line; a # starts a comment
// that runs to the end of its line, and lines left blank are skipped. False with a message naming
// the line for a bad one.
bool AddDeviceLines(const std::string& text, Options* options, std::string* error);
// "90", "90s", "500ms", "5m", "2h", "1m30s", "1h30m" in milliseconds; false for anything else.
bool ParseDuration(const std::string& text, int64_t* milliseconds);

// The help of a command (the share command's help also lists the others and the exit codes).
std::string HelpText(Command command);
// The first line of --version.
std::string VersionLine();

}  // namespace mirrane::share
