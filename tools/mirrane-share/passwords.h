// The device's password: from --password-file (a file, or "-" for standard input), from
// MIRRANE_PASSWORD, or asked on the terminal without echo. Never shown, never on a command line;
// what held one is wiped (base/secret.h).
//
// Thread rules: the main thread alone, TakeEnvironmentPassword before the library starts any
// program, ReadPassword afterwards.
#pragma once

#include <string>

#include "options.h"

namespace mirrane::share {

// Takes MIRRANE_PASSWORD out of the environment, so that no program started later (nbdkit,
// qemu-nbd) inherits it; kept for ReadPassword.
void TakeEnvironmentPassword();

// The password of the share's options; false with the problem told and the exit status in
// `*status`.
bool ReadPassword(const Options& options, std::string* password, int* status);

}  // namespace mirrane::share
