/*
 * Finds the device's password by trying one source after another: the password file or standard
 * input, the value taken from the environment, then a question on the terminal. The first source
 * that applies decides, so an unreadable password file ends in an error instead of falling back to
 * the next source. The environment value reaches ReadPassword through one static object, which
 * TakeEnvironmentPassword has to fill first.
 */
#include "passwords.h"

#include <fstream>
#include <iostream>

#include "base/secret.h"
#include "console.h"
#include "exit_status.h"
#include "report.h"
#include "system_text.h"

namespace mirrane::share {
namespace {

// MIRRANE_PASSWORD, taken out of the environment at start, before any program is started.
struct EnvironmentPassword {
  bool given = false;
  std::string value;
  // The object is static, so the value outlasts repeated ReadPassword calls and is wiped at the
  // program's normal end.
  ~EnvironmentPassword() { base::Wipe(value); }
};
EnvironmentPassword environmentPassword;

// Drops the line end of a line read on Windows.
void DropCarriageReturn(std::string* password) {
  if (!password->empty() && password->back() == '\r') password->pop_back();
}

std::string Prompt(const Options& options) {
  return "Password for " + options.user + "@" + options.host + ": ";
}

// Standard input: its first line, without echo on a terminal.
bool ReadStandardInput(const Options& options, std::string* password, int* status) {
  // From a pipe, a line without a line end still counts as read; getline fails when no character
  // is left.
  const bool read = InputIsTerminal() ? ReadHiddenLine(Prompt(options), password)
                                      : static_cast<bool>(std::getline(std::cin, *password));
  if (!read) {
    *status = Problem("no password on standard input (--password-file -)", exit_status::kUsage);
    return false;
  }
  DropCarriageReturn(password);
  return true;
}

// The file's first line.
bool ReadFile(const Options& options, std::string* password, int* status) {
  std::ifstream in(PathOf(options.passwordFile), std::ios::binary);
  if (!in) {
    *status = Problem("cannot read the password file " + options.passwordFile, exit_status::kUsage);
    return false;
  }
  std::getline(in, *password);
  DropCarriageReturn(password);
  return true;
}

}  // namespace

void TakeEnvironmentPassword() {
  environmentPassword.given = GetEnvironment("MIRRANE_PASSWORD", &environmentPassword.value);
  if (environmentPassword.given) ClearEnvironment("MIRRANE_PASSWORD");
}

bool ReadPassword(const Options& options, std::string* password, int* status) {
  if (options.passwordFile == "-") return ReadStandardInput(options, password, status);
  if (!options.passwordFile.empty()) return ReadFile(options, password, status);
  if (environmentPassword.given) {
    *password = environmentPassword.value;
    return true;
  }
  // A failed read at the terminal falls through to the same message as having no terminal.
  if (InputIsTerminal() && ReadHiddenLine(Prompt(options), password)) return true;
  *status =
      Problem("no password: use --password-file FILE or MIRRANE_PASSWORD, or run on a terminal",
              exit_status::kUsage);
  return false;
}

}  // namespace mirrane::share
