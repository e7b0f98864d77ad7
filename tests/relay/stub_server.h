// A scripted HTTP server on 127.0.0.1 for answers the real relay never gives
// (HTML errors, 204, garbage, hanging, redirects). Each connection carries one
// request; the handler turns the raw request into a raw answer, or into
// std::nullopt to hang until the server stops. Requests are recorded.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace corvane::testing {

class StubServer {
 public:
  using Handler = std::function<std::optional<std::string>(const std::string& request)>;

  // sin_port stays zero, so the OS picks a free loopback port, which getsockname then reads back.
  // The loop thread starts last, after port_ is set.
  explicit StubServer(Handler h) : handler_(std::move(h)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(fd_, 16);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] { loop(); });
  }
  // stop_ ends the loop within one 20ms poll, or ends a hanging handler's wait. The join comes
  // before close so the loop never touches a closed descriptor.
  ~StubServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Returns a copy under the lock, because the loop thread appends concurrently.
  std::vector<std::string> Requests() {
    std::lock_guard lk(mu_);
    return requests_;
  }

  // extra must be complete header lines, each ending in CRLF, since it is placed just before the
  // blank line.
  static std::string Answer(int status, const std::string& reason, const std::string& body,
                            const std::string& content_type = "application/json", const std::string& extra = "") {
    return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Type: " + content_type +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n" + extra + "\r\n" + body;
  }

 private:
  void loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 20ms poll timeout lets stop_ be checked regularly instead of blocking in accept.
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      std::string req = readRequest(c);
      {
        std::lock_guard lk(mu_);
        requests_.push_back(req);
      }
      auto ans = handler_(req);
      if (ans) {
        ::send(c, ans->data(), ans->size(), MSG_NOSIGNAL);
      } else {
        while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      ::close(c);
    }
  }
  // Reads until the headers plus Content-Length bytes have arrived, or until 2 seconds of silence
  // or a close. For example, a blank line at index 100 with Content-Length 5 gives want = 109.
  std::string readRequest(int c) {
    std::string req;
    char buf[65536];
    size_t want = std::string::npos;
    while (req.size() < want) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 2000) <= 0) break;
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      req.append(buf, static_cast<size_t>(n));
      auto end = req.find("\r\n\r\n");
      if (end != std::string::npos && want == std::string::npos) {
        size_t len = 0;
        auto cl = req.find("Content-Length: ");
        if (cl == std::string::npos) cl = req.find("content-length: ");
        // cl < end ensures the match is a header and not body text. 16 is the length of
        // "Content-Length: ". Any other capitalisation leaves the body length at 0.
        if (cl != std::string::npos && cl < end) len = std::stoul(req.substr(cl + 16));
        want = end + 4 + len;
      }
    }
    return req;
  }

  Handler handler_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> requests_;
};

}  // namespace corvane::testing
