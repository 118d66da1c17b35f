/*
 * Looks up and replaces pinned certificate fingerprints in a plain text file. Nothing is cached:
 * Find and Remember both read the file anew and take its lines apart with the same parser, so an
 * edit made by hand counts at the next call. A change gathers the lines to keep, writes them with
 * the new one to a neighbouring file and renames that over the old.
 */
#include "ui/trusted_devices.h"

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

#include "base/utf.h"
#include "transport/tls_fingerprint.h"

namespace mirrane::ui {
namespace {

std::string Lower(std::string text) {
  // tolower is undefined for negative values, which the bytes of non-ASCII UTF-8 text are where
  // char is signed, hence the cast.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The host, port and fingerprint of one line; false for a comment, a blank or a malformed line.
bool ParseLine(const std::string& line, std::string* host, int* port, std::string* fingerprint) {
  std::istringstream words(line);
  std::string portText;
  std::string print;
  if (!(words >> *host >> portText >> print) || (*host)[0] == '#') return false;
  std::string rest;
  // A fourth word is accepted only if it starts with '#', so a remark may follow the fingerprint.
  if (words >> rest && rest[0] != '#') return false;
  char* end = nullptr;
  const long value = std::strtol(portText.c_str(), &end, 10);
  // "443x" leaves `end` at the 'x' and is refused; a number too large for long is clamped by
  // strtol and fails the range check.
  if (end == portText.c_str() || *end != '\0' || value < 1 || value > 65535) return false;
  *port = static_cast<int>(value);
  return NormaliseFingerprint(print, fingerprint);
}

std::vector<std::string> ReadLines(const std::filesystem::path& file) {
  std::vector<std::string> lines;
  std::ifstream in(file, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

}  // namespace

std::string TrustedDevices::Find(const std::wstring& host, int port) const {
  const std::string wanted = Lower(base::WideToUtf8(host));
  // The first matching line wins; a file that cannot be opened yields no lines and so the empty
  // result.
  for (const std::string& line : ReadLines(file_)) {
    std::string lineHost;
    int linePort = 0;
    std::string fingerprint;
    if (ParseLine(line, &lineHost, &linePort, &fingerprint) && linePort == port &&
        Lower(lineHost) == wanted) {
      return fingerprint;
    }
  }
  return "";
}

bool TrustedDevices::Remember(const std::wstring& host, int port, const std::string& fingerprint) {
  std::string normalised;
  const std::string name = base::WideToUtf8(host);
  if (file_.empty() || !NormaliseFingerprint(fingerprint, &normalised) || name.empty() ||
      port < 1 || port > 65535) {
    return false;
  }
  for (char c : name) {
    // Either character could make the written line unreadable to ParseLine: a space shifts the
    // fields, a leading '#' turns it into a comment.
    if (std::isspace(static_cast<unsigned char>(c)) || c == '#') return false;
  }
  std::vector<std::string> kept;
  bool commented = false;
  for (const std::string& line : ReadLines(file_)) {
    std::string lineHost;
    int linePort = 0;
    std::string lineFingerprint;
    // Only lines that parse and match are dropped, duplicates included; comments and malformed
    // lines are kept.
    if (ParseLine(line, &lineHost, &linePort, &lineFingerprint) && linePort == port &&
        Lower(lineHost) == Lower(name)) {
      continue;
    }
    commented = commented || (!line.empty() && line[0] == '#');
    kept.push_back(line);
  }
  std::error_code error;
  // The error is not looked at here: without the folder the stream below fails to open, and the
  // check after the flush reports it.
  std::filesystem::create_directories(file_.parent_path(), error);
  std::filesystem::path fresh = file_;
  fresh += ".new";
  {
    std::ofstream out(fresh, std::ios::binary | std::ios::trunc);
    if (!commented) {
      out << "# Devices whose certificates were trusted in Mirrane's dialog: host port SHA-256\n";
    }
    for (const std::string& line : kept) out << line << "\n";
    out << name << " " << port << " " << normalised << "\n";
    // Flushed before the check, since a full disk may show only when the buffer is written.
    out.flush();
    if (!out) {
      // Windows does not delete a file that is still open this way, so it is closed first.
      out.close();
      std::filesystem::remove(fresh, error);
      return false;
    }
  }
  std::filesystem::rename(fresh, file_, error);
  if (error) {
    std::filesystem::remove(fresh, error);
    return false;
  }
  return true;
}

std::wstring GroupedFingerprint(const std::string& fingerprint, const wchar_t* lineBreak) {
  std::wstring text;
  for (std::size_t i = 0; i + 1 < fingerprint.size(); i += 2) {
    // `i` counts hex digits, two to a byte: a colon comes at 2, the line break at 32, after 16
    // bytes. 64 digits make two lines.
    if (i > 0) text += (i % 32 == 0) ? std::wstring(lineBreak) : std::wstring(L":");
    text += static_cast<wchar_t>(fingerprint[i]);
    text += static_cast<wchar_t>(fingerprint[i + 1]);
  }
  return text;
}

}  // namespace mirrane::ui
