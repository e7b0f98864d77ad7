// A minimal blocking WebSocket client for server tests (Boost.Beast), with a
// time limit on every operation. Not thread-safe.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace corvane::testing {

class WsClient {
 public:
  // Connects to ws://host:port/v1/ws of base_url ("http://127.0.0.1:port").
  // On a refused upgrade, status holds the HTTP status.
  static std::unique_ptr<WsClient> Connect(const std::string& base_url, const std::string& token,
                                           int* status = nullptr);
  ~WsClient();

  // The next text message, or nullopt when the socket closed or the time ran out.
  std::optional<std::string> Read(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  bool Write(const std::string& text);
  // True once the server closed the socket (a Read failed for that reason).
  bool Closed() const { return closed_; }
  // Close code sent by the server, 0 when none.
  int CloseCode() const;

  struct Impl;

 private:
  explicit WsClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  bool closed_ = false;
};

}  // namespace corvane::testing
