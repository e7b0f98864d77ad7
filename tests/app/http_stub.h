// A scripted HTTP server on 127.0.0.1 for relay faults the real server never
// produces: answers that never come, garbage, weak parameters, a forged key
// check. Each request gets the canned answer of its path (or a 404), and the
// paths asked for are recorded.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace corvane::testing {

// A single background thread serves one connection at a time, so a silent answer must not keep it
// waiting: that connection is parked in held_ and the loop goes on to the next request.
class HttpStub {
 public:
  struct Answer {
    int status = 200;
    std::string body;
    bool silent = false;  // accept and read, never answer
  };

  // The zeroed sockaddr_in leaves the port at 0, so the kernel picks a free port, and getsockname
  // then reads it back into port_.
  HttpStub() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { loop(); });
  }
  // Join the thread before closing anything, so serve never writes to or parks a descriptor that
  // is already closed.
  ~HttpStub() {
    stop_ = true;
    thread_.join();
    for (int c : held_) ::close(c);
    ::close(fd_);
  }

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // A later call for the same path replaces the earlier answer. The key must match the whole
  // request target, including any query string.
  void On(const std::string& path, Answer a) {
    std::lock_guard lk(mu_);
    answers_[path] = std::move(a);
  }
  std::vector<std::string> Paths() {
    std::lock_guard lk(mu_);
    return paths_;
  }

 private:
  void loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 50 ms poll timeout bounds how long the destructor waits after setting stop_.
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      serve(c);
    }
  }
  void serve(int c) {
    std::string req;
    char buf[4096];
    size_t headerEnd = std::string::npos;
    size_t want = 0;
    while (true) {
      pollfd p{c, POLLIN, 0};
      // Two seconds of silence end the read, and whatever arrived so far is still answered.
      if (::poll(&p, 1, 2000) <= 0) break;
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      req.append(buf, static_cast<size_t>(n));
      if (headerEnd == std::string::npos && (headerEnd = req.find("\r\n\r\n")) != std::string::npos) {
        auto cl = req.find("Content-Length: ");
        if (cl == std::string::npos) cl = req.find("content-length: ");
        // For example, headers ending at offset 100 plus "Content-Length: 5" give want = 100 + 4 +
        // 5 = 109 bytes. Only a header found before headerEnd counts, and 16 is the length of
        // "Content-Length: ".
        want = headerEnd + 4 + (cl != std::string::npos && cl < headerEnd ? std::stoul(req.substr(cl + 16)) : 0);
      }
      if (headerEnd != std::string::npos && req.size() >= want) break;
    }
    auto sp1 = req.find(' ');
    auto sp2 = req.find(' ', sp1 + 1);
    // For "GET /v1/x HTTP/1.1", sp1 is 3 and sp2 is 9, so the path is substr(4, 5), which is
    // "/v1/x". An empty request yields "" and the default 404.
    std::string path = sp1 == std::string::npos ? "" : req.substr(sp1 + 1, sp2 - sp1 - 1);
    Answer a{404, R"({"error":"not found","code":"not_found"})"};
    {
      std::lock_guard lk(mu_);
      paths_.push_back(path);
      if (auto it = answers_.find(path); it != answers_.end()) a = it->second;
    }
    if (a.silent) {
      // held_ is touched only by this thread and by the destructor after join, so it needs no
      // lock.
      held_.push_back(c);  // closed at the end
      return;
    }
    // The reason phrase is always "X". Connection: close matches the close that follows the write.
    std::string resp = "HTTP/1.1 " + std::to_string(a.status) + " X\r\nContent-Type: application/json\r\n" +
                       "Content-Length: " + std::to_string(a.body.size()) + "\r\nConnection: close\r\n\r\n" + a.body;
    (void)!::write(c, resp.data(), resp.size());
    ::close(c);
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::map<std::string, Answer> answers_;
  std::vector<std::string> paths_;
  std::vector<int> held_;
};

}  // namespace corvane::testing
