// Helper programs that read images for the library (nbdkit for web servers, qemu-nbd for image
// formats): started without a shell, with an environment that carries no password, their
// diagnostics kept for the library's messages instead of the terminal. Each serves one
// connection and ends when it closes, so that none outlives a process that is killed.
#ifndef MIRRANE_PLATFORM_POSIX_BLOCK_DEVICE_CHILD_PROCESS_H_
#define MIRRANE_PLATFORM_POSIX_BLOCK_DEVICE_CHILD_PROCESS_H_

#include <sys/types.h>

#include <string>
#include <vector>

namespace mirrane::platform {

// The full path of `program` found in PATH; empty when it is not installed.
std::string FindProgram(const std::string& program);

class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts `argv` (argv[0] a full path). `stdio` becomes the child's standard input and output
  // (-1: /dev/null); `passed` become its descriptors 3, 4, ...; with `socketActivation` the first
  // of them is announced as a listening socket (LISTEN_FDS, LISTEN_PID). False with errno set.
  bool Start(const std::vector<std::string>& argv, int stdio, const std::vector<int>& passed,
             bool socketActivation);
  // Waits up to `graceMilliseconds` for the child to end by itself, then ends it (SIGTERM, then
  // SIGKILL) and reaps it.
  void Stop(int graceMilliseconds = 5000);
  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // Whether it has ended (reaping it then).
  bool Ended();
  // The first line of what the last child started wrote to its standard error that says what went
  // wrong, without the program's name in front.
  std::string Diagnostic() const;

 private:
  pid_t pid_ = -1;
  int errors_ = -1;  // an unnamed file that holds its standard error
};

}  // namespace mirrane::platform

#endif  // MIRRANE_PLATFORM_POSIX_BLOCK_DEVICE_CHILD_PROCESS_H_
