/*
 * Runs external programs for tests, either to their end through a shell pipe or in the background
 * with their output in a log file, and judges them by exit code and logged text. Process is the
 * centre of the background part: Wait polls the child and stores its exit code once, and running,
 * Signal, Stop and WaitForLog rest on it. The verdict functions join a wait for text in the log
 * with a short wait for the exit. The timed waits poll every 20 ms against a steady clock, so a
 * change of the system time does not disturb them.
 */
#include "tests/support/posix/tool_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

namespace mirrane::tools_test {

CommandResult RunCommand(const std::string& command) {
  CommandResult result;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return result;
  char chunk[4096];
  size_t got;
  while ((got = fread(chunk, 1, sizeof chunk, pipe)) > 0) result.output.append(chunk, got);
  int status = pclose(pipe);
  // A shell ended by a signal gives -1, the same as a pipe that could not be opened.
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

bool HaveProgram(const std::string& program) {
  return RunCommand("command -v " + program + " >/dev/null").exitCode == 0;
}

bool SanitizedPlugin() {
  return std::strlen(MIRRANE_PLUGIN_PRELOAD) > 0;
}

int FreePort() {
  const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
  if (socket < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  int port = 0;
  if (bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
      getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  close(socket);
  return port;
}

Process::Process(const std::vector<std::string>& argv, const std::string& logPath,
                 const std::vector<std::string>& environment, const std::string& inputPath)
    : logPath_(logPath) {
  // The pointers borrow the strings of `argv`, and execv needs the closing null pointer. The array
  // is built before the fork, so the child has little left to do before execv.
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  // Emptied here, so that nobody reads the log of an earlier run as this one's.
  close(open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
  pid_ = fork();
  if (pid_ == 0) {
    // Standard output and error share this one open file and its position, so neither overwrites
    // the other.
    int log = open(logPath.c_str(), O_WRONLY | O_APPEND);
    int input = open(inputPath.c_str(), O_RDONLY);
    dup2(input, 0);
    dup2(log, 1);
    dup2(log, 2);
    // putenv keeps the pointer itself; the child's copy of `environment` stays in place until
    // execv replaces the program.
    for (const std::string& entry : environment) putenv(const_cast<char*>(entry.c_str()));
    execv(args[0], args.data());
    // Reached only when execv fails. _exit skips the exit handlers and the buffered output that
    // the child inherited from the test program; 127 is the shell's code for a command that was
    // not found.
    _exit(127);
  }
}

Process::~Process() {
  if (running()) Stop(SIGKILL, 5000);
}

bool Process::running() {
  // A time-out of 0 makes Wait look once; this also collects a child that has just ended.
  return Wait(0) == -2;
}

int Process::Wait(int timeoutMs) {
  // After the exit was collected the system may give the number to another process, so the stored
  // code answers from then on. A failed fork leaves -1, which waitpid would take to mean any
  // child.
  if (exited_ || pid_ <= 0) return exitCode_;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int status = 0;
    pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      exited_ = true;
      // Death by a signal is told as the shell tells it: SIGKILL, number 9, gives 137.
      exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return exitCode_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return -2;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool Process::Signal(int signal) {
  // Asking running() first keeps the signal from going to a process number that was already given
  // back.
  return running() && kill(pid_, signal) == 0;
}

int Process::Stop(int signal, int timeoutMs) {
  if (!running()) return exitCode_;
  kill(pid_, signal);
  int code = Wait(timeoutMs);
  if (code == -2) {
    kill(pid_, SIGKILL);
    // Collects the killed process, so that later calls see it as ended.
    Wait(5000);
    return -1;
  }
  return code;
}

std::string Process::Log() const {
  std::vector<uint8_t> bytes = ReadFileBytes(logPath_);
  return std::string(bytes.begin(), bytes.end());
}

size_t Process::CountInLog(const std::string& text) const {
  std::string log = Log();
  size_t count = 0;
  // Moving on by one character also counts overlapping matches: "aa" is found twice in "aaa".
  for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
  return count;
}

bool Process::WaitForLog(const std::string& text, int timeoutMs, size_t times) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    if (CountInLog(text) >= times) return true;
    // Counted once more, because the process may have written the text and ended between the count
    // above and this check.
    if (!running()) return CountInLog(text) >= times;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

namespace {

// How long a process that printed its verdict may take to exit.
constexpr int kExitAfterVerdictMs = 5000;

// Waits for `process` to print `verdict` (`times` times in all) and exit; see RunToVerdict.
int AwaitVerdictAndExit(Process& process, const std::string& verdict, size_t times, int timeoutMs) {
  if (!process.WaitForLog(verdict, timeoutMs, times)) {
    // A process that ended without the verdict gives its own exit code; only one that is still
    // running has used up the time and is killed.
    if (!process.running()) return process.Wait(0);
    process.Stop(SIGKILL, 5000);
    return -1;
  }
  const int code = process.Wait(kExitAfterVerdictMs);
  if (code != -2) return code;
  process.Stop(SIGKILL, 5000);
  return kStoppedAfterVerdict;
}

// The number after the last ':' of `text` up to the first '/' behind it; 0 when there is none.
int PortOf(const std::string& text) {
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos) return 0;
  return std::atoi(text.c_str() + colon + 1);
}

}  // namespace

CommandResult RunToVerdict(const std::vector<std::string>& argv, const std::string& verdict,
                           const std::string& logPath, const std::vector<std::string>& environment,
                           int timeoutMs) {
  Process process(argv, logPath, environment);
  CommandResult result;
  result.exitCode = AwaitVerdictAndExit(process, verdict, 1, timeoutMs);
  result.output = process.Log();
  return result;
}

int StopToVerdict(Process& process, int signal, const std::string& verdict, int timeoutMs) {
  // Counted before the signal, so that verdicts already in the log do not pass for the new one:
  // with two there, the wait is for a third.
  const size_t before = process.CountInLog(verdict);
  if (!process.Signal(signal)) return process.Wait(0);
  return AwaitVerdictAndExit(process, verdict, before + 1, timeoutMs);
}

bool WaitForPortsFile(const std::string& path, Process& process, int timeoutMs, DevicePorts* out) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream file(path);
    std::string line;
    DevicePorts ports;
    while (std::getline(file, line)) {
      if (line.rfind("library=", 0) == 0) ports.library = PortOf(line);
      if (line.rfind("nbd=", 0) == 0) {
        ports.nbdUri = line.substr(4);
        if (ports.nbdUri.rfind("nbd://", 0) == 0) ports.nbd = PortOf(ports.nbdUri);
      }
    }
    // A file that does not exist yet yields no lines and so looks like one without the library's
    // port; both mean another try. `ports` starts afresh each round, so nothing carries over from
    // an earlier read.
    if (ports.library > 0) {
      *out = ports;
      return true;
    }
    if (!process.running()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::vector<uint8_t> PatternData(size_t size, uint32_t seed) {
  std::vector<uint8_t> data(size);
  // Equal seeds give equal bytes, and a longer block begins with the shorter one. The unsigned
  // arithmetic wraps by design. The byte comes from the middle of the state, since the lowest bits
  // of such a generator repeat quickly: seed 0 starts at 1, steps to 0x41C67EA6 and yields 0xC6.
  uint32_t state = seed * 2654435761u + 1;
  for (size_t i = 0; i < size; ++i) {
    state = state * 1103515245u + 12345u;
    data[i] = static_cast<uint8_t>(state >> 16);
  }
  return data;
}

// A file that cannot be opened reads as empty, so a log that is not there simply contains no text.
std::vector<uint8_t> ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void WriteFileBytes(const std::string& path, const std::vector<uint8_t>& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

}  // namespace mirrane::tools_test
