/*
 * Runs a helper program as a child process whose standard input and output are pipes held by the
 * parent, so a test can read its output line by line and end it. The constructor forks and execs.
 * ReadLine keeps what poll and read deliver in buf_ and hands out whole lines, and WaitFor builds
 * on ReadLine. Wait and Terminate reap the child and set pid_ to -1, so later calls and the
 * destructor do not signal it again. TestBinDir finds the directory of helper executables.
 */
#include "child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

namespace corvane::testing {

Child::Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env, bool dieWithParent)
    : dieWithParent_(dieWithParent) {
  int in[2], out[2];
  // O_CLOEXEC keeps the parent's pipe ends out of other programs, while the dup2 copies made in
  // the child are not close-on-exec and so survive execvp. If pipe creation fails here, pid_ and
  // both descriptors stay -1, so Terminate does nothing and ReadLine returns nullopt.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
  pid_ = ::fork();
  if (pid_ == 0) {
    // Requested first in the child, so SIGTERM on the parent's death applies from before the
    // program is even started.
    if (dieWithParent) ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    // setenv after fork changes only the child's environment, and the third argument overwrites a
    // variable that is already set.
    for (auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    // Reached only when execvp fails; _exit skips atexit handlers and the stdio buffers copied by
    // fork, and 127 is the shell's code for a command not found.
    _exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  in_ = in[1];
  out_ = out[0];
}

Child::~Child() {
  // A dieWithParent child is left running here; it gets SIGTERM only when this process ends.
  if (!dieWithParent_) Terminate();
  if (in_ >= 0) ::close(in_);
  if (out_ >= 0) ::close(out_);
}

void Child::Terminate() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  // Checks up to 200 times at 10 ms intervals, about two seconds, before escalating to SIGKILL and
  // a blocking wait.
  for (int i = 0; i < 200; ++i) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

int Child::Wait(std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (pid_ > 0) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      // Example: a child that calls exit(3) gives 3, and one ended by SIGTERM (signal 15) gives
      // 143.
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (std::chrono::steady_clock::now() >= end) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Reached when the child was already reaped or was never started.
  return -1;
}

std::optional<std::string> Child::ReadLine(std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (auto nl = buf_.find('\n'); nl != std::string::npos) {
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    // out_ < 0 means the constructor could not create the pipes.
    if (left.count() <= 0 || out_ < 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    // A poll time-out or failure loops back, so the remaining time is recomputed and the next pass
    // returns nullopt once it has run out.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[4096];
    ssize_t n = ::read(out_, chunk, sizeof chunk);
    // Zero means the child closed its output; a partial line still in buf_ is kept but never
    // returned.
    if (n <= 0) return std::nullopt;
    buf_.append(chunk, static_cast<size_t>(n));
  }
}

bool Child::WaitFor(const std::string& want, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    // Each read gets only what is left of the overall deadline, so skipped lines do not extend it.
    auto line = ReadLine(left);
    if (!line) return false;
    if (*line == want) return true;
  }
}

std::string TestBinDir() {
  // An empty variable counts as unset; otherwise the directory of the running executable, read
  // through /proc.
  if (const char* d = std::getenv("CORVANE_TEST_BIN_DIR"); d != nullptr && *d != '\0') return d;
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
}

}  // namespace corvane::testing
