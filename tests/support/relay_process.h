// corvane-relay as a child process, for tests that need the real server
// binary: its standard error is collected, its URL read from the
// "listening on" line.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing.h"

namespace corvane::testing {

// The server binary running in the background, its standard error collected.
class RelayProcess {
 public:
  RelayProcess(std::vector<std::string> args, std::vector<std::string> env = {}) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], 2);
      ::close(fds[0]);
      ::close(fds[1]);
      for (auto& e : env) ::putenv(e.data());
      std::vector<char*> argv;
      std::string bin = BinDir() + "/corvane-relay";
      argv.push_back(bin.data());
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(bin.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    fd_ = fds[0];
    reader_ = std::thread([this] {
      char buf[4096];
      ssize_t n;
      while ((n = ::read(fd_, buf, sizeof buf)) > 0) {
        std::lock_guard lk(mu_);
        err_.append(buf, static_cast<size_t>(n));
      }
    });
  }
  ~RelayProcess() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();
    ::close(fd_);
  }
  // The URL from the "listening on" line, or "" after the time limit.
  std::string WaitListening(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      {
        std::lock_guard lk(mu_);
        auto p = err_.find("msg=\"listening on ");
        if (p != std::string::npos) {
          auto s = p + std::string("msg=\"listening on ").size();
          return err_.substr(s, err_.find('"', s) - s);
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return "";
  }
  int Stop(int sig = SIGTERM) {
    ::kill(pid_, sig);
    return Wait();
  }
  int Wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    exited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::string Err() {
    if (reader_.joinable() && exited_) reader_.join();
    std::lock_guard lk(mu_);
    return err_;
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  bool exited_ = false;
  std::thread reader_;
  std::mutex mu_;
  std::string err_;
};

}  // namespace corvane::testing
