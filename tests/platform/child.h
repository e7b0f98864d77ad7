// A background process with pipes on its standard input and output, for
// tests and benchmarks that drive X clients and servers.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace corvane::testing {

// A background process with a pipe on its standard input and output (standard
// error is inherited). Terminated (SIGTERM, then SIGKILL) and reaped on destruction.
class Child {
 public:
  // dieWithParent: the child gets SIGTERM when this process ends, and the
  // destructor leaves it alone (for servers that must outlive every client
  // connection of this process, GTK's included).
  Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
        bool dieWithParent = false);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // The next line of standard output (without "\n"), or nullopt on time-out or end.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits for a line equal to want (skipping others).
  bool WaitFor(const std::string& want, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  void Terminate();
  // Waits for the child to end: its exit status, 128 + signal number when a
  // signal ended it, or -1 on time-out.
  int Wait(std::chrono::milliseconds timeout);

 private:
  pid_t pid_ = -1;
  bool dieWithParent_ = false;
  int in_ = -1;
  int out_ = -1;
  std::string buf_;
};

// The directory holding the test executables and helpers.
std::string TestBinDir();

}  // namespace corvane::testing
