/*
 * Service turns parsed HTTP requests into HTTP responses for the relay API, covering sign-in,
 * accounts, blob storage and record sync. Handle routes each path and method to a handler, while
 * the blob-data transfer goes through the public BeginUpload/FinishUpload/AbortUpload and
 * BeginDownload calls instead. Handlers resolve bearer tokens to an account ID by looking up their
 * SHA-256 in Storage, check JSON bodies with the wire parsers, and map storage failures to 503 or
 * 500 and storage refusals to 4xx answers. Blob transfers use URLs carrying an HMAC that
 * reserveBlob and locateBlob mint and checkSigned verifies. Member rate limiters throttle auth
 * requests per address, failed sign-ins per e-mail and per address, and pushes per account, and
 * the public URL is shared under a mutex.
 */
#include "relay/service.h"

#include <charconv>
#include <unistd.h>

#include "base/codec.h"
#include "base/json.h"
#include "base/strings.h"
#include "wire/relay.h"

namespace corvane::relay {

using base::Json;
using std::chrono::milliseconds;

namespace {

// One day in milliseconds: the allowed clock skew for a record's updatedAt and the upper bound on
// how often a token's expiry is rewritten.
constexpr int64_t kDayMs = 86'400'000;
constexpr int kMaxBatch = 1000;
constexpr int kMaxPullLimit = 1000;
constexpr int64_t kPullMaxBytes = 16 * 1048576;
// Exact byte lengths registerAccount demands; kSaltBytes also sets how much of the MAC becomes a
// prelogin decoy salt.
constexpr size_t kKeyCheckBytes = 63;
constexpr size_t kSaltBytes = 16;
constexpr size_t kAuthKeyBytes = 32;
constexpr size_t kMaxDeviceBytes = 200;
constexpr size_t kMaxEmailBytes = 320;
// One message for both an unknown account and a wrong key, so the answer does not reveal whether
// the e-mail is registered.
constexpr const char* kWrongCredentials = "wrong email or passphrase";

// Only Status and Body are set; RetryAfter, Delay and the rest keep their defaults.
HttpResponse jsonResponse(int status, const Json& j) {
  HttpResponse r;
  r.Status = status;
  r.Body = base::DumpJson(j);
  return r;
}

HttpResponse badRequest(std::string msg) { return ErrorResponse(400, "bad_request", std::move(msg)); }

// Lowercase hex only, so "AB" fails. An empty string returns true, so every caller also checks the
// length.
bool isHex(std::string_view s) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Record IDs are 1 to 128 lowercase hex characters; blob keys are exactly 32.
bool validRecordID(std::string_view id) { return !id.empty() && id.size() <= 128 && isHex(id); }
bool validBlobKey(std::string_view k) { return k.size() == 32 && isHex(k); }

// Rejects empty input, trailing characters ("12x"), a leading '+' and values that overflow int64.
// A leading '-' parses, so callers check the sign themselves.
std::optional<int64_t> parseInt(std::string_view s) {
  int64_t n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return n;
}

// The value of name in an undecoded query; the values we read never need decoding.
std::optional<std::string_view> queryValue(std::string_view query, std::string_view name) {
  // Parts without '=' are skipped, and "acct=" yields an empty value. "a=1&a=2" yields nullopt,
  // the same as an absent name.
  std::optional<std::string_view> found;
  for (auto part : base::Split(query, '&')) {
    auto eq = part.find('=');
    if (eq == std::string_view::npos) continue;
    if (part.substr(0, eq) == name) {
      if (found) return std::nullopt;  // repeated parameters are ambiguous
      found = part.substr(eq + 1);
    }
  }
  return found;
}

// Any failure comes back as a ready 400 response, so handlers can return the error as is.
std::expected<Json, HttpResponse> parseBody(const HttpRequest& req) {
  auto j = base::ParseJson(req.Body);
  if (!j) return std::unexpected(badRequest("malformed JSON"));
  if (!j->is_object()) return std::unexpected(badRequest("request body must be a JSON object"));
  return std::move(*j);
}

// Refusal code "exists" becomes 409 and "not_found" becomes 404; any other refusal, and any
// non-Refusal error, becomes 400 with the error text.
HttpResponse fromError(const base::Error& e) {
  if (auto* r = e.As<Refusal>()) {
    int status = r->Code == "exists" ? 409 : r->Code == "not_found" ? 404 : 400;
    return ErrorResponse(status, r->Code, e.Text());
  }
  return badRequest(e.Text());
}

// Needs an '@' that is not first with at least one byte after it, so "a@b" passes while "@b" and
// "a@" fail. Spaces, control bytes and DEL are refused, but bytes at or above 0x80 are allowed.
bool validEmail(std::string_view e) {
  if (e.empty() || e.size() > kMaxEmailBytes) return false;
  auto at = e.find('@');
  if (at == 0 || at == std::string_view::npos || at + 1 >= e.size()) return false;
  for (unsigned char c : e)
    if (c <= 0x20 || c == 0x7f) return false;
  return true;
}

// The bounds a signing-in client accepts before deriving keys.
std::optional<std::string> checkKDF(const wire::KDF& k) {
  if (k.Algorithm != "argon2id") return "unsupported key derivation algorithm";
  if (k.Parallelism < 1 || k.Parallelism > 16) return "kdf parallelism must be between 1 and 16";
  if (k.Memory < 8u * k.Parallelism || k.Memory > 1048576) return "kdf memory out of range";
  if (k.Iterations < 1 || k.Iterations > 32) return "kdf iterations must be between 1 and 32";
  return std::nullopt;
}

}  // namespace

// The code and message travel inside a wire::ErrorBody serialized as JSON.
HttpResponse ErrorResponse(int status, std::string code, std::string msg) {
  return jsonResponse(status, wire::ToJson(wire::ErrorBody{std::move(msg), std::move(code)}));
}

std::string NormalizeEmail(std::string_view email) { return base::AsciiLower(base::TrimSpace(email)); }

// dummy_hash_ is computed once so that login always has a stored hash to compare against. The
// failure limiters are built with a capacity one above the configured limit that login checks
// counts against.
Service::Service(const Config& cfg, Storage& storage, const ServerSecret& secret, base::Clock& clock,
                 base::LoggerPtr log)
    : cfg_(cfg),
      storage_(storage),
      secret_(secret),
      clock_(clock),
      log_(std::move(log)),
      dummy_hash_(secret.Mac("auth-hash", "no account")),
      auth_requests_(std::chrono::minutes(1), cfg.AuthRequestsPerMinute),
      failures_email_(cfg.AuthWindow, cfg.AuthFailuresPerEmail + 1),
      failures_address_(cfg.AuthWindow, cfg.AuthFailuresPerAddress + 1),
      pushes_(std::chrono::minutes(1), cfg.PushesPerMinute) {}

void Service::SetPublicURL(std::string url) {
  while (url.ends_with('/')) url.pop_back();
  std::lock_guard lk(url_mu_);
  public_url_ = std::move(url);
}

// Returns a copy taken under the lock because SetPublicURL may replace the string concurrently.
std::string Service::publicURL() const {
  std::lock_guard lk(url_mu_);
  return public_url_;
}

// Item pushes and blob uploads get their configured caps; every other request is capped at 64 KiB.
int64_t Service::BodyLimit(std::string_view method, std::string_view path) const {
  if (method == "PUT" && path == "/v1/items") return cfg_.MaxItemsBodyBytes();
  if (method == "PUT" && IsBlobDataPath(path)) return cfg_.MaxBlobBytes();
  return 64 * 1024;
}

bool Service::IsBlobDataPath(std::string_view path) { return path.starts_with("/v1/blob-data/"); }

// Busy is treated as transient: a 503 with Retry-After of 1 s and no log. Other errors are logged
// with op, and the client sees only a generic 500.
HttpResponse Service::storageError(const base::Error& e, std::string_view op) {
  if (e.Is(base::Errc::Busy)) {
    HttpResponse r = ErrorResponse(503, "busy", "server busy, try again");
    r.RetryAfter = 1;
    return r;
  }
  log_->Error("storage failure", {{"op", op}, {"err", e}});
  return ErrorResponse(500, "internal", "internal server error");
}

// Matching is on exact paths, apart from the "/v1/blobs/" prefix, whose remainder is passed on
// unvalidated for locateBlob to check. Exact "/v1/blobs" is tested first. Blob-data paths fall
// through to 404 here.
HttpResponse Service::Handle(const HttpRequest& req) {
  const std::string& p = req.Path;
  const std::string& m = req.Method;
  // A wrong method is answered with 405 before the handler runs, so no authentication or
  // throttling happens for it.
  auto only = [&](std::string_view method, auto&& fn) -> HttpResponse {
    if (m != method) return ErrorResponse(405, "method_not_allowed", "method not allowed");
    return fn();
  };
  if (p == "/healthz") return only("GET", [] { return jsonResponse(200, Json{{"status", "ok"}}); });
  if (p == "/v1/auth/prelogin") return only("POST", [&] { return prelogin(req); });
  if (p == "/v1/auth/register") return only("POST", [&] { return registerAccount(req); });
  if (p == "/v1/auth/login") return only("POST", [&] { return login(req); });
  if (p == "/v1/auth/logout") return only("POST", [&] { return logout(req); });
  if (p == "/v1/account") return only("DELETE", [&] { return deleteAccount(req); });
  if (p == "/v1/limits") return only("GET", [&] { return limits(); });
  if (p == "/v1/blobs") return only("POST", [&] { return reserveBlob(req); });
  if (p.starts_with("/v1/blobs/"))
    return only("GET", [&] { return locateBlob(req, p.substr(std::string_view("/v1/blobs/").size())); });
  if (p == "/v1/items") {
    if (m == "PUT") return push(req);
    if (m == "GET") return pull(req);
    return ErrorResponse(405, "method_not_allowed", "method not allowed");
  }
  return ErrorResponse(404, "not_found", "not found");
}

// Expects "Bearer " (any case) followed by 64 hex characters. Only the token's SHA-256 is stored,
// so the lookup uses the hash. On success it returns the account ID.
std::expected<std::string, HttpResponse> Service::authenticate(const HttpRequest& req) {
  auto unauthorized = [] {
    return std::unexpected(ErrorResponse(401, "unauthorized", "not signed in or session expired"));
  };
  std::string_view h = base::TrimAsciiSpace(req.Authorization);
  // The length test comes first so that substr(0, 7) always has seven characters to compare.
  if (h.size() < 7 || !base::EqualFoldAscii(h.substr(0, 7), "bearer ")) return unauthorized();
  std::string_view token = base::TrimAsciiSpace(h.substr(7));
  auto raw = base::HexDecode(token);
  if (token.size() != 64 || !raw) return unauthorized();
  base::Bytes hash = Sha256(*raw);
  auto t = storage_.Token(hash);
  if (!t) return std::unexpected(storageError(t.error(), "token"));
  int64_t now = clock_.NowMs();
  // A missing token and an expired one get the same 401; ExpiresAt equal to now already counts as
  // expired.
  if (!*t || (*t)->ExpiresAt <= now) return unauthorized();
  // Renewed on use, but written at most about once a day (or a tenth of the lifetime).
  int64_t ttl = cfg_.TokenTTL.count();
  // With a 30-day TTL the threshold is min(1 day, 3 days) = 1 day, so a write happens only once
  // the sliding expiry would move more than a day. With a 1-hour TTL the threshold is 6 minutes. A
  // failed renewal is only logged, and the request still succeeds.
  if (now + ttl - (*t)->ExpiresAt > std::min<int64_t>(kDayMs, ttl / 10)) {
    if (auto st = storage_.RenewToken(hash, now + ttl); !st)
      log_->Warn("token renewal failed", {{"err", st.error()}});
  }
  return (*t)->AccountID;
}

std::optional<HttpResponse> Service::throttleAuth(const HttpRequest& req) {
  int64_t now = clock_.NowMs();
  if (!auth_requests_.Allow(req.Remote, now)) {
    HttpResponse r = ErrorResponse(429, "rate_limited", "too many requests; try again later");
    // Rounds the wait up to whole seconds with a floor of 1: 1500 ms gives 2, and 0 gives 1.
    r.RetryAfter = static_cast<int>(std::max<int64_t>(1, (auth_requests_.NextFree(req.Remote, now) - now + 999) / 1000));
    return r;
  }
  return std::nullopt;
}

// Hands out the salt and KDF parameters a client needs to derive its auth key before calling
// login, after per-address throttling.
HttpResponse Service::prelogin(const HttpRequest& req) {
  if (auto t = throttleAuth(req)) return *t;
  auto body = parseBody(req);
  if (!body) return body.error();
  auto r = wire::ParsePreloginRequest(*body);
  if (!r) return badRequest(r.error().Text());
  std::string email = NormalizeEmail(r->Email);
  if (!validEmail(email)) return badRequest("invalid email");
  auto a = storage_.AccountByEmail(email);
  if (!a) return storageError(a.error(), "prelogin");
  wire::PreloginAnswer ans;
  if (*a) {
    ans.Salt = (*a)->Salt;
    ans.KDF = (*a)->KDF;
  } else {
    // A stable decoy per e-mail, indistinguishable from a real account's salt.
    base::Bytes mac = secret_.Mac("prelogin-decoy", email);
    // The decoy salt is the first 16 bytes of the MAC, and unknown accounts always report the
    // default KDF.
    ans.Salt.assign(mac.begin(), mac.begin() + kSaltBytes);
    ans.KDF = wire::DefaultKDF();
  }
  return jsonResponse(200, wire::ToJson(ans));
}

// The plaintext token goes only to the caller, and storage receives its SHA-256 with the
// per-account token cap. Expiry and status come back through the pointers, and the caller must
// check *st, because a token string is returned even when storing it failed. The raw bytes are
// wiped after hashing.
std::string Service::issueToken(const std::string& account_id, const std::string& device, int64_t* expires_at,
                                base::Status* st) {
  base::Bytes raw = RandomBytes(32);
  std::string token = base::HexEncode(raw);
  *expires_at = clock_.NowMs() + cfg_.TokenTTL.count();
  *st = storage_.AddToken(Sha256(raw), account_id, device, *expires_at, cfg_.MaxTokensPerAccount);
  base::SecureWipe(raw.data(), raw.size());
  return token;
}

// The auth key itself is never stored, only its MAC under "auth-hash", which login recomputes the
// same way. A storage Refusal such as "exists" passes through as 409, while other failures become
// 503 or 500. A new account starts at Seq 0.
HttpResponse Service::registerAccount(const HttpRequest& req) {
  if (auto t = throttleAuth(req)) return *t;
  auto body = parseBody(req);
  if (!body) return body.error();
  auto r = wire::ParseRegisterRequest(*body);
  if (!r) return badRequest(r.error().Text());
  std::string email = NormalizeEmail(r->Email);
  if (!validEmail(email)) return badRequest("invalid email");
  if (r->AuthKey.size() != kAuthKeyBytes) return badRequest("authKey must be 32 bytes");
  if (r->Salt.size() != kSaltBytes) return badRequest("salt must be 16 bytes");
  if (r->KeyCheck.size() != kKeyCheckBytes) return badRequest("keyCheck must be 63 bytes");
  if (auto bad = checkKDF(r->KDF)) return badRequest(*bad);
  if (r->Device.size() > kMaxDeviceBytes) return badRequest("device name too long");

  Account a;
  a.ID = RandomHex(16);
  a.Email = email;
  a.AuthHash = secret_.Mac("auth-hash", r->AuthKey.span());
  a.Salt = r->Salt;
  a.KDF = r->KDF;
  a.KeyCheck = r->KeyCheck;
  a.CreatedAt = clock_.NowMs();
  if (auto st = storage_.CreateAccount(a); !st) {
    if (st.error().As<Refusal>()) return fromError(st.error());
    return storageError(st.error(), "register");
  }
  wire::Session s;
  base::Status st;
  s.Token = issueToken(a.ID, r->Device, &s.ExpiresAt, &st);
  if (!st) return storageError(st.error(), "register");
  s.AccountID = a.ID;
  s.Salt = a.Salt;
  s.KDF = a.KDF;
  s.KeyCheck = a.KeyCheck;
  s.Seq = 0;
  log_->Info("account registered", {{"account", a.ID}});
  return jsonResponse(200, wire::ToJson(s));
}

// Order: per-address request throttle, input checks, failure lockout, account lookup, hash
// comparison, then recording the failure or resetting the e-mail count.
HttpResponse Service::login(const HttpRequest& req) {
  if (auto t = throttleAuth(req)) return *t;
  auto body = parseBody(req);
  if (!body) return body.error();
  auto r = wire::ParseLoginRequest(*body);
  if (!r) return badRequest(r.error().Text());
  std::string email = NormalizeEmail(r->Email);
  if (!validEmail(email)) return badRequest("invalid email");
  if (r->Device.size() > kMaxDeviceBytes) return badRequest("device name too long");

  int64_t now = clock_.NowMs();
  int by_email = failures_email_.Count(email, now);
  int by_address = failures_address_.Count(req.Remote, now);
  // For example, with a limit of 5 and five failures for this e-mail inside the window, the answer
  // is 429. Retry-After comes from the later NextFree of whichever limiters are over their limit.
  if (by_email >= cfg_.AuthFailuresPerEmail || by_address >= cfg_.AuthFailuresPerAddress) {
    int64_t free_at = std::max(by_email >= cfg_.AuthFailuresPerEmail ? failures_email_.NextFree(email, now) : now,
                               by_address >= cfg_.AuthFailuresPerAddress
                                   ? failures_address_.NextFree(req.Remote, now)
                                   : now);
    HttpResponse resp = ErrorResponse(429, "rate_limited", "too many failed sign-ins; try again later");
    resp.RetryAfter = static_cast<int>(std::max<int64_t>(1, (free_at - now + 999) / 1000));
    log_->Warn("sign-in throttled", {{"addr", req.Remote}});
    return resp;
  }

  auto a = storage_.AccountByEmail(email);
  if (!a) return storageError(a.error(), "login");
  // The same work whether or not the account exists.
  base::Bytes hash = secret_.Mac("auth-hash", r->AuthKey.span());
  // The comparison runs before has_value is tested, so a missing account still pays for a full
  // comparison against dummy_hash_.
  bool ok = ConstantTimeEqual(hash, *a ? (*a)->AuthHash : dummy_hash_) && a->has_value();
  if (!ok) {
    failures_email_.Add(email, now);
    failures_address_.Add(req.Remote, now);
    HttpResponse resp = ErrorResponse(401, "unauthorized", kWrongCredentials);
    // The delay grows with the failures counted before this one, capped at 5 s. The first failure
    // gets none; with a 500 ms slowdown and 3 prior failures it is 1.5 s.
    resp.Delay = std::min<milliseconds>(cfg_.AuthSlowdown * std::max(by_email, by_address), std::chrono::seconds(5));
    log_->Warn("sign-in failed", {{"addr", req.Remote}});
    return resp;
  }
  // Only the per-e-mail count is cleared; the address count stays, so one address cannot reset its
  // own limit by signing in to one account.
  failures_email_.Reset(email);
  const Account& acc = **a;
  wire::Session s;
  base::Status st;
  s.Token = issueToken(acc.ID, r->Device, &s.ExpiresAt, &st);
  if (!st) return storageError(st.error(), "login");
  s.AccountID = acc.ID;
  s.Salt = acc.Salt;
  s.KDF = acc.KDF;
  s.KeyCheck = acc.KeyCheck;
  s.Seq = acc.Seq;
  log_->Info("signed in", {{"account", acc.ID}});
  return jsonResponse(200, wire::ToJson(s));
}

HttpResponse Service::logout(const HttpRequest& req) {
  auto acc = authenticate(req);
  if (!acc) return acc.error();
  // authenticate has already checked the "Bearer " prefix and the hex token, so substr(7) cannot
  // run past the end here.
  std::string_view token = base::TrimAsciiSpace(base::TrimAsciiSpace(req.Authorization).substr(7));
  auto raw = base::HexDecode(token);
  if (raw) {
    if (auto st = storage_.DeleteToken(Sha256(*raw)); !st) return storageError(st.error(), "logout");
  }
  return jsonResponse(200, Json::object());
}

// OnAccountDeleted fires only after storage has deleted the account successfully.
HttpResponse Service::deleteAccount(const HttpRequest& req) {
  auto acc = authenticate(req);
  if (!acc) return acc.error();
  if (auto st = storage_.DeleteAccount(*acc); !st) return storageError(st.error(), "delete account");
  log_->Info("account deleted", {{"account", *acc}});
  if (OnAccountDeleted) OnAccountDeleted(*acc);
  return jsonResponse(200, Json::object());
}

HttpResponse Service::limits() {
  return jsonResponse(200, wire::ToJson(wire::Limits{cfg_.MaxItemBytes, cfg_.Blobs}));
}

// The signed message joins method, account, key, size and expiry with newlines. checkSigned
// rebuilds the identical string, so both formats must change together. Including the method keeps
// a GET address from authorizing a PUT.
std::string Service::signURL(std::string_view method, const std::string& account, const std::string& key,
                             int64_t size, int64_t exp_ms) const {
  std::string msg = fmt::format("{}\n{}\n{}\n{}\n{}", method, account, key, size, exp_ms);
  std::string sig = base::HexEncode(secret_.Mac("blob-url", msg));
  return fmt::format("{}/v1/blob-data/{}?acct={}&size={}&exp={}&sig={}", publicURL(), key, account, size, exp_ms,
                     sig);
}

// Authentication runs before the blobs_disabled check. Sizes from 1 to MaxBlobBytes are accepted,
// and the blob is recorded as incomplete with a PUT address.
HttpResponse Service::reserveBlob(const HttpRequest& req) {
  auto acc = authenticate(req);
  if (!acc) return acc.error();
  if (!cfg_.Blobs) return ErrorResponse(403, "blobs_disabled", "this server does not store images or files");
  auto body = parseBody(req);
  if (!body) return body.error();
  auto r = wire::ParseBlobReserveRequest(*body);
  if (!r) return badRequest(r.error().Text());
  if (r->Size <= 0) return badRequest("size must be positive");
  if (r->Size > cfg_.MaxBlobBytes())
    return ErrorResponse(413, "too_large", fmt::format("blob larger than {} bytes", cfg_.MaxBlobBytes()));
  BlobInfo b{RandomHex(16), *acc, r->Size, false, clock_.NowMs()};
  if (auto st = storage_.ReserveBlob(b); !st) return storageError(st.error(), "reserve blob");
  // checkSigned refuses expiries more than 15 minutes ahead, so SignedURLTTL above that would
  // produce addresses that never work.
  int64_t exp = clock_.NowMs() + cfg_.SignedURLTTL.count();
  return jsonResponse(200, wire::ToJson(wire::BlobReservation{b.Key, signURL("PUT", *acc, b.Key, b.Size, exp)}));
}

HttpResponse Service::locateBlob(const HttpRequest& req, const std::string& key) {
  auto acc = authenticate(req);
  if (!acc) return acc.error();
  // A malformed key answers 404, like a missing blob, rather than 400.
  if (!validBlobKey(key)) return ErrorResponse(404, "not_found", "blob not found");
  auto b = storage_.Blob(key);
  if (!b) return storageError(b.error(), "blob");
  // Another account's blob looks exactly like a missing one.
  if (!*b || (*b)->AccountID != *acc || !(*b)->Complete) return ErrorResponse(404, "not_found", "blob not found");
  int64_t exp = clock_.NowMs() + cfg_.SignedURLTTL.count();
  return jsonResponse(200, wire::ToJson(wire::BlobLocation{signURL("GET", *acc, key, (*b)->Size, exp), (*b)->Size}));
}

// Order: key format, the four parameters each present exactly once, numeric parsing, acct as 32
// lowercase hex, a constant-time MAC check, then expiry. The blob must then exist, belong to acct
// and have the signed size. Complete is left for the caller to judge.
std::expected<BlobInfo, HttpResponse> Service::checkSigned(std::string_view method, const HttpRequest& req) {
  auto forbidden = [] { return std::unexpected(ErrorResponse(403, "bad_signature", "invalid or expired address")); };
  std::string key = req.Path.substr(std::string_view("/v1/blob-data/").size());
  if (!validBlobKey(key)) return std::unexpected(ErrorResponse(404, "not_found", "blob not found"));
  auto acct = queryValue(req.Query, "acct");
  auto size_s = queryValue(req.Query, "size");
  auto exp_s = queryValue(req.Query, "exp");
  auto sig_s = queryValue(req.Query, "sig");
  if (!acct || !size_s || !exp_s || !sig_s) return forbidden();
  auto size = parseInt(*size_s);
  auto exp = parseInt(*exp_s);
  auto sig = base::HexDecode(*sig_s);
  if (!size || !exp || !sig || !isHex(*acct) || acct->size() != 32) return forbidden();
  std::string account(*acct);
  std::string msg = fmt::format("{}\n{}\n{}\n{}\n{}", method, account, key, *size, *exp);
  if (!ConstantTimeEqual(secret_.Mac("blob-url", msg), *sig)) return forbidden();
  int64_t now = clock_.NowMs();
  // Valid from now up to 15 minutes ahead; exp equal to now still passes.
  if (*exp < now || *exp > now + 15 * 60'000) return forbidden();
  auto b = storage_.Blob(key);
  if (!b) return std::unexpected(storageError(b.error(), "blob"));
  if (!*b || (*b)->AccountID != account || (*b)->Size != *size)
    return std::unexpected(ErrorResponse(404, "not_found", "blob not found"));
  return **b;
}

// Upload happens in three steps: this call verifies the address, refuses a finished blob with 409
// and requires Content-Length equal to the reserved size. It returns the storage path the caller
// writes the body to. The caller then calls FinishUpload, or AbortUpload on failure.
std::expected<Service::UploadTicket, HttpResponse> Service::BeginUpload(const HttpRequest& req,
                                                                        std::optional<uint64_t> content_length) {
  auto b = checkSigned("PUT", req);
  if (!b) return std::unexpected(b.error());
  if (b->Complete) return std::unexpected(ErrorResponse(409, "exists", "blob already uploaded"));
  if (!content_length) return std::unexpected(ErrorResponse(411, "length_required", "Content-Length required"));
  if (static_cast<int64_t>(*content_length) != b->Size)
    return std::unexpected(ErrorResponse(400, "bad_size", "body length does not match the reserved size"));
  return UploadTicket{b->Key, b->Size, storage_.UploadPath(b->Key)};
}

HttpResponse Service::FinishUpload(const UploadTicket& t, int64_t written) {
  // A short or long body discards the written file, so the reservation stays incomplete and can be
  // uploaded again with a fresh address.
  if (written != t.Size) {
    AbortUpload(t);
    return ErrorResponse(400, "bad_size", "body length does not match the reserved size");
  }
  if (auto st = storage_.CommitBlob(t.Key, t.Path); !st) {
    if (st.error().As<Refusal>()) return fromError(st.error());
    return storageError(st.error(), "store blob");
  }
  return jsonResponse(200, Json::object());
}

// The unlink result is ignored; a missing file is not an error here.
void Service::AbortUpload(const UploadTicket& t) { ::unlink(t.Path.c_str()); }

std::expected<Service::DownloadTicket, HttpResponse> Service::BeginDownload(const HttpRequest& req) {
  auto b = checkSigned("GET", req);
  if (!b) return std::unexpected(b.error());
  // A reserved but not yet uploaded blob answers 404, just like a missing one.
  if (!b->Complete) return std::unexpected(ErrorResponse(404, "not_found", "blob not found"));
  return DownloadTicket{storage_.BlobPath(b->Key), b->Size};
}

// WebSocket upgrades use the same bearer-token check as HTTP requests.
std::expected<std::string, HttpResponse> Service::AuthorizeSocket(const HttpRequest& req) { return authenticate(req); }

// Authentication and the per-account throttle both run before the body is parsed. The first bad
// record rejects the whole batch, so nothing is stored, and error messages carry the record's
// index. Any client-sent Seq is zeroed before storing.
HttpResponse Service::push(const HttpRequest& req) {
  auto acc = authenticate(req);
  if (!acc) return acc.error();
  int64_t now = clock_.NowMs();
  // Throttling answers 503: a 4xx would make the client skip the records.
  if (!pushes_.Allow(*acc, now)) {
    HttpResponse r = ErrorResponse(503, "busy", "too many uploads; try again shortly");
    r.RetryAfter = static_cast<int>(std::max<int64_t>(1, (pushes_.NextFree(*acc, now) - now + 999) / 1000));
    return r;
  }
  auto body = parseBody(req);
  if (!body) return body.error();
  auto items = body->find("items");
  if (items == body->end() || !items->is_array()) return badRequest("\"items\" must be a list");
  // More than 1000 records answers 413 so the client can split the batch.
  if (items->size() > kMaxBatch) return ErrorResponse(413, "too_large", "too many records in one request");
  std::vector<wire::Record> records;
  records.reserve(items->size());
  for (size_t i = 0; i < items->size(); i++) {
    const Json& j = (*items)[i];
    auto fail = [&](std::string_view why) { return badRequest(fmt::format("record {}: {}", i, why)); };
    if (auto st = wire::OnlyMembers(j, "record", wire::kRecordMembers); !st) return fail(st.error().Text());
    auto r = wire::ParseRecord(j);
    if (!r) return fail(r.error().Text());
    if (!validRecordID(r->ID)) return fail("invalid id");
    if (r->DeviceID.size() > kMaxDeviceBytes) return fail("deviceId too long");
    r->Seq = 0;
    if (r->Deleted) {
      // A tombstone carries nothing else; whatever else came along is dropped.
      r->Nonce.clear();
      r->Ciphertext.clear();
      r->BlobKey.clear();
      r->BlobSize = 0;
    } else {
      // Up to a day of client clock skew is tolerated; deleted records skip this check.
      if (r->UpdatedAt > now + kDayMs) return fail("updatedAt is more than a day in the future");
      if (r->Nonce.size() != 24) return fail("nonce must be 24 bytes");
      if (r->Ciphertext.empty()) return fail("ciphertext missing");
      // An oversized ciphertext answers 413 rather than 400, matching the batch-size limit.
      if (static_cast<int64_t>(r->Ciphertext.size()) > cfg_.MaxCiphertextBytes())
        return ErrorResponse(413, "too_large", fmt::format("record {}: ciphertext too large", i));
      if (!r->BlobKey.empty()) {
        // A malformed key is reported as bad_blob "not found", like a key that does not exist.
        if (!validBlobKey(r->BlobKey))
          return ErrorResponse(400, "bad_blob", fmt::format("record {}: blob {} not found", i, r->BlobKey));
        if (r->BlobSize <= 0) return fail("blobSize must be positive");
      } else if (r->BlobSize != 0) {
        return fail("blobSize without blobKey");
      }
    }
    records.push_back(std::move(*r));
  }
  auto res = storage_.PutRecords(*acc, records);
  if (!res) {
    if (res.error().As<Refusal>()) return fromError(res.error());
    return storageError(res.error(), "push");
  }
  // OnChanged fires only when at least one record was accepted.
  if (res->Accepted > 0 && OnChanged) OnChanged(*acc);
  log_->Debug("push", {{"account", *acc}, {"count", static_cast<long long>(res->Accepted)}});
  return jsonResponse(200, wire::ToJson(wire::PushAnswer{res->Seq, res->Accepted}));
}

// since defaults to 0 and limit to 200, and limit is clamped to 1000, so limit=5000 becomes 1000.
// Pages are also bounded to 16 MiB, and the More flag is passed through from storage.
HttpResponse Service::pull(const HttpRequest& req) {
  auto acc = authenticate(req);
  if (!acc) return acc.error();
  int64_t since = 0;
  int limit = 200;
  // queryValue treats a repeated name as absent, which would quietly fall back to the default;
  // this count turns "since=1&since=2" into a 400 instead.
  for (const char* name : {"since=", "limit="}) {
    size_t count = 0;
    for (auto part : base::Split(req.Query, '&')) count += part.starts_with(name);
    if (count > 1) return badRequest("repeated query parameter");
  }
  if (auto s = queryValue(req.Query, "since")) {
    auto n = parseInt(*s);
    if (!n || *n < 0) return badRequest("since must be a non-negative integer");
    since = *n;
  }
  if (auto s = queryValue(req.Query, "limit")) {
    auto n = parseInt(*s);
    if (!n || *n < 1) return badRequest("limit must be a positive integer");
    limit = static_cast<int>(std::min<int64_t>(*n, kMaxPullLimit));
  }
  auto page = storage_.Records(*acc, since, limit, kPullMaxBytes);
  if (!page) return storageError(page.error(), "pull");
  wire::PullAnswer a{std::move(page->Records), page->Seq, page->More};
  return jsonResponse(200, wire::ToJson(a));
}

// Passes a cutoff of now minus BlobGrace to storage. Failures are only logged, and a run that
// removes nothing logs nothing.
void Service::CollectGarbage() {
  auto n = storage_.CollectBlobs(clock_.NowMs() - cfg_.BlobGrace.count());
  if (!n) {
    log_->Error("blob collection failed", {{"err", n.error()}});
  } else if (*n > 0) {
    log_->Info("unreferenced blobs removed", {{"count", static_cast<long long>(*n)}});
  }
}

}  // namespace corvane::relay
