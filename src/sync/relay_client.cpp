/*
 * Talks to the relay server over HTTP with libcurl and listens for change notices over a WebSocket
 * with Boost.Beast. JSON calls go through doJSON and blob transfers through a second curl handle,
 * both via perform, which follows redirects itself, allows only https or loopback http, and drops
 * the Authorization header once the origin changes. Watch repeats watchOnce with a growing delay;
 * watchOnce runs one connection as a coroutine on a private io_context that it drives in short
 * slices, so that cancelling ctx turns into a close on the same thread.
 */
#include "sync/relay_client.h"

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <mutex>

#include <arpa/inet.h>
#include <curl/curl.h>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url.hpp>

#include "base/build_info.h"
#include "base/json.h"
#include "base/strings.h"

namespace corvane::sync {

using base::Bytes;
using base::Errc;
using base::Json;
using base::Result;
using base::Status;
using std::chrono::milliseconds;

namespace {

// Longest error body kept; also the answer cap of a blob upload.
constexpr size_t kErrorBodyMax = 65536;
constexpr size_t kJSONAnswerMax = 256u * 1048576;  // the server caps pages far below this
// Headroom over the announced blob size: a blob of 1,000,000 bytes may be answered with up to
// 1,065,536 bytes.
constexpr size_t kBlobMargin = 65536;
constexpr size_t kBlobFallbackMax = 1024u * 1048576;  // when the server does not say the size
constexpr int kMaxRedirects = 10;

// parse_uri, refusing what Boost.URL 1.81 wrongly accepts: an authority
// followed by a path without "/" ("http://127.0.0.1.example.com" would read
// as host 127.0.0.1 with path ".example.com", while curl resolves the name).
boost::system::result<boost::urls::url_view> parseURL(std::string_view text) {
  auto u = boost::urls::parse_uri(text);
  if (u && u->has_authority() && !u->encoded_path().empty() && !u->encoded_path().starts_with("/"))
    return boost::urls::error::bad_pct_hexdig;
  return u;
}

bool loopbackHost(const boost::urls::url_view& u) {
  switch (u.host_type()) {
    case boost::urls::host_type::ipv4: {
      // Checked on the text itself as well: only a dotted quad counts.
      in_addr a{};
      std::string h(u.encoded_host());
      return ::inet_pton(AF_INET, h.c_str(), &a) == 1 && u.host_ipv4_address().to_bytes()[0] == 127;
    }
    case boost::urls::host_type::ipv6:
      return u.host_ipv6_address().is_loopback();
    case boost::urls::host_type::name:
      // Only the name "localhost", in any case; "app.localhost" does not count.
      return base::EqualFoldAscii(u.encoded_host(), "localhost");
    default:
      return false;
  }
}

std::string origin(const boost::urls::url_view& u) {
  return base::AsciiLower(u.scheme()) + "://" + base::AsciiLower(u.encoded_host_and_port());
}

std::string pathEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    // Unreserved characters pass and everything else is percent-encoded, so "a/b" becomes "a%2Fb"
    // and stays one path segment.
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') out += static_cast<char>(c);
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

}  // namespace

bool AllowedURL(std::string_view url) {
  auto u = parseURL(url);
  if (!u) return false;
  std::string scheme = base::AsciiLower(u->scheme());
  if (scheme == "https") return true;
  // https to any host, http only to a loopback host, every other scheme refused.
  return scheme == "http" && loopbackHost(*u);
}

std::string ServerURL(const base::Env& env) {
  std::string u(base::TrimSpace(env("CORVANE_SERVER_URL")));
  if (u.empty()) u = build::kDefaultServerURL;
  while (u.ends_with('/')) u.pop_back();
  return u;
}

// ---- HTTP (libcurl) -------------------------------------------------------

struct RelayClient::Http {
  // Held for the whole of perform, so one easy handle serves one transfer at a time.
  std::mutex mu;
  CURL* h = nullptr;
  Http() {
    static std::once_flag once;
    // curl_global_init runs once per process, before the first easy handle is made.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    h = curl_easy_init();
  }
  ~Http() {
    if (h) curl_easy_cleanup(h);
  }
};

namespace {

struct Call {
  std::string method;
  std::string url;
  std::string authorization;  // sent to the first origin only
  std::string content_type;
  std::span<const uint8_t> body;
  bool has_body = false;
  size_t max_answer = kJSONAnswerMax;
  milliseconds timeout{60000};
  const char* what = "request";  // names the step in transport errors
  bool hide_url = false;         // signed addresses stay out of error texts
};

struct Answer {
  long status = 0;
  std::string reason;
  std::string body;
};

struct Transfer {
  const base::Context* ctx;
  CURL* h;
  std::string* body;
  std::string* reason;
  size_t max_answer;
  bool too_large = false;
  bool error_truncated = false;
};

// curl write callback: returning less than len makes curl abort the transfer with
// CURLE_WRITE_ERROR.
size_t onWrite(char* p, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  size_t len = size * n;
  long status = 0;
  // The status is already known when body data arrives, so each chunk is routed as error or
  // success body.
  curl_easy_getinfo(t->h, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 400) {
    // Error answers: only the first 64 KiB are read.
    size_t room = kErrorBodyMax - std::min(kErrorBodyMax, t->body->size());
    t->body->append(p, std::min(room, len));
    if (len > room) {
      t->error_truncated = true;
      return 0;
    }
    return len;
  }
  // A success answer beyond max_answer stops the transfer; the flag lets performOnce name the size
  // in its error.
  if (t->body->size() + len > t->max_answer) {
    t->too_large = true;
    return 0;
  }
  t->body->append(p, len);
  return len;
}

size_t onHeader(char* p, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  std::string_view line(p, size * n);
  // Runs for every status line, redirects included, so the reason of the last response remains:
  // "HTTP/1.1 404 Not Found" gives "Not Found", and a line without a reason gives an empty one.
  if (line.starts_with("HTTP/")) {
    auto sp = line.find(' ');
    auto sp2 = sp == std::string_view::npos ? sp : line.find(' ', sp + 1);
    *t->reason = sp2 == std::string_view::npos ? "" : std::string(base::TrimAsciiSpace(line.substr(sp2 + 1)));
  }
  return size * n;
}

int onProgress(void* ud, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(ud);
  // A nonzero return aborts the transfer, so a cancelled or expired ctx stops it at the next
  // progress call.
  return t->ctx->Done() ? 1 : 0;
}

Result<Answer> performOnce(CURL* h, const base::Context& ctx, const Call& c, std::string* redirect) {
  CORVANE_CHECK(ctx.Err());
  // Returns the handle to default options, dropping the body, method and callbacks of the previous
  // transfer.
  curl_easy_reset(h);
  Answer a;
  Transfer t{&ctx, h, &a.body, &a.reason, c.max_answer};
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = nullptr;
  // No "Expect: 100-continue" round trip before bodies.
  headers = curl_slist_append(headers, "Expect:");
  if (!c.content_type.empty()) headers = curl_slist_append(headers, ("Content-Type: " + c.content_type).c_str());
  if (!c.authorization.empty()) headers = curl_slist_append(headers, ("Authorization: " + c.authorization).c_str());
  // The time limit is the smaller of the call's timeout and what ctx has left; 0 would mean no
  // limit to curl, so at least 1 ms is set.
  auto ms = std::min(c.timeout, ctx.Remaining(c.timeout));
  if (ms.count() <= 0) ms = milliseconds(1);

  curl_easy_setopt(h, CURLOPT_URL, c.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps curl from using signals for its timeouts, as required when it runs on several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(ms.count()));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(ms.count()));
  // perform follows redirects itself, so it can check each target and its origin first.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // An empty string offers every encoding curl supports, and curl decodes the answer.
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(h, CURLOPT_USERAGENT, (std::string("corvane/") + build::kVersion).c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onWrite);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  if (c.has_body) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(c.body.size()));
    // An empty body still needs a non-null pointer, so "" is passed; a method other than POST
    // keeps the body through CUSTOMREQUEST.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, c.body.empty() ? "" : reinterpret_cast<const char*>(c.body.data()));
    if (c.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, c.method.c_str());
  } else if (c.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, c.method.c_str());
  }
  CURLcode rc = curl_easy_perform(h);
  curl_slist_free_all(headers);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &a.status);
  // Leave nothing pointing into this frame.
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  // An error body cut at 64 KiB is still a complete answer for the caller.
  if (rc == CURLE_WRITE_ERROR && t.error_truncated) rc = CURLE_OK;
  if (rc != CURLE_OK) {
    // A transfer stopped by ctx reports ctx's own error rather than curl's abort.
    if (ctx.Done()) return base::Fail(ctx.Err().error());
    std::string msg = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    if (t.too_large) msg = fmt::format("answer larger than {} bytes", c.max_answer);
    std::string where = c.hide_url ? "" : fmt::format("{} {}: ", c.method, c.url);
    // curl's timeout becomes DeadlineExceeded, every other failure Io.
    Errc code = rc == CURLE_OPERATION_TIMEDOUT ? Errc::DeadlineExceeded : Errc::Io;
    return base::Fail(where + msg, code);
  }
  // CURLINFO_REDIRECT_URL holds the absolute target curl would have followed; without a Location
  // header redirect stays empty and the 3xx answer is returned as it is.
  if (a.status >= 300 && a.status < 400 && a.status != 304) {
    char* loc = nullptr;
    curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &loc);
    if (loc) *redirect = loc;
  }
  return a;
}

Result<Answer> perform(CURL* h, const base::Context& ctx, Call c) {
  std::string first_origin;
  if (auto u = parseURL(c.url)) first_origin = origin(*u);
  // Each round checks the URL, sends, and either returns a non-redirect answer or moves on to the
  // Location target.
  for (int i = 0;; i++) {
    if (!AllowedURL(c.url))
      return base::Fail(c.hide_url ? "refusing an address that is neither https nor loopback http"
                                   : fmt::format("refusing {}: only https, or http to a loopback address", c.url),
                        Errc::InvalidArgument);
    std::string redirect;
    CORVANE_TRY(Answer a, performOnce(h, ctx, c, &redirect));
    if (redirect.empty()) return a;
    // i counts redirects already followed: a redirect on the eleventh request is refused, so at
    // most 10 are followed.
    if (i >= kMaxRedirects) return base::Fail("stopped after 10 redirects", Errc::Io);
    // 303, and 301/302 after a POST, continue as GET without the body.
    if (a.status == 303 || ((a.status == 301 || a.status == 302) && c.method == "POST")) {
      c.method = "GET";
      c.has_body = false;
      c.body = {};
      c.content_type.clear();
    }
    c.url = redirect;
    auto u = parseURL(c.url);
    // Once cleared the token stays off, even if a later redirect leads back to the first origin;
    // an unparsable target also drops it.
    if (!u || origin(*u) != first_origin) c.authorization.clear();
  }
}

std::string statusLine(const Answer& a) {
  return a.reason.empty() ? std::to_string(a.status) : fmt::format("{} {}", a.status, a.reason);
}

}  // namespace

// Two handles, so a long blob transfer does not hold the lock that JSON calls need.
RelayClient::RelayClient(std::string base_url, std::string token, base::Clock& clock)
    : Token(std::move(token)), clock_(clock), http_(std::make_unique<Http>()), blob_http_(std::make_unique<Http>()) {
  while (base_url.ends_with('/')) base_url.pop_back();
  BaseURL = std::move(base_url);
}

RelayClient::~RelayClient() = default;

std::unique_ptr<RelayClient> NewRelayClient(std::string base_url, std::string token, base::Clock& clock) {
  return std::make_unique<RelayClient>(std::move(base_url), std::move(token), clock);
}

Status RelayClient::doJSON(const base::Context& ctx, const char* method, const std::string& path, const Json* body,
                           Json* answer, bool* no_content) {
  std::string text;
  Call c;
  c.method = method;
  c.url = BaseURL + path;
  c.timeout = RequestTimeout;
  if (body) {
    text = base::DumpJson(*body);
    c.has_body = true;
    c.body = base::AsBytes(text);
    c.content_type = "application/json";
  }
  // An empty token sends no Authorization header.
  if (!Token.empty()) c.authorization = "Bearer " + Token;
  Result<Answer> a;
  {
    std::lock_guard lk(http_->mu);
    a = perform(http_->h, ctx, c);
  }
  if (body) base::SecureWipe(text.data(), text.size());  // may hold the auth key
  if (!a) return base::Fail(a.error());
  // Any status of 400 or more becomes an APIError; code and message stay empty when the body is
  // not a readable error body.
  if (a->status >= 400) {
    std::string code, msg;
    if (auto j = base::ParseJson(a->body)) {
      if (auto e = wire::ParseErrorBody(*j)) {
        code = e->Code;
        msg = e->Error;
      }
    }
    return base::Fail(MakeAPIError(static_cast<int>(a->status), code, msg));
  }
  // A 204 leaves answer as it was and sets no_content.
  if (no_content) *no_content = a->status == 204;
  if (answer && a->status != 204) {
    auto j = base::ParseJson(a->body);
    if (!j) return base::Fail(j.error());
    *answer = std::move(*j);
  }
  return base::Ok();
}

Result<wire::PreloginAnswer> RelayClient::Prelogin(const base::Context& ctx, const std::string& email) {
  Json body = wire::ToJson(wire::PreloginRequest{email});
  Json ans;
  CORVANE_CHECK(doJSON(ctx, "POST", "/v1/auth/prelogin", &body, &ans));
  return wire::ParsePreloginAnswer(ans);
}

Result<Session> RelayClient::Register(const base::Context& ctx, const std::string& email,
                                      std::span<const uint8_t> auth_key, std::span<const uint8_t> salt,
                                      const wire::KDF& kdf, std::span<const uint8_t> key_check,
                                      const std::string& device) {
  wire::RegisterRequest r;
  r.Email = email;
  r.AuthKey = base::SecretBytes(auth_key);
  r.Salt.assign(salt.begin(), salt.end());
  r.KDF = kdf;
  r.KeyCheck.assign(key_check.begin(), key_check.end());
  r.Device = device;
  Json body = wire::ToJson(r);
  Json ans;
  auto st = doJSON(ctx, "POST", "/v1/auth/register", &body, &ans);
  // The key is cleared from the JSON before the status is checked, so it is cleared on failure
  // too.
  body["authKey"] = "";
  CORVANE_CHECK(st);
  CORVANE_TRY(Session s, wire::ParseSession(ans));
  // Later calls use the new session token.
  Token = s.Token;
  return s;
}

Result<Session> RelayClient::Login(const base::Context& ctx, const std::string& email,
                                   std::span<const uint8_t> auth_key, const std::string& device) {
  wire::LoginRequest r;
  r.Email = email;
  r.AuthKey = base::SecretBytes(auth_key);
  r.Device = device;
  Json body = wire::ToJson(r);
  Json ans;
  auto st = doJSON(ctx, "POST", "/v1/auth/login", &body, &ans);
  body["authKey"] = "";
  CORVANE_CHECK(st);
  CORVANE_TRY(Session s, wire::ParseSession(ans));
  Token = s.Token;
  return s;
}

Status RelayClient::Logout(const base::Context& ctx) { return doJSON(ctx, "POST", "/v1/auth/logout", nullptr, nullptr); }

Status RelayClient::DeleteAccount(const base::Context& ctx) {
  return doJSON(ctx, "DELETE", "/v1/account", nullptr, nullptr);
}

Status RelayClient::Close() { return base::Ok(); }

Result<wire::Limits> RelayClient::Limits(const base::Context& ctx) {
  Json ans;
  bool no_content = false;
  CORVANE_CHECK(doJSON(ctx, "GET", "/v1/limits", nullptr, &ans, &no_content));
  // An empty answer means default limits.
  if (no_content) return wire::Limits{};
  return wire::ParseLimits(ans);
}

Status RelayClient::Push(const base::Context& ctx, const std::vector<Record>& records) {
  if (records.empty()) return base::Ok();
  Json items = Json::array();
  for (const auto& r : records) {
    Json j = wire::ToJson(r);
    j.erase("seq");  // assigned by the server only
    items.push_back(std::move(j));
  }
  Json body = Json::object();
  body["items"] = std::move(items);
  return doJSON(ctx, "PUT", "/v1/items", &body, nullptr);
}

Result<PullResult> RelayClient::Pull(const base::Context& ctx, const std::string& cursor) {
  int64_t since = 0;
  {
    int64_t n = 0;
    auto [p, ec] = std::from_chars(cursor.data(), cursor.data() + cursor.size(), n);
    // Only a whole decimal number counts; "", "12x" or a number out of range start from 0.
    if (!cursor.empty() && ec == std::errc() && p == cursor.data() + cursor.size()) since = n;
  }
  Json ans;
  CORVANE_CHECK(doJSON(ctx, "GET", fmt::format("/v1/items?since={}&limit=200", since), nullptr, &ans));
  CORVANE_TRY(auto page, wire::ParsePullAnswer(ans));
  PullResult out;
  int64_t next = since;
  // The next cursor is the highest Seq seen and never below since: since 40 with Seqs 41, 45, 43
  // gives "45", and an empty page keeps "40".
  for (const auto& r : page.Items) next = std::max(next, r.Seq);
  out.Records = std::move(page.Items);
  out.Cursor = std::to_string(next);
  out.More = page.More;
  return out;
}

Result<std::string> RelayClient::PutBlob(const base::Context& ctx, std::span<const uint8_t> blob) {
  // Two steps: reserving with the size yields an upload URL and key, then the bytes are PUT there
  // on the blob handle; the key is returned only after the upload is accepted.
  Json body = wire::ToJson(wire::BlobReserveRequest{static_cast<int64_t>(blob.size())});
  Json ans;
  CORVANE_CHECK(doJSON(ctx, "POST", "/v1/blobs", &body, &ans));
  CORVANE_TRY(auto res, wire::ParseBlobReservation(ans));
  Call c;
  c.method = "PUT";
  c.url = res.UploadURL;
  c.content_type = "application/octet-stream";
  c.has_body = true;
  c.body = blob;
  c.timeout = BlobTimeout;
  c.hide_url = true;
  // A successful upload needs no answer body, so the error cap is enough.
  c.max_answer = kErrorBodyMax;
  Result<Answer> a;
  {
    std::lock_guard lk(blob_http_->mu);
    a = perform(blob_http_->h, ctx, c);
  }
  if (!a) {
    if (a.error().Is(Errc::Canceled) || a.error().Is(Errc::DeadlineExceeded)) return base::WrapFail("upload", a.error());
    return base::WrapFail("upload", a.error());
  }
  if (a->status >= 300) {
    // At most the first 4096 bytes of the answer, trimmed, go into the message.
    std::string snippet(base::TrimSpace(std::string_view(a->body).substr(0, 4096)));
    return base::Failf("upload rejected: {} {}", statusLine(*a), snippet);
  }
  return res.Key;
}

Result<Bytes> RelayClient::GetBlob(const base::Context& ctx, const std::string& key) {
  Json ans;
  // The key is escaped into one path segment; the answer gives the download URL and size.
  CORVANE_CHECK(doJSON(ctx, "GET", "/v1/blobs/" + pathEscape(key), nullptr, &ans));
  CORVANE_TRY(auto loc, wire::ParseBlobLocation(ans));
  Call c;
  c.method = "GET";
  c.url = loc.URL;
  c.timeout = BlobTimeout;
  c.hide_url = true;
  c.max_answer = loc.Size > 0 ? static_cast<size_t>(loc.Size) + kBlobMargin : kBlobFallbackMax;
  Result<Answer> a;
  {
    std::lock_guard lk(blob_http_->mu);
    a = perform(blob_http_->h, ctx, c);
  }
  if (!a) return base::WrapFail("download", a.error());
  if (a->status >= 300) return base::Failf("download rejected: {}", statusLine(*a));
  return Bytes(a->body.begin(), a->body.end());
}

// ---- WebSocket (Boost.Beast) ------------------------------------------------

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using asio::awaitable;
using namespace asio::experimental::awaitable_operators;
// Makes co_await yield a tuple with the error code instead of throwing.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

struct WatchTarget {
  bool secure = false;
  bool loopback = false;
  std::string host;
  std::string port;
  std::string target;  // path and query
};

Result<WatchTarget> watchTarget(const std::string& base_url) {
  auto u = parseURL(base_url);
  if (!u) return base::Failf("watch: bad server URL: {}", u.error().message());
  WatchTarget t;
  t.secure = base::AsciiLower(u->scheme()) == "https";
  t.loopback = loopbackHost(*u);
  t.host = u->host_type() == boost::urls::host_type::ipv6 ? u->host_ipv6_address().to_string()
                                                          : std::string(u->encoded_host());
  t.port = u->has_port() ? std::string(u->port()) : (t.secure ? "443" : "80");
  std::string path(u->encoded_path());
  while (path.ends_with('/')) path.pop_back();
  t.target = path + "/v1/ws";
  if (u->has_query()) t.target += "?" + std::string(u->encoded_query());
  return t;
}

// State shared between the session coroutine and the polling loop (one thread).
struct WatchState {
  // Replaced as the session proceeds so it stops the step in progress: the resolver, then the
  // socket, then a closing handshake.
  std::function<void()> cancel;  // set once there is something to cancel
  // Set by the completion handler in watchOnce.
  bool finished = false;
  Status result = base::Ok();
};

template <class WS>
awaitable<void> readNotices(WS& ws, WatchState& st, const std::function<void()>& on_change) {
  beast::flat_buffer buf;
  for (;;) {
    buf.clear();
    // Ends on any read error, including a close by the server and the two-minute idle timeout, and
    // stores it as an Io error.
    auto [ec, n] = co_await ws.async_read(buf, kTuple);
    if (ec) {
      st.result = base::Fail(base::Error(fmt::format("watch: {}", ec.message()), Errc::Io));
      break;
    }
    auto j = base::ParseJson(beast::buffers_to_string(buf.data()));
    // Unreadable messages are ignored; "hello" as well as "changed" triggers on_change.
    if (!j) continue;
    auto notice = wire::ParseNotice(*j);
    if (notice && (notice->Type == "changed" || notice->Type == "hello")) on_change();
  }
  if (ws.is_open()) co_await ws.async_close(websocket::close_code::normal, kTuple);
}

template <class WS>
void configure(WS& ws, const std::string& host, const std::string& token, milliseconds handshake) {
  // While connecting only the handshake timeout applies; idle timeout and pings are set after the
  // handshake.
  websocket::stream_base::timeout opt{};
  opt.handshake_timeout = handshake;
  opt.idle_timeout = websocket::stream_base::none();
  opt.keep_alive_pings = false;
  ws.set_option(opt);
  // A longer message fails the read and ends the session.
  ws.read_message_max(65536);
  // The token is copied into the decorator, which adds Authorization and User-Agent to the upgrade
  // request.
  ws.set_option(websocket::stream_base::decorator([token](websocket::request_type& r) {
    r.set(beast::http::field::authorization, "Bearer " + token);
    r.set(beast::http::field::user_agent, std::string("corvane/") + build::kVersion);
  }));
  (void)host;
}

template <class WS>
void afterHandshake(WS& ws) {
  websocket::stream_base::timeout opt{};
  opt.handshake_timeout = std::chrono::seconds(5);  // the closing handshake
  // The server pings every 30 s; two minutes of silence means a dead link.
  opt.idle_timeout = std::chrono::minutes(2);
  opt.keep_alive_pings = true;
  ws.set_option(opt);
}

// The WebSocket handshake on a connected stream (TLS already negotiated for
// wss), then the notices until the link ends.
template <class WS>
awaitable<void> handshakeAndRead(WS& ws, const WatchTarget& t, const std::string& host_header,
                                 const std::string& token, milliseconds handshake, WatchState& st,
                                 const std::function<void()>& on_change) {
  configure(ws, t.host, token, handshake);
  auto [hec] = co_await ws.async_handshake(host_header, t.target, kTuple);
  if (hec) {
    st.result = base::Fail(base::Error(fmt::format("watch: handshake: {}", hec.message()), Errc::Io));
    co_return;
  }
  afterHandshake(ws);
  // After the handshake, cancelling means a closing handshake, or cancelling the socket if the
  // stream is already closed.
  st.cancel = [&] {
    if (ws.is_open()) ws.async_close(websocket::close_code::normal, [](beast::error_code) {});
    else beast::get_lowest_layer(ws).cancel();
  };
  co_await readNotices(ws, st, on_change);
}

awaitable<void> watchSession(WatchTarget t, std::string token, milliseconds handshake, WatchState& st,
                             const std::function<void()>& on_change) {
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  // One timer bounds resolving; left() then gives the remainder as timeout for connect, TLS and
  // the WebSocket handshake, at least 1 ms.
  asio::steady_timer deadline(ex, handshake);
  st.cancel = [&] { resolver.cancel(); };
  // Whichever finishes first wins and the other is cancelled; index 1 means the timer fired first.
  auto r = co_await (resolver.async_resolve(t.host, t.port, kTuple) || deadline.async_wait(kTuple));
  if (r.index() == 1) {
    st.result = base::Fail(base::Error("watch: handshake timed out", Errc::DeadlineExceeded));
    co_return;
  }
  auto [rec, results] = std::get<0>(r);
  if (rec) {
    st.result = base::Fail(base::Error(fmt::format("watch: resolve {}: {}", t.host, rec.message()), Errc::Io));
    co_return;
  }
  auto left = [&] {
    auto d = std::chrono::duration_cast<milliseconds>(deadline.expiry() - asio::steady_timer::clock_type::now());
    return std::max(d, milliseconds(1));
  };
  // The port is always included, even 443 or 80.
  std::string host_header = t.host + ":" + t.port;
  if (t.secure) {
    ssl::context tls(ssl::context::tls_client);
    tls.set_default_verify_paths();
    tls.set_verify_mode(ssl::verify_peer);
    // The certificate must name t.host; the same name goes out as TLS server name before the
    // handshake.
    tls.set_verify_callback(ssl::host_name_verification(t.host));
    websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(ex, tls);
    st.cancel = [&] { beast::get_lowest_layer(ws).cancel(); };
    beast::get_lowest_layer(ws).expires_after(left());
    auto [cec, ep] = co_await beast::get_lowest_layer(ws).async_connect(results, kTuple);
    if (cec) {
      st.result = base::Fail(base::Error(fmt::format("watch: connect: {}", cec.message()), Errc::Io));
      co_return;
    }
    if (!SSL_set_tlsext_host_name(ws.next_layer().native_handle(), t.host.c_str())) {
      st.result = base::Fail(base::Error("watch: cannot set TLS server name", Errc::Io));
      co_return;
    }
    beast::get_lowest_layer(ws).expires_after(left());
    auto [tec] = co_await ws.next_layer().async_handshake(ssl::stream_base::client, kTuple);
    if (tec) {
      st.result = base::Fail(base::Error(fmt::format("watch: tls: {}", tec.message()), Errc::Io));
      co_return;
    }
    // The tcp_stream timer is switched off for the long-lived link; the WebSocket timeouts take
    // over.
    beast::get_lowest_layer(ws).expires_never();
    co_await handshakeAndRead(ws, t, host_header, token, left(), st, on_change);
  } else {
    websocket::stream<beast::tcp_stream> ws(ex);
    st.cancel = [&] { beast::get_lowest_layer(ws).cancel(); };
    beast::get_lowest_layer(ws).expires_after(left());
    auto [cec, ep] = co_await beast::get_lowest_layer(ws).async_connect(results, kTuple);
    if (cec) {
      st.result = base::Fail(base::Error(fmt::format("watch: connect: {}", cec.message()), Errc::Io));
      co_return;
    }
    beast::get_lowest_layer(ws).expires_never();
    co_await handshakeAndRead(ws, t, host_header, token, left(), st, on_change);
  }
  st.cancel = nullptr;
}

}  // namespace

Result<std::string> RelayClient::WatchURL(const std::string& base_url) {
  CORVANE_TRY(auto t, watchTarget(base_url));
  bool default_port = t.port == (t.secure ? "443" : "80");
  auto u = parseURL(base_url);
  std::string host(u->encoded_host_and_port());
  if (default_port && !u->has_port()) host = std::string(u->encoded_host());
  return fmt::format("{}://{}{}", t.secure ? "wss" : "ws", host, t.target);
}

Status RelayClient::watchOnce(const base::Context& ctx, const std::function<void()>& on_change) {
  CORVANE_TRY(auto t, watchTarget(BaseURL));
  // The token travels in the upgrade request, so plain ws is allowed only to a loopback host.
  if (!t.secure && !t.loopback)
    return base::Fail("watch: refusing to send the token over plain ws to a non-loopback host",
                      Errc::InvalidArgument);
  // A fresh io_context per connection, run on this thread in 50 ms slices so ctx can be checked in
  // between.
  asio::io_context ioc;
  WatchState st;
  asio::co_spawn(ioc, watchSession(t, Token, HandshakeTimeout, st, on_change), [&](std::exception_ptr e) {
    st.finished = true;
    // An exception out of the coroutine becomes a generic Io failure.
    if (e) st.result = base::Fail(base::Error("watch: unexpected failure", Errc::Io));
  });
  bool cancelled = false;
  auto give_up = std::chrono::steady_clock::time_point::max();
  while (!st.finished) {
    ioc.run_for(milliseconds(50));
    // run_for leaves the context stopped when it runs out of work; restarting lets the next slice
    // run handlers posted later.
    if (ioc.stopped() && !st.finished) ioc.restart();
    if (ctx.Done() && !cancelled) {
      cancelled = true;
      // After cancelling, two seconds are allowed for the close to finish.
      give_up = std::chrono::steady_clock::now() + std::chrono::seconds(2);
      // Posted so the cancel runs on the io_context, on this thread, between coroutine steps;
      // WatchState needs no lock.
      asio::post(ioc, [&] {
        if (st.cancel) st.cancel();
      });
    }
    if (std::chrono::steady_clock::now() > give_up) break;
  }
  if (!st.finished) {
    // The closing handshake hung: drop the connection with the io_context.
    ioc.stop();
  }
  return st.result;
}

Status RelayClient::Watch(const base::Context& ctx, std::function<void()> on_change) {
  // Between attempts the wait doubles while below 60 s: 1, 2, 4, 8, 16, 32, 64, then 64 s each
  // time.
  milliseconds delay = std::chrono::seconds(1);
  std::mutex mu;
  std::condition_variable_any cv;
  for (;;) {
    (void)watchOnce(ctx, on_change);
    // A failed attempt is not returned; only ctx ending stops the loop.
    CORVANE_CHECK(ctx.Err());
    // The hook learns the delay before the wait starts.
    if (OnReconnectWait) OnReconnectWait(delay);
    {
      std::unique_lock lk(mu);
      auto wait = std::min(delay, ctx.Remaining(delay));
      // The predicate never holds and nothing notifies cv, so the wait ends at the deadline or on
      // a stop request.
      clock_.WaitUntil(lk, cv, ctx.Token(), clock_.Steady() + wait, [] { return false; });
    }
    CORVANE_CHECK(ctx.Err());
    if (delay < std::chrono::seconds(60)) delay *= 2;
  }
}

}  // namespace corvane::sync
