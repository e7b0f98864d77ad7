// The relay server: HTTP/1.1 and WebSocket on Boost.Beast, optionally over TLS,
// serving the Service over the embedded storage under the data directory.
//
// Lifecycle: Start binds the socket, opens the storage and runs the I/O threads;
// "listening on <url>" is logged once connections are accepted. Shutdown stops
// accepting, closes idle keep-alive connections and WebSockets (1001), lets
// requests in progress finish (at most 10 s) and returns when every thread has
// ended; an answered write is committed before its answer is sent, so nothing
// accepted is lost. Thread-safe; Shutdown may be called more than once.
#pragma once

#include <memory>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "base/log.h"
#include "relay/config.h"

namespace corvane::relay {

class Service;

class Server {
 public:
  // handle_signals: SIGTERM and SIGINT start a graceful shutdown.
  static base::Result<std::unique_ptr<Server>> Start(const Config& cfg, base::Clock& clock, base::LoggerPtr log,
                                                     bool handle_signals = false);
  ~Server();

  // Base URL clients use, e.g. "http://127.0.0.1:8787".
  std::string URL() const;
  // Blocks until the server has shut down (after Shutdown or a signal).
  void Wait();
  void Shutdown();
  // Runs the blob collection now (also done every --gc-interval).
  void CollectGarbage();
  // Open WebSocket connections (for tests and benchmarks).
  int SocketCount() const;

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::relay
