// The relay client: account operations (prelogin, register, login, logout,
// delete) and the Transport named "account", talking JSON over HTTP(S) to the
// relay server (libcurl: system CA store, proxies from the environment) and
// listening for "hello"/"changed" notices on its WebSocket (Boost.Beast).
//
// Errors: a transport failure (connection, time limit, cancellation) comes back
// as it is (Errc::Io, Errc::DeadlineExceeded, Errc::Canceled); a status of 400 or
// above as a base::Error carrying an APIError (status, "code", "error").
//
// Safety: requests go only to https, or to plain http on a loopback address;
// the same holds for the blob addresses the server hands out and for every
// redirect; the WebSocket verifies the certificate and host name on wss.
// Tokens and signed addresses never appear in error texts or logs.
//
// Threading: Watch may run on one thread while the other operations are called
// one at a time on another (the Transport contract). Token is written only by
// Register and Login.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/clock.h"
#include "base/env.h"
#include "sync/transport.h"
#include "wire/kdf.h"
#include "wire/relay.h"

namespace corvane::sync {

using wire::Session;

class RelayClient final : public Transport {
 public:
  RelayClient(std::string base_url, std::string token, base::Clock& clock);
  ~RelayClient() override;

  std::string BaseURL;  // without trailing "/"
  std::string Token;    // bearer token; empty before sign-in

  // Overall limit of one JSON request (60 s) and of one blob transfer (15 min).
  std::chrono::milliseconds RequestTimeout{std::chrono::seconds(60)};
  std::chrono::milliseconds BlobTimeout{std::chrono::minutes(15)};
  // Time limit of the WebSocket's opening handshake (20 s).
  std::chrono::milliseconds HandshakeTimeout{std::chrono::seconds(20)};
  // Observes each reconnect wait of Watch before it starts (diagnostics, tests).
  std::function<void(std::chrono::milliseconds)> OnReconnectWait;

  // The account's salt and key-derivation parameters (a decoy for unknown e-mails).
  base::Result<wire::PreloginAnswer> Prelogin(const base::Context& ctx, const std::string& email);
  base::Result<Session> Register(const base::Context& ctx, const std::string& email,
                                 std::span<const uint8_t> auth_key, std::span<const uint8_t> salt,
                                 const wire::KDF& kdf, std::span<const uint8_t> key_check,
                                 const std::string& device);
  base::Result<Session> Login(const base::Context& ctx, const std::string& email,
                              std::span<const uint8_t> auth_key, const std::string& device);
  base::Status Logout(const base::Context& ctx);
  base::Status DeleteAccount(const base::Context& ctx);

  // Transport.
  base::Status Close() override;
  base::Result<base::Bytes> GetBlob(const base::Context& ctx, const std::string& key) override;
  base::Result<wire::Limits> Limits(const base::Context& ctx) override;
  std::string Name() const override { return "account"; }
  base::Result<PullResult> Pull(const base::Context& ctx, const std::string& cursor) override;
  base::Status Push(const base::Context& ctx, const std::vector<Record>& records) override;
  base::Result<std::string> PutBlob(const base::Context& ctx, std::span<const uint8_t> blob) override;
  base::Status Watch(const base::Context& ctx, std::function<void()> on_change) override;

  // The WebSocket address for a base URL: ws(s) + base path + "/v1/ws" (exposed for tests).
  static base::Result<std::string> WatchURL(const std::string& base_url);

  struct Http;

 private:
  // The JSON request: body (may be null) -> answer (may be null). 204 leaves answer untouched.
  base::Status doJSON(const base::Context& ctx, const char* method, const std::string& path, const base::Json* body,
                      base::Json* answer, bool* no_content = nullptr);
  base::Status watchOnce(const base::Context& ctx, const std::function<void()>& on_change);

  base::Clock& clock_;
  std::unique_ptr<Http> http_;       // the 60-second JSON client
  std::unique_ptr<Http> blob_http_;  // the 15-minute blob client, no authorisation
};

std::unique_ptr<RelayClient> NewRelayClient(std::string base_url, std::string token,
                                            base::Clock& clock = base::SystemClock());

// The server base URL: CORVANE_SERVER_URL when set, else the built-in default.
std::string ServerURL(const base::Env& env);

// True for https, and for http to localhost, 127.0.0.0/8 or ::1.
bool AllowedURL(std::string_view url);

}  // namespace corvane::sync
