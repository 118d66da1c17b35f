// The device's defaults, in one table: the ports it serves on, what connections from the network
// may take, how long it waits. The configs of the core (DeviceAppConfig, DeviceConfig,
// LoginLimits, ExportWaitSettings, ReadAheadSettings), the plugin's help text, the launcher's
// usage and the README's table of options all take their defaults from here (a test holds the
// README to it), so that what the device does and what it says cannot drift apart.
//
// Each entry is named by the plugin's parameter; the launcher's option is the same name after
// "--". Values are the text that the help states: a whole number, a size with K, M or G after
// it, ADDRESS:PORT, or a protocol version. DefaultText and the numbers derived from it are
// evaluated while compiling: a name that is not in the table, or a value of the wrong form,
// does not compile.
//
// Thread rules: constants only.
#ifndef MIRRANE_DEVICE_DEVICE_DEFAULTS_H_
#define MIRRANE_DEVICE_DEVICE_DEFAULTS_H_

#include <cstdint>
#include <string_view>

namespace mirrane::device {

struct OptionDefault {
  std::string_view name;   // the plugin's parameter; the launcher's option is --name
  std::string_view value;  // as the help texts state it
  // A bound of what peers may take, listed in the README's table of bounds.
  bool bound = false;
};

inline constexpr OptionDefault kDeviceDefaults[] = {
    {"listen", "127.0.0.1:443"},
    {"nbd", "127.0.0.1:10809"},
    {"protocol", "1.02"},
    {"wait", "60"},
    {"request-wait", "60"},
    {"dead-peer", "30"},
    {"read-ahead", "16M"},
    {"read-ahead-device", "64M"},
    {"handshake-timeout", "10", true},
    {"max-handshakes", "64", true},
    {"max-handshakes-per-network", "16", true},
    {"max-handshakes-per-address", "8", true},
    {"handshake-rate", "8", true},
    {"nbd-connections", "64", true},
    {"login-checks", "2", true},
    {"lockout-failures", "10", true},
    {"lockout-time", "60", true},
    {"request-timeout", "120", true},
};

namespace defaults_detail {

consteval std::int64_t Digits(std::string_view text) {
  if (text.empty()) throw "a default needs digits";
  std::int64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') throw "a default that is not a whole number";
    value = value * 10 + (c - '0');
  }
  return value;
}

}  // namespace defaults_detail

// The default of `name` as the help states it.
consteval std::string_view DefaultText(std::string_view name) {
  for (const OptionDefault& entry : kDeviceDefaults) {
    if (entry.name == name) return entry.value;
  }
  throw "no such default";
}

// A whole number, or a size with K, M or G after it, in bytes.
consteval std::int64_t DefaultNumber(std::string_view name) {
  std::string_view text = DefaultText(name);
  std::int64_t unit = 1;
  if (!text.empty() && (text.back() == 'K' || text.back() == 'M' || text.back() == 'G')) {
    unit = text.back() == 'K' ? 1024 : text.back() == 'M' ? 1024 * 1024 : 1024 * 1024 * 1024;
    text.remove_suffix(1);
  }
  return defaults_detail::Digits(text) * unit;
}

consteval int DefaultInt(std::string_view name) {
  return static_cast<int>(DefaultNumber(name));
}

// The address and the port of an ADDRESS:PORT default.
consteval std::string_view DefaultHost(std::string_view name) {
  const std::string_view text = DefaultText(name);
  return text.substr(0, text.rfind(':'));
}
consteval std::uint16_t DefaultPort(std::string_view name) {
  const std::string_view text = DefaultText(name);
  const std::int64_t port = defaults_detail::Digits(text.substr(text.rfind(':') + 1));
  if (port > 65535) throw "no port number";
  return static_cast<std::uint16_t>(port);
}

// The minor version of a "1.0N" default.
consteval int DefaultMinorVersion(std::string_view name) {
  const std::string_view text = DefaultText(name);
  if (text.substr(0, 2) != "1.") throw "no 1.x version";
  return static_cast<int>(defaults_detail::Digits(text.substr(2)));
}

}  // namespace mirrane::device

#endif  // MIRRANE_DEVICE_DEVICE_DEFAULTS_H_
