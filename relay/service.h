// The relay protocol without the network: requests in, answers out. The HTTP
// layer (server.h) parses requests, streams blob bodies and runs WebSockets;
// everything it decides about accounts, tokens, records, blobs and limits is
// asked of this class.
//
// Thread safety: every method may be called from any thread at once.
// Secrets: tokens, auth keys and signed addresses never reach the log.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/log.h"
#include "relay/config.h"
#include "relay/crypto.h"
#include "relay/rate_limit.h"
#include "relay/storage.h"

namespace corvane::relay {

struct HttpRequest {
  std::string Method;         // "GET", "PUT", ...
  std::string Path;           // without the query
  std::string Query;          // after "?", undecoded
  std::string Authorization;  // the header's value
  std::string Body;
  std::string Remote;  // client address without port
};

struct HttpResponse {
  int Status = 200;
  std::string Body;  // JSON unless ContentType says otherwise
  std::string ContentType = "application/json";
  int RetryAfter = 0;                    // seconds; 0 = no Retry-After header
  std::chrono::milliseconds Delay{0};    // wait this long before answering (throttling)
};

// {"error": msg, "code": code} with status.
HttpResponse ErrorResponse(int status, std::string code, std::string msg);

class Service {
 public:
  Service(const Config& cfg, Storage& storage, const ServerSecret& secret, base::Clock& clock,
          base::LoggerPtr log);

  // Base of signed addresses, without trailing "/" (known once the port is bound).
  void SetPublicURL(std::string url);

  // Called after a push stored records / after an account was deleted.
  // Set before serving; called on the requesting thread.
  std::function<void(const std::string& account_id)> OnChanged;
  std::function<void(const std::string& account_id)> OnAccountDeleted;

  // Largest body accepted for method + path.
  int64_t BodyLimit(std::string_view method, std::string_view path) const;

  // Every JSON endpoint and /healthz.
  HttpResponse Handle(const HttpRequest& req);

  // Blob bytes travel through signed addresses: PUT/GET /v1/blob-data/<key>?...
  static bool IsBlobDataPath(std::string_view path);
  struct UploadTicket {
    std::string Key;
    int64_t Size = 0;
    std::string Path;  // where the body goes; Finish or Abort removes it
  };
  std::expected<UploadTicket, HttpResponse> BeginUpload(const HttpRequest& req,
                                                        std::optional<uint64_t> content_length);
  HttpResponse FinishUpload(const UploadTicket& t, int64_t written);
  void AbortUpload(const UploadTicket& t);
  struct DownloadTicket {
    std::string Path;
    int64_t Size = 0;
  };
  std::expected<DownloadTicket, HttpResponse> BeginDownload(const HttpRequest& req);

  // GET /v1/ws: the account of the bearer token.
  std::expected<std::string, HttpResponse> AuthorizeSocket(const HttpRequest& req);

  // Removes blobs unreferenced for longer than the grace period.
  void CollectGarbage();

  const Config& config() const { return cfg_; }

 private:
  std::expected<std::string, HttpResponse> authenticate(const HttpRequest& req);
  HttpResponse prelogin(const HttpRequest& req);
  HttpResponse registerAccount(const HttpRequest& req);
  HttpResponse login(const HttpRequest& req);
  HttpResponse logout(const HttpRequest& req);
  HttpResponse deleteAccount(const HttpRequest& req);
  HttpResponse limits();
  HttpResponse reserveBlob(const HttpRequest& req);
  HttpResponse locateBlob(const HttpRequest& req, const std::string& key);
  HttpResponse push(const HttpRequest& req);
  HttpResponse pull(const HttpRequest& req);
  std::optional<HttpResponse> throttleAuth(const HttpRequest& req);
  std::string signURL(std::string_view method, const std::string& account, const std::string& key, int64_t size,
                      int64_t exp_ms) const;
  std::expected<BlobInfo, HttpResponse> checkSigned(std::string_view method, const HttpRequest& req);
  std::string issueToken(const std::string& account_id, const std::string& device, int64_t* expires_at,
                         base::Status* st);
  HttpResponse storageError(const base::Error& e, std::string_view op);
  std::string publicURL() const;

  const Config cfg_;
  Storage& storage_;
  const ServerSecret& secret_;
  base::Clock& clock_;
  base::LoggerPtr log_;
  mutable std::mutex url_mu_;
  std::string public_url_;
  base::Bytes dummy_hash_;
  RateLimiter auth_requests_;     // per address, one minute
  RateLimiter failures_email_;    // per e-mail, AuthWindow
  RateLimiter failures_address_;  // per address, AuthWindow
  RateLimiter pushes_;            // per account, one minute
};

// Trimmed, lower case.
std::string NormalizeEmail(std::string_view email);

}  // namespace corvane::relay
