// Shared test helpers: temporary directories, environment overrides and
// running a real process with its output captured.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace corvane::testing {

// A fresh directory under $TMPDIR, removed with its contents on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Sets (or with nullopt unsets) an environment variable for the scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();

 private:
  std::string name_;
  std::optional<std::string> old_;
};

struct ProcessResult {
  int exit_code = -1;  // -1 when killed by a signal or on time-out
  std::string out;
  std::string err;
};

// Runs argv[0] with the given arguments; env entries are added to (or, with an
// empty optional, removed from) the current environment. Standard input is /dev/null.
ProcessResult RunProcess(const std::vector<std::string>& argv,
                         const std::map<std::string, std::optional<std::string>>& env = {},
                         int timeout_seconds = 120);

// Directory of built executables (corvane, corvane-relay) and the source tree.
std::string BinDir();
std::string SourceDir();

std::string ReadFileOrDie(const std::string& path);
void WriteFileOrDie(const std::string& path, const std::string& data);

}  // namespace corvane::testing
