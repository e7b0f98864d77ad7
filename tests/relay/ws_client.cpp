/*
 * A blocking test WebSocket client built on Boost.Beast. Each call starts one async operation on a
 * private io_context and drives it through Impl::runFor until the completion handler sets a local
 * flag or the time runs out. Connect opens TCP to the host and port in a base URL, then does the
 * handshake on /v1/ws with an optional bearer token and reports the HTTP status. Read and Write
 * each run one operation. A failed or timed-out read marks the client closed, so later reads
 * return nothing at once.
 */
#include "ws_client.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace corvane::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

struct WsClient::Impl {
  asio::io_context ioc;
  websocket::stream<beast::tcp_stream> ws{ioc};

  // Runs the io_context until done or the time runs out (then the socket is cancelled).
  bool runFor(std::chrono::milliseconds timeout, const bool& done) {
    // restart is needed because run_for leaves the io_context stopped once it runs out of work.
    ioc.restart();
    auto until = std::chrono::steady_clock::now() + timeout;
    while (!done && std::chrono::steady_clock::now() < until) ioc.run_for(std::chrono::milliseconds(10));
    if (!done) {
      beast::get_lowest_layer(ws).cancel();
      ioc.restart();
      while (!done) ioc.run_for(std::chrono::milliseconds(10));
      return false;
    }
    return true;
  }
};

WsClient::WsClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WsClient::~WsClient() {
  beast::error_code ec;
  beast::get_lowest_layer(impl_->ws).socket().close(ec);
}

std::unique_ptr<WsClient> WsClient::Connect(const std::string& base_url, const std::string& token, int* status) {
  auto impl = std::make_unique<Impl>();
  // The host and port come after "://", split at the last colon. make_address accepts only a
  // numeric address, not a name.
  std::string hostport = base_url.substr(base_url.find("://") + 3);
  auto colon = hostport.rfind(':');
  std::string host = hostport.substr(0, colon), port = hostport.substr(colon + 1);
  beast::error_code ec;
  tcp::endpoint ep(asio::ip::make_address(host), static_cast<unsigned short>(std::stoi(port)));
  beast::get_lowest_layer(impl->ws).connect(ep, ec);
  if (ec) return nullptr;
  // The Authorization header is added only for a non-empty token, so the empty-token case arrives
  // with no credentials at all.
  impl->ws.set_option(websocket::stream_base::decorator([token](websocket::request_type& r) {
    if (!token.empty()) r.set(beast::http::field::authorization, "Bearer " + token);
  }));
  websocket::response_type res;
  bool done = false;
  impl->ws.async_handshake(res, hostport, "/v1/ws", [&](beast::error_code e) {
    ec = e;
    done = true;
  });
  impl->runFor(std::chrono::seconds(5), done);
  // The status is reported before checking ec, so a refused handshake still yields the server's
  // 401 or 429.
  if (status) *status = static_cast<int>(res.result_int());
  if (ec) return nullptr;
  return std::unique_ptr<WsClient>(new WsClient(std::move(impl)));
}

std::optional<std::string> WsClient::Read(std::chrono::milliseconds timeout) {
  // Once closed, Read returns nothing without touching the stream.
  if (closed_) return std::nullopt;
  beast::flat_buffer buf;
  beast::error_code ec;
  bool done = false;
  impl_->ws.async_read(buf, [&](beast::error_code e, size_t) {
    ec = e;
    done = true;
  });
  bool in_time = impl_->runFor(timeout, done);
  if (!in_time) {
    // A cancelled read leaves a websocket stream unusable: treat as closed.
    closed_ = true;
    return std::nullopt;
  }
  if (ec) {
    closed_ = true;
    return std::nullopt;
  }
  return beast::buffers_to_string(buf.data());
}

bool WsClient::Write(const std::string& text) {
  beast::error_code ec;
  bool done = false;
  // Frames are sent as text, not binary.
  impl_->ws.text(true);
  impl_->ws.async_write(asio::buffer(text), [&](beast::error_code e, size_t) {
    ec = e;
    done = true;
  });
  return impl_->runFor(std::chrono::seconds(5), done) && !ec;
}

// The code comes from the close frame the stream last received.
int WsClient::CloseCode() const { return static_cast<int>(impl_->ws.reason().code); }

}  // namespace corvane::testing
