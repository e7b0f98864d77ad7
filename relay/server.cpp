// The network side of the relay: one coroutine per connection on a strand of
// a shared io_context. All of Beast lives in this file.
#include "relay/server.h"

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <set>
#include <thread>
#include <unordered_map>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "base/json.h"
#include "relay/crypto.h"
#include "relay/service.h"
#include "relay/storage.h"

namespace corvane::relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using asio::awaitable;
using asio::use_awaitable;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// Completion token that returns errors as a tuple instead of throwing, so each co_await below
// checks its error code itself.
constexpr auto kTuple = asio::as_tuple(use_awaitable);

namespace {

// One WebSocket as the hub sees it. Every field is touched only on ex.
struct WsConn {
  std::string account;
  std::string remote;
  asio::any_io_executor ex;
  // Parked at time_point::max, so a wait on it ends only when Notify or close cancels it.
  asio::steady_timer wake;
  bool alive = true;
  // Set by Notify, cleared by the writer just before it sends one "changed" message.
  bool pending = false;  // a "changed" notice is due
  // Close code requested by Hub::close; the writer sends it and ends.
  std::optional<websocket::close_code> closing;

  WsConn(std::string acc, std::string rem, asio::any_io_executor e)
      : account(std::move(acc)), remote(std::move(rem)), ex(e), wake(e, asio::steady_timer::time_point::max()) {}
};
using WsPtr = std::shared_ptr<WsConn>;

// Who is connected, for notices and caps. Thread-safe.
class Hub {
 public:
  Hub(int per_account, int per_address) : per_account_(per_account), per_address_(per_address) {}

  // false when a cap is reached.
  bool Add(const WsPtr& c) {
    std::lock_guard lk(mu_);
    // operator[] creates entries for both maps. On refusal the empty ones are removed again, so
    // rejected attempts leave nothing behind.
    auto& acc = by_account_[c->account];
    if (static_cast<int>(acc.size()) >= per_account_ || by_address_[c->remote] >= per_address_) {
      if (acc.empty()) by_account_.erase(c->account);
      if (by_address_[c->remote] == 0) by_address_.erase(c->remote);
      return false;
    }
    acc.insert(c);
    by_address_[c->remote]++;
    count_++;
    return true;
  }
  void Remove(const WsPtr& c) {
    std::lock_guard lk(mu_);
    auto it = by_account_.find(c->account);
    // Does nothing for a connection that was never added, so a second call is harmless.
    if (it == by_account_.end() || it->second.erase(c) == 0) return;
    if (it->second.empty()) by_account_.erase(it);
    if (--by_address_[c->remote] == 0) by_address_.erase(c->remote);
    count_--;
  }
  void Notify(const std::string& account) {
    // Takes a copy of the set under the lock, then posts without the lock. The flags are thus
    // changed only on each connection's own executor.
    for (auto& c : conns(account))
      asio::post(c->ex, [c] {
        // The connection may have ended after the copy was taken.
        if (!c->alive) return;
        c->pending = true;
        // Cancelling wakes a writer blocked on wake. A writer not blocked sees pending on its next
        // check.
        c->wake.cancel();
      });
  }
  void Close(const std::string& account, websocket::close_code code) {
    for (auto& c : conns(account)) close(c, code);
  }
  void CloseAll(websocket::close_code code) {
    std::vector<WsPtr> all;
    {
      std::lock_guard lk(mu_);
      for (auto& [_, s] : by_account_) all.insert(all.end(), s.begin(), s.end());
    }
    for (auto& c : all) close(c, code);
  }
  int Count() const {
    std::lock_guard lk(mu_);
    return count_;
  }

 private:
  // Same posting scheme as Notify, so closing is written only on the connection's executor.
  static void close(const WsPtr& c, websocket::close_code code) {
    asio::post(c->ex, [c, code] {
      if (!c->alive) return;
      c->closing = code;
      c->wake.cancel();
    });
  }
  std::vector<WsPtr> conns(const std::string& account) {
    std::lock_guard lk(mu_);
    auto it = by_account_.find(account);
    if (it == by_account_.end()) return {};
    return {it->second.begin(), it->second.end()};
  }

  mutable std::mutex mu_;
  int per_account_, per_address_;
  int count_ = 0;
  std::unordered_map<std::string, std::set<WsPtr>> by_account_;
  // Number of live connections per client address; an entry is removed when it reaches zero.
  std::unordered_map<std::string, int> by_address_;
};

// An HTTP connection as shutdown sees it. Touched only on ex.
struct HttpConn {
  asio::any_io_executor ex;
  // Points into the stream owned by the connection coroutine; null when no stream is live.
  beast::tcp_stream* tcp = nullptr;
  // True while the connection waits for the start of a request; shutdown cancels only such
  // connections.
  bool idle = true;
};

std::string hostForURL(const asio::ip::address& a) {
  // A wildcard address maps to loopback of the same family, and IPv6 gets brackets: "::" gives
  // "[::1]", "fe80::1" gives "[fe80::1]".
  if (a.is_unspecified()) return a.is_v6() ? "[::1]" : "127.0.0.1";
  if (a.is_v6()) return "[" + a.to_string() + "]";
  return a.to_string();
}

base::Result<tcp::endpoint> parseListen(const std::string& listen) {
  std::string host, port;
  if (listen.starts_with("[")) {
    auto close = listen.find(']');
    if (close == std::string::npos || close + 1 >= listen.size() || listen[close + 1] != ':')
      return base::Failf("--listen: expected host:port, got {}", listen);
    host = listen.substr(1, close - 1);
    port = listen.substr(close + 2);
  } else {
    auto colon = listen.rfind(':');
    if (colon == std::string::npos) return base::Failf("--listen: expected host:port, got {}", listen);
    host = listen.substr(0, colon);
    port = listen.substr(colon + 1);
  }
  // ":8787" listens on all IPv4 interfaces.
  if (host.empty()) host = "0.0.0.0";
  try {
    asio::io_context io;
    tcp::resolver r(io);
    // numeric_service: the port must be a number, not a service name. Only the first result is
    // used.
    auto res = r.resolve(host, port, tcp::resolver::numeric_service);
    if (res.empty()) return base::Failf("--listen: cannot resolve {}", host);
    return res.begin()->endpoint();
  } catch (const std::exception& e) {
    return base::Failf("--listen {}: {}", listen, e.what());
  }
}

template <class Stream>
beast::tcp_stream& lowest(Stream& s) {
  return beast::get_lowest_layer(s);
}

}  // namespace

struct Server::Impl {
  Config cfg;
  base::Clock& clock;
  base::LoggerPtr log;
  std::unique_ptr<Storage> storage;
  std::unique_ptr<ServerSecret> secret;
  std::unique_ptr<Service> service;
  Hub hub;
  std::string url;

  asio::io_context ioc;
  // Built from ioc, so ioc must stay declared before it, as for gc_timer.
  tcp::acceptor acceptor{ioc};
  std::optional<ssl::context> tls;
  asio::steady_timer gc_timer{ioc};
  std::optional<asio::signal_set> signals;
  std::vector<std::thread> threads;

  // Read from every I/O thread; set once, by beginShutdown.
  std::atomic<bool> stopping{false};
  std::mutex conns_mu;
  // Live HTTP connections, registered by connection() so shutdown can reach them.
  std::set<std::shared_ptr<HttpConn>> conns;

  std::mutex done_mu;
  std::condition_variable done_cv;
  // Set by Wait after all I/O threads have joined; it lets the watchdog return before its 10 s run
  // out.
  bool done = false;
  std::once_flag shutdown_once;
  std::thread watchdog;

  Impl(const Config& c, base::Clock& clk, base::LoggerPtr l)
      : cfg(c), clock(clk), log(std::move(l)), hub(c.WSPerAccount, c.WSPerAddress) {}

  // ---- accepting --------------------------------------------------------

  awaitable<void> acceptLoop() {
    while (!stopping) {
      // Each socket gets its own strand, so its coroutine runs serially although several threads
      // run ioc.
      auto [ec, sock] = co_await acceptor.async_accept(asio::make_strand(ioc), kTuple);
      if (ec) {
        // Closing the acceptor during shutdown ends the pending accept with operation_aborted.
        if (stopping || ec == asio::error::operation_aborted) co_return;
        // Out of file descriptors and the like: back off instead of spinning.
        log->Warn("accept failed", {{"err", ec.message()}});
        asio::steady_timer t(ioc, 100ms);
        co_await t.async_wait(kTuple);
        continue;
      }
      auto ex = sock.get_executor();
      asio::co_spawn(ex, connection(std::move(sock)), asio::detached);
    }
  }

  // Registers the connection before serving and removes it afterwards. A peer already gone is
  // logged as "unknown", and a failed no_delay is ignored.
  awaitable<void> connection(tcp::socket sock) {
    beast::error_code ec;
    auto ep = sock.remote_endpoint(ec);
    std::string remote = ec ? "unknown" : ep.address().to_string();
    sock.set_option(tcp::no_delay(true), ec);
    auto conn = std::make_shared<HttpConn>();
    conn->ex = sock.get_executor();
    {
      std::lock_guard lk(conns_mu);
      conns.insert(conn);
    }
    try {
      beast::tcp_stream stream(std::move(sock));
      if (tls) {
        beast::ssl_stream<beast::tcp_stream> s(std::move(stream), *tls);
        // The tcp_stream was moved into the TLS stream, so the pointer must target its lowest
        // layer, not the moved-from stream.
        conn->tcp = &lowest(s);
        // The TLS handshake shares the header time limit. A failed handshake ends the connection
        // without a word.
        lowest(s).expires_after(cfg.HeaderTimeout);
        auto [hec] = co_await s.async_handshake(ssl::stream_base::server, kTuple);
        if (!hec) co_await serve(s, remote, conn);
      } else {
        conn->tcp = &stream;
        co_await serve(stream, remote, conn);
      }
    } catch (const std::exception& e) {
      log->Warn("connection failed", {{"err", e.what()}, {"addr", remote}});
    }
    // No co_await lies between the stream leaving scope and this reset. A cancel posted to
    // conn->ex therefore never sees a dangling pointer.
    conn->tcp = nullptr;
    std::lock_guard lk(conns_mu);
    conns.erase(conn);
  }

  // ---- HTTP ---------------------------------------------------------------

  template <class Stream>
  awaitable<bool> writeResponse(Stream& s, const HttpResponse& r, unsigned version, bool keep_alive) {
    // The answer is postponed by r.Delay before any byte is written.
    if (r.Delay.count() > 0) {
      asio::steady_timer t(co_await asio::this_coro::executor, r.Delay);
      co_await t.async_wait(kTuple);
    }
    http::response<http::string_body> res{static_cast<http::status>(r.Status), version};
    res.set(http::field::server, "corvane-relay");
    res.set(http::field::content_type, r.ContentType);
    res.set(http::field::cache_control, "no-store");
    if (r.RetryAfter > 0) res.set(http::field::retry_after, std::to_string(r.RetryAfter));
    res.body() = r.Body;
    // Once shutdown has begun, every answer carries Connection: close.
    res.keep_alive(keep_alive && !stopping);
    res.prepare_payload();
    // The write is allowed 30 s plus one second per MinBodyRate bytes. A 1 MiB body at 65536 B/s
    // gets 30 + 16 = 46 s.
    lowest(s).expires_after(30s + std::chrono::seconds(r.Body.size() / size_t(cfg.MinBodyRate)));
    auto [ec, n] = co_await http::async_write(s, res, kTuple);
    // true means the caller may read the next request.
    co_return !ec && res.keep_alive();
  }

  std::chrono::milliseconds bodyDeadline(uint64_t size) const {
    // Integer seconds, rounded down: 10 s + 26214400 / 65536 = 10 + 400 = 410 s for a maximal
    // default item.
    return cfg.HeaderTimeout + std::chrono::seconds(size / uint64_t(cfg.MinBodyRate));
  }

  template <class Stream>
  awaitable<void> serve(Stream& s, const std::string& remote, std::shared_ptr<HttpConn> conn) {
    beast::flat_buffer buf;
    bool first = true;
    for (;;) {
      // Wait for the next request: idle time-out, then the header time limit.
      conn->idle = true;
      if (stopping) co_return;
      // Bytes of a pipelined request already buffered skip the wait.
      if (buf.size() == 0) {
        // The first request must start within the header limit; later ones may wait out the idle
        // limit.
        lowest(s).expires_after(first ? cfg.HeaderTimeout : cfg.IdleTimeout);
        auto [ec, n] = co_await s.async_read_some(buf.prepare(4096), kTuple);
        if (ec) co_return;
        buf.commit(n);
      }
      conn->idle = false;
      first = false;
      lowest(s).expires_after(cfg.HeaderTimeout);
      // Reads only the header. The body is read by a parser of the right body type built from this
      // one.
      http::request_parser<http::empty_body> hp;
      hp.header_limit(16 * 1024);
      // No limit here; each follow-up parser sets its own.
      hp.body_limit(boost::none);
      auto [hec, hn] = co_await http::async_read_header(s, buf, hp, kTuple);
      if (hec) {
        // Answers 431 for oversized headers, stays silent on time-outs and closed sockets, and
        // answers 400 otherwise. HTTP/1.1 is assumed, as the request version is unknown.
        if (hec == http::error::header_limit)
          co_await writeResponse(s, ErrorResponse(431, "too_large", "request headers too large"), 11, false);
        else if (hec != beast::error::timeout && hec != http::error::end_of_stream &&
                 hec != asio::error::eof && hec != asio::error::operation_aborted)
          co_await writeResponse(s, ErrorResponse(400, "bad_request", "malformed request"), 11, false);
        co_return;
      }
      auto& h = hp.get();
      auto start = std::chrono::steady_clock::now();
      HttpRequest req;
      req.Method = std::string(h.method_string());
      std::string_view target = h.target();
      auto q = target.find('?');
      req.Path = std::string(target.substr(0, q));
      if (q != std::string_view::npos) req.Query = std::string(target.substr(q + 1));
      req.Authorization = std::string(h[http::field::authorization]);
      req.Remote = remote;
      unsigned version = h.version();
      bool keep = h.keep_alive();
      int status = 0;
      bool again = false;

      // The stream moves into the WebSocket, so serve ends with it.
      if (req.Path == "/v1/ws" && websocket::is_upgrade(h)) {
        co_await webSocket(s, hp.release(), req);
        co_return;
      }
      // Blob data is streamed to or from files; other methods on these paths take the JSON branch.
      if (Service::IsBlobDataPath(req.Path) && (req.Method == "PUT" || req.Method == "GET")) {
        if (req.Method == "PUT")
          std::tie(status, again) = co_await blobUpload(s, buf, hp, req, version, keep);
        else
          std::tie(status, again) = co_await blobDownload(s, req, version, keep);
      } else {
        // JSON endpoints: the body in memory, capped per route.
        uint64_t limit = static_cast<uint64_t>(service->BodyLimit(req.Method, req.Path));
        auto cl = hp.content_length();
        // A declared length over the limit is refused before reading. The connection is closed
        // because the body stays unread.
        if (cl && *cl > limit) {
          status = 413;
          co_await writeResponse(s, ErrorResponse(413, "too_large", "request body too large"), version, false);
        } else {
          // "100 Continue" is only sent once the declared length has passed the check.
          if (h[http::field::expect] == "100-continue") {
            http::response<http::empty_body> cont{http::status::continue_, version};
            co_await http::async_write(s, cont, kTuple);
          }
          http::request_parser<http::string_body> sp(std::move(hp));
          sp.body_limit(limit);
          // The deadline follows the declared length, or the route limit when none was given.
          lowest(s).expires_after(bodyDeadline(cl.value_or(limit)));
          auto [bec, bn] = co_await http::async_read(s, buf, sp, kTuple);
          // Also catches chunked or undeclared bodies that grow past the limit.
          if (bec == http::error::body_limit) {
            status = 413;
            co_await writeResponse(s, ErrorResponse(413, "too_large", "request body too large"), version, false);
          } else if (bec) {
            // Time-outs and resets drop the connection without an answer.
            co_return;
          } else {
            req.Body = std::move(sp.get().body());
            HttpResponse r = service->Handle(req);
            status = r.Status;
            again = co_await writeResponse(s, r, version, keep);
          }
        }
      }
      log->Debug("request", {{"method", req.Method},
                             {"path", req.Path},
                             {"status", status},
                             {"ms", static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                              std::chrono::steady_clock::now() - start)
                                                              .count())},
                             {"addr", remote}});
      if (!again) {
        beast::error_code ec;
        // Half-closing the send side lets the peer read the whole answer before seeing end of
        // stream.
        lowest(s).socket().shutdown(tcp::socket::shutdown_send, ec);
        co_return;
      }
    }
  }

  template <class Stream>
  awaitable<std::pair<int, bool>> blobUpload(Stream& s, beast::flat_buffer& buf,
                                             http::request_parser<http::empty_body>& hp, HttpRequest& req,
                                             unsigned version, bool keep) {
    std::optional<uint64_t> length;
    if (auto cl = hp.content_length()) length = *cl;
    // Any refusal from BeginUpload is answered with the connection closed, since the body is never
    // read.
    auto ticket = service->BeginUpload(req, length);
    if (!ticket) {
      // The body is not read: close after answering.
      co_await writeResponse(s, ticket.error(), version, false);
      co_return std::pair{ticket.error().Status, false};
    }
    if (hp.get()[http::field::expect] == "100-continue") {
      http::response<http::empty_body> cont{http::status::continue_, version};
      co_await http::async_write(s, cont, kTuple);
    }
    http::request_parser<http::file_body> fp(std::move(hp));
    // The reserved size caps the body; extra bytes end the read with body_limit.
    fp.body_limit(static_cast<uint64_t>(ticket->Size));
    beast::error_code ec;
    // write_new fails if the file already exists.
    fp.get().body().open(ticket->Path.c_str(), beast::file_mode::write_new, ec);
    if (ec) {
      log->Error("blob upload failed", {{"err", ec.message()}});
      HttpResponse r = ErrorResponse(500, "internal", "internal server error");
      co_await writeResponse(s, r, version, false);
      co_return std::pair{500, false};
    }
    lowest(s).expires_after(bodyDeadline(static_cast<uint64_t>(ticket->Size)));
    auto [rec, n] = co_await http::async_read(s, buf, fp, kTuple);
    // Closed before stat so the size seen below includes every byte written.
    fp.get().body().close();
    if (rec) {
      // Cut off or too long: nothing of it stays.
      service->AbortUpload(*ticket);
      if (rec == http::error::body_limit) {
        co_await writeResponse(s, ErrorResponse(400, "bad_size", "body longer than the reserved size"), version, false);
        co_return std::pair{400, false};
      }
      // Status 0: no answer was sent, and the connection just drops.
      co_return std::pair{0, false};
    }
    struct stat st {};
    // The size is taken from disk, -1 if stat fails; FinishUpload receives it as the written
    // count.
    int64_t written = ::stat(ticket->Path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
    HttpResponse r = service->FinishUpload(*ticket, written);
    bool again = co_await writeResponse(s, r, version, keep);
    co_return std::pair{r.Status, again};
  }

  template <class Stream>
  awaitable<std::pair<int, bool>> blobDownload(Stream& s, HttpRequest& req, unsigned version, bool keep) {
    auto ticket = service->BeginDownload(req);
    if (!ticket) {
      // No body is pending on a GET, so refusals keep the connection.
      bool again = co_await writeResponse(s, ticket.error(), version, keep);
      co_return std::pair{ticket.error().Status, again};
    }
    http::response<http::file_body> res{http::status::ok, version};
    beast::error_code ec;
    res.body().open(ticket->Path.c_str(), beast::file_mode::scan, ec);
    if (ec) {
      // Removed between the lookup and the open (account deletion, collection).
      bool again = co_await writeResponse(s, ErrorResponse(404, "not_found", "blob not found"), version, keep);
      co_return std::pair{404, again};
    }
    res.set(http::field::server, "corvane-relay");
    res.set(http::field::content_type, "application/octet-stream");
    res.set(http::field::cache_control, "no-store");
    res.keep_alive(keep && !stopping);
    // Sets Content-Length from the open file's size.
    res.prepare_payload();
    lowest(s).expires_after(bodyDeadline(static_cast<uint64_t>(ticket->Size)));
    auto [wec, n] = co_await http::async_write(s, res, kTuple);
    co_return std::pair{200, !wec && res.keep_alive()};
  }

  // ---- WebSocket ----------------------------------------------------------

  template <class Stream>
  awaitable<void> webSocket(Stream& s, http::request<http::empty_body> upgrade, HttpRequest& req) {
    // Authorization and the hub caps are checked while the stream is still plain HTTP, so refusals
    // are ordinary responses.
    auto account = service->AuthorizeSocket(req);
    if (!account) {
      co_await writeResponse(s, account.error(), upgrade.version(), false);
      co_return;
    }
    auto ex = co_await asio::this_coro::executor;
    auto c = std::make_shared<WsConn>(*account, req.Remote, ex);
    if (!hub.Add(c)) {
      co_await writeResponse(s, ErrorResponse(429, "rate_limited", "too many connections"), upgrade.version(), false);
      co_return;
    }
    // Runs on every exit after a successful Add. It marks the connection dead so posted notices
    // skip it, then leaves the hub.
    struct Leave {
      Hub& hub;
      WsPtr c;
      ~Leave() {
        c->alive = false;
        hub.Remove(c);
      }
    } leave{hub, c};

    // The connection ends with the socket, so the stream moves into it.
    websocket::stream<Stream> ws(std::move(s));
    // The tcp_stream timer is switched off; the WebSocket's own time-outs below take over.
    lowest(ws).expires_never();
    websocket::stream_base::timeout opt{};
    opt.handshake_timeout = cfg.HeaderTimeout;
    // With the default 30 s ping this gives 60 s.
    opt.idle_timeout = cfg.WSPing * 2;  // a ping goes out after half of it in silence
    opt.keep_alive_pings = true;
    ws.set_option(opt);
    ws.read_message_max(4096);  // clients have nothing to say; larger frames close the socket
    ws.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& r) { r.set(http::field::server, "corvane-relay"); }));
    auto [aec] = co_await ws.async_accept(upgrade, kTuple);
    if (aec) co_return;
    ws.text(true);
    static const std::string hello = base::DumpJson(base::Json{{"type", "hello"}});
    static const std::string changed = base::DumpJson(base::Json{{"type", "changed"}});
    auto [hec, hn] = co_await ws.async_write(asio::buffer(hello), kTuple);
    if (hec) co_return;
    // A connection added after CloseAll took its copy is not reached by it; this closes it anyway.
    if (stopping) c->closing = websocket::close_code::going_away;

    // Discards everything received. It ends on any error, including the peer's close, and that
    // ends the race below.
    auto reader = [&]() -> awaitable<void> {
      beast::flat_buffer in;
      for (;;) {
        in.clear();
        auto [ec, n] = co_await ws.async_read(in, kTuple);
        if (ec) co_return;
      }
    };
    auto writer = [&]() -> awaitable<void> {
      for (;;) {
        // Sleeps until Notify or close cancels wake; the cancellation itself is the wake-up, so
        // its result is ignored.
        if (!c->pending && !c->closing) {
          c->wake.expires_at(asio::steady_timer::time_point::max());
          co_await c->wake.async_wait(kTuple);
        }
        if (c->closing) {
          co_await ws.async_close(*c->closing, kTuple);
          // Wait for the peer's close frame through the reader.
          asio::steady_timer t(ex, 5s);
          co_await t.async_wait(kTuple);
          co_return;
        }
        if (c->pending) {
          // Cleared before the write, so a notice arriving during it causes one more message.
          c->pending = false;
          auto [ec, n] = co_await ws.async_write(asio::buffer(changed), kTuple);
          if (ec) co_return;
        }
      }
    };
    // Whichever side finishes first cancels the other.
    co_await (reader() || writer());
  }

  // ---- lifecycle ----------------------------------------------------------

  awaitable<void> gcLoop() {
    for (;;) {
      // The first collection runs at start, then one runs every GCInterval. The call runs directly
      // on an I/O thread.
      service->CollectGarbage();
      gc_timer.expires_after(cfg.GCInterval);
      auto [ec] = co_await gc_timer.async_wait(kTuple);
      if (ec || stopping) co_return;
    }
  }

  void beginShutdown() {
    // call_once makes later calls (signal, Shutdown, destructor) no-ops.
    std::call_once(shutdown_once, [this] {
      log->Info("shutting down");
      stopping = true;
      // Acceptor, timer and signals are closed through ioc rather than from the calling thread.
      asio::post(ioc, [this] {
        beast::error_code ec;
        acceptor.close(ec);
        gc_timer.cancel();
        if (signals) signals->cancel(ec);
      });
      hub.CloseAll(websocket::close_code::going_away);
      std::vector<std::shared_ptr<HttpConn>> all;
      {
        std::lock_guard lk(conns_mu);
        all.assign(conns.begin(), conns.end());
      }
      // Busy connections finish their current request and then close because of stopping; only
      // idle ones are cut short.
      for (auto& c : all)
        asio::post(c->ex, [c] {
          if (c->idle && c->tcp) c->tcp->cancel();
        });
      watchdog = std::thread([this] {
        std::unique_lock lk(done_mu);
        // If the I/O threads have not finished within 10 s, ioc.stop makes every run() return.
        if (!done_cv.wait_for(lk, 10s, [this] { return done; })) ioc.stop();
      });
    });
  }
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() {
  // Shutdown must come first: Wait only returns once the I/O threads run out of work.
  Shutdown();
  Wait();
}

base::Result<std::unique_ptr<Server>> Server::Start(const Config& cfg, base::Clock& clock, base::LoggerPtr log,
                                                    bool handle_signals) {
  CORVANE_CHECK(SodiumInit());
  auto impl = std::make_unique<Impl>(cfg, clock, log);
  CORVANE_TRY(impl->storage, OpenSqliteStorage(cfg.DataDir, clock));
  // The key file lives in the data directory, next to the storage opened just before.
  CORVANE_TRY(auto secret, ServerSecret::LoadOrCreate(cfg.DataDir + "/server.key"));
  impl->secret = std::make_unique<ServerSecret>(std::move(secret));
  impl->service = std::make_unique<Service>(cfg, *impl->storage, *impl->secret, clock, log);
  Impl* p = impl.get();
  // The callbacks hold a raw Impl pointer; the Impl lives as long as the Server that owns it.
  impl->service->OnChanged = [p](const std::string& a) { p->hub.Notify(a); };
  impl->service->OnAccountDeleted = [p](const std::string& a) { p->hub.Close(a, websocket::close_code::policy_error); };

  if (!cfg.TLSCert.empty()) {
    try {
      impl->tls.emplace(ssl::context::tls_server);
      // SSLv2, SSLv3, TLS 1.0 and TLS 1.1 are refused.
      impl->tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                             ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
      impl->tls->use_certificate_chain_file(cfg.TLSCert);
      impl->tls->use_private_key_file(cfg.TLSKey, ssl::context::pem);
    } catch (const std::exception& e) {
      return base::Failf("tls: {}", e.what());
    }
  }

  CORVANE_TRY(auto ep, parseListen(cfg.Listen));
  try {
    impl->acceptor.open(ep.protocol());
    impl->acceptor.set_option(asio::socket_base::reuse_address(true));
    impl->acceptor.bind(ep);
    impl->acceptor.listen(asio::socket_base::max_listen_connections);
  } catch (const std::exception& e) {
    return base::Failf("listen on {}: {}", cfg.Listen, e.what());
  }
  // The bound endpoint shows the real port when --listen asked for port 0.
  auto bound = impl->acceptor.local_endpoint();
  impl->url = fmt::format("{}://{}:{}", impl->tls ? "https" : "http", hostForURL(bound.address()), bound.port());
  std::string pub = cfg.PublicURL.empty() ? impl->url : cfg.PublicURL;
  if (cfg.PublicURL.empty() && bound.address().is_unspecified())
    log->Warn("listening on all interfaces; set --public-url so that blob addresses reach this server");
  impl->service->SetPublicURL(pub);

  if (handle_signals) {
    impl->signals.emplace(impl->ioc, SIGTERM, SIGINT);
    // One wait only. A signal starts shutdown, and the cancel during shutdown arrives with an
    // error and is ignored.
    impl->signals->async_wait([p](const beast::error_code& ec, int) {
      if (!ec) p->beginShutdown();
    });
  }
  // These coroutines start only once the threads below call run().
  asio::co_spawn(impl->ioc, impl->acceptLoop(), asio::detached);
  asio::co_spawn(impl->ioc, impl->gcLoop(), asio::detached);

  int n = cfg.Threads > 0 ? cfg.Threads : std::max(2, static_cast<int>(std::thread::hardware_concurrency()));
  for (int i = 0; i < n; i++)
    impl->threads.emplace_back([p] {
      // An exception escaping a handler is logged and run() resumes. run() returns normally only
      // when no work is left, after shutdown.
      for (;;) {
        try {
          p->ioc.run();
          return;
        } catch (const std::exception& e) {
          p->log->Error("unexpected failure", {{"err", e.what()}});
        }
      }
    });
  log->Info(fmt::format("listening on {}", impl->url),
            {{"url", impl->url}, {"data", cfg.DataDir}, {"blobs", cfg.Blobs},
             {"maxItemBytes", static_cast<long long>(cfg.MaxItemBytes)}});
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

std::string Server::URL() const { return impl_->url; }

void Server::Shutdown() { impl_->beginShutdown(); }

void Server::Wait() {
  // The joinable checks make a second Wait, as from the destructor after main's call, a no-op.
  for (auto& t : impl_->threads)
    if (t.joinable()) t.join();
  {
    std::lock_guard lk(impl_->done_mu);
    impl_->done = true;
  }
  // Wakes the watchdog early so the join below does not wait its full 10 s.
  impl_->done_cv.notify_all();
  if (impl_->watchdog.joinable()) impl_->watchdog.join();
}

void Server::CollectGarbage() { impl_->service->CollectGarbage(); }

int Server::SocketCount() const { return impl_->hub.Count(); }

}  // namespace corvane::relay
