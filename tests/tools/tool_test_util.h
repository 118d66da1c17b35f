// Helpers of the tool tests: temporary files, running external programs, patterned data.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace mirrane::tools_test {

// A fresh directory under TMPDIR, removed with its contents at destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

struct CommandResult {
  int exitCode = -1;
  std::string output;  // standard output and standard error
};

// Runs `command` through /bin/sh and collects its output.
CommandResult RunCommand(const std::string& command);
// True when `program` is on PATH.
bool HaveProgram(const std::string& program);

std::vector<uint8_t> PatternData(size_t size, uint32_t seed);
std::vector<uint8_t> ReadFileBytes(const std::string& path);
void WriteFileBytes(const std::string& path, const std::vector<uint8_t>& data);

}  // namespace mirrane::tools_test
