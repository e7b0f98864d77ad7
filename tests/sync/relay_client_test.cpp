// The relay client against the real relay server on 127.0.0.1, and against a
// scripted server for the answers the real one never gives.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "base/build_info.h"
#include "base/context.h"
#include "relay_fixture.h"
#include "stub_server.h"
#include "sync/relay_client.h"

namespace corvane::testing {
namespace {

using base::Bytes;
using base::Context;
using namespace std::chrono_literals;

// This minimal Argon2id cost (memory 64, one iteration, one lane) is only stored and echoed back
// by the server, so the tests can check it comes back unchanged.
const wire::KDF kCheapKDF{"argon2id", 64, 1, 1};
// The patterns have distinct sizes and fill bytes, so an equality check cannot pass with the wrong
// field.
const Bytes kAuth(32, 5), kSalt(16, 6), kKeyCheck(63, 7);

// The trailing slash is given on purpose. A successful Register stores the session token in the
// client, as AccountOperations checks, so the returned client is already signed in.
std::unique_ptr<sync::RelayClient> registered(const std::string& url, const std::string& email) {
  auto c = sync::NewRelayClient(url + "/", "");
  auto s = c->Register(Context::Background(), email, kAuth, kSalt, kCheapKDF, kKeyCheck, "laptop");
  EXPECT_TRUE(s) << s.error().Text();
  return c;
}

// Yields null when the error did not come from a server answer, which lets the tests tell HTTP
// status errors apart from transport or decoding failures.
const sync::APIError* apiError(const base::Error& e) { return e.As<sync::APIError>(); }

// The ID is n as 64 lowercase hex digits, so n=1 gives 63 zeros then "1". The 24-byte nonce is
// accepted by the relay, while PushPullCursorAndLimits shows a 3-byte one refused.
wire::Record rec(int n, int64_t at) {
  wire::Record r;
  r.ID = fmt::format("{:064x}", n);
  r.UpdatedAt = at;
  r.DeviceID = "dev";
  r.Nonce = Bytes(24, 1);
  r.Ciphertext = Bytes(30, 2);
  return r;
}

TEST(RelayClient, AccountOperations) {
  TestRelay relay;
  // Extra trailing slashes are stripped, so BaseURL ends up equal to the plain relay URL.
  auto c = sync::NewRelayClient(relay.URL() + "//", "");
  EXPECT_EQ(c->BaseURL, relay.URL());
  EXPECT_EQ(c->Name(), "account");
  // The mixed-case email here, followed by the lowercase duplicate below getting 409 "exists",
  // shows the relay compares emails without regard to case.
  auto s = c->Register(Context::Background(), "Me@Example.com", kAuth, kSalt, kCheapKDF, kKeyCheck, "laptop");
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(c->Token, s->Token);
  EXPECT_EQ(s->Salt, kSalt);
  EXPECT_EQ(s->KDF, kCheapKDF);
  EXPECT_EQ(s->KeyCheck, kKeyCheck);
  EXPECT_FALSE(s->AccountID.empty());
  EXPECT_GT(s->ExpiresAt, 0);

  auto again = sync::NewRelayClient(relay.URL(), "");
  auto d = again->Register(Context::Background(), "me@example.com", kAuth, kSalt, kCheapKDF, kKeyCheck, "x");
  ASSERT_FALSE(d);
  ASSERT_TRUE(apiError(d.error()));
  EXPECT_EQ(apiError(d.error())->Status, 409);
  EXPECT_EQ(apiError(d.error())->Code, "exists");
  // An API error's text is a readable sentence rather than the status, and a failed Register
  // leaves the client without a token.
  EXPECT_EQ(d.error().Text(), "an account with this email already exists");
  EXPECT_TRUE(again->Token.empty());

  auto other = sync::NewRelayClient(relay.URL(), "");
  // Prelogin needs no token and returns the salt and KDF stored at registration, which a device
  // needs before it can derive the auth bytes for Login.
  auto pre = other->Prelogin(Context::Background(), "me@example.com");
  ASSERT_TRUE(pre) << pre.error().Text();
  EXPECT_EQ(pre->Salt, kSalt);
  EXPECT_EQ(pre->KDF, kCheapKDF);
  // Auth bytes that differ from the registered ones are refused with 401.
  auto wrong = other->Login(Context::Background(), "me@example.com", Bytes(32, 9), "phone");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(apiError(wrong.error())->Status, 401);
  auto in = other->Login(Context::Background(), "me@example.com", kAuth, "phone");
  ASSERT_TRUE(in) << in.error().Text();
  EXPECT_EQ(in->AccountID, s->AccountID);
  EXPECT_EQ(in->KeyCheck, kKeyCheck);

  // After Logout, the same client's token no longer works; the next Pull gets 401.
  EXPECT_TRUE(other->Logout(Context::Background()));
  auto after = other->Pull(Context::Background(), "");
  ASSERT_FALSE(after);
  EXPECT_EQ(apiError(after.error())->Status, 401);

  // The first client is still signed in. After DeleteAccount, even its own Pull fails.
  ASSERT_TRUE(c->Push(Context::Background(), {rec(1, 1)}));
  EXPECT_TRUE(c->DeleteAccount(Context::Background()));
  EXPECT_FALSE(c->Pull(Context::Background(), ""));
}

TEST(RelayClient, PushPullCursorAndLimits) {
  // The relay's item size limit is set through its config, and Limits must report it together with
  // blobs enabled.
  TestRelay relay([](relay::Config& cfg) { cfg.MaxItemBytes = 5000; });
  auto c = registered(relay.URL(), "p@example.com");
  auto lim = c->Limits(Context::Background());
  ASSERT_TRUE(lim);
  EXPECT_EQ(*lim, (wire::Limits{5000, true}));

  std::vector<wire::Record> batch;
  // With a page size of 200, 250 records come back as 200 with More and cursor "200", then 50 with
  // cursor "250". Seq starts at 1, so the second page opens at 201. A third pull is empty and
  // keeps cursor "250".
  for (int i = 0; i < 250; i++) batch.push_back(rec(i, 10));
  ASSERT_TRUE(c->Push(Context::Background(), batch));
  auto p1 = c->Pull(Context::Background(), "");
  ASSERT_TRUE(p1) << p1.error().Text();
  EXPECT_EQ(p1->Records.size(), 200u);
  EXPECT_TRUE(p1->More);
  EXPECT_EQ(p1->Cursor, "200");
  auto p2 = c->Pull(Context::Background(), p1->Cursor);
  ASSERT_TRUE(p2);
  EXPECT_EQ(p2->Records.size(), 50u);
  EXPECT_FALSE(p2->More);
  EXPECT_EQ(p2->Cursor, "250");
  EXPECT_EQ(p2->Records[0].Seq, 201);
  auto p3 = c->Pull(Context::Background(), p2->Cursor);
  ASSERT_TRUE(p3);
  EXPECT_TRUE(p3->Records.empty());
  EXPECT_EQ(p3->Cursor, "250");

  // A refused record comes back as a 4xx APIError the engine can isolate.
  wire::Record bad = rec(1, 20);
  // A nonce of 3 bytes is refused with 400 and fails the whole push, which is how one bad record
  // shows up.
  bad.Nonce = Bytes(3, 1);
  auto st = c->Push(Context::Background(), {bad});
  ASSERT_FALSE(st);
  EXPECT_EQ(apiError(st.error())->Status, 400);
  wire::Record blob = rec(2, 20);
  // A blob key the relay does not accept gives the machine-readable code bad_blob rather than just
  // a status.
  blob.BlobKey = std::string(32, 'a');
  blob.BlobSize = 10;
  st = c->Push(Context::Background(), {blob});
  ASSERT_FALSE(st);
  EXPECT_EQ(apiError(st.error())->Code, "bad_blob");
}

TEST(RelayClient, ScriptedAnswers) {
  std::atomic<int> mode{0};
  std::string pull_body;
  // The handler reads mode on every request, so assigning it between calls changes only the next
  // answer.
  StubServer stub([&](const std::string&) -> std::optional<std::string> {
    switch (mode.load()) {
      case 0: return StubServer::Answer(502, "Bad Gateway", "<html>bad gateway</html>", "text/html");
      case 1: return StubServer::Answer(204, "No Content", "");
      case 2: return StubServer::Answer(200, "OK", "not json");
      case 3: return StubServer::Answer(200, "OK", pull_body);
      case 4: return StubServer::Answer(418, "Teapot", std::string(200000, 'x'), "text/plain");
      // No answer at all: as the hanging stub later shows, this leaves the request waiting until a
      // timeout or cancellation.
      default: return std::nullopt;
    }
  });
  auto c = sync::NewRelayClient(stub.URL(), "tok");

  auto e = c->Limits(Context::Background());
  ASSERT_FALSE(e);
  ASSERT_TRUE(apiError(e.error()));
  EXPECT_EQ(apiError(e.error())->Status, 502);
  // The HTML body is not quoted; the error keeps the status and reads only "server returned 502".
  EXPECT_EQ(e.error().Text(), "server returned 502");

  mode = 1;
  // A 204 with an empty body decodes as default limits rather than as an error.
  auto lim = c->Limits(Context::Background());
  ASSERT_TRUE(lim) << lim.error().Text();
  EXPECT_EQ(*lim, wire::Limits{});

  mode = 2;
  auto g = c->Limits(Context::Background());
  ASSERT_FALSE(g);
  // A 200 whose body is not JSON fails as a decoding error, with no status attached.
  EXPECT_FALSE(apiError(g.error()));  // a decoding error, not an API error

  mode = 4;
  auto big = c->Limits(Context::Background());
  ASSERT_FALSE(big);
  // An oversized error body still yields an APIError carrying the status.
  EXPECT_EQ(apiError(big.error())->Status, 418);

  // The cursor: since=0 for "" and garbage, the largest seq next, unchanged on an empty page.
  mode = 3;
  // Each item gets "seq" spliced in right after its opening brace. The top-level seq is 40, but
  // the expected cursor is "12", the largest item seq.
  pull_body = R"({"items":[)" + base::DumpJson(wire::ToJson(rec(1, 1))).insert(1, R"("seq":7,)") + "," +
              base::DumpJson(wire::ToJson(rec(2, 1))).insert(1, R"("seq":12,)") + R"(],"seq":40,"more":false})";
  size_t before = stub.Requests().size();
  auto p = c->Pull(Context::Background(), "");
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(p->Cursor, "12");
  // An empty cursor is sent as since=0 with a page limit of 200, and the token goes in a Bearer
  // Authorization header.
  EXPECT_NE(stub.Requests().back().find("GET /v1/items?since=0&limit=200 HTTP/1.1"), std::string::npos);
  EXPECT_NE(stub.Requests().back().find("Authorization: Bearer tok"), std::string::npos);
  pull_body = R"({"items":[],"seq":40,"more":false})";
  auto q = c->Pull(Context::Background(), "33");
  ASSERT_TRUE(q);
  // An empty page returns the cursor that was passed in, here "33", even though the server reports
  // seq 40.
  EXPECT_EQ(q->Cursor, "33");
  EXPECT_NE(stub.Requests().back().find("since=33&"), std::string::npos);
  ASSERT_TRUE(c->Pull(Context::Background(), "x1"));
  // A cursor that is not a number, such as "x1", falls back to since=0 instead of failing.
  EXPECT_NE(stub.Requests().back().find("since=0&"), std::string::npos);
  EXPECT_EQ(stub.Requests().size(), before + 3);

  // An empty push sends nothing; a push never carries seq.
  ASSERT_TRUE(c->Push(Context::Background(), {}));
  // Pushing an empty list makes no request, so the count stays at three.
  EXPECT_EQ(stub.Requests().size(), before + 3);
  wire::Record r = rec(3, 1);
  r.Seq = 99;
  ASSERT_TRUE(c->Push(Context::Background(), {r}));
  // Even with Seq set to 99, the PUT body has no "seq" member; seq is only ever assigned by the
  // server.
  EXPECT_EQ(stub.Requests().back().find("\"seq\""), std::string::npos);
  EXPECT_NE(stub.Requests().back().find("PUT /v1/items"), std::string::npos);
  EXPECT_NE(stub.Requests().back().find("Content-Type: application/json"), std::string::npos);
}

TEST(RelayClient, BlobTransfersUseTheHandedOutAddressWithoutToken) {
  std::string self;
  // The upload answer is a variable so a later step can make the storage side refuse.
  std::string upload_answer = StubServer::Answer(200, "OK", "{}");
  StubServer stub([&](const std::string& req) -> std::optional<std::string> {
    // The stub plays both the relay and the storage service: the upload address it hands out
    // points back at itself.
    if (req.starts_with("POST /v1/blobs "))
      return StubServer::Answer(200, "OK", R"({"key":"k1","uploadUrl":")" + self + R"(/up?sig=s"})");
    if (req.starts_with("PUT /up")) return upload_answer;
    // The key "k/1" must be percent-encoded as k%2F1 in the path.
    if (req.starts_with("GET /v1/blobs/k%2F1"))
      return StubServer::Answer(200, "OK", R"({"url":")" + self + R"(/down?sig=s","size":3})");
    // The announced size is 3, but the body is 70000 bytes.
    if (req.starts_with("GET /down")) return StubServer::Answer(200, "OK", std::string(70000, 'z'));
    if (req.starts_with("GET /v1/blobs/insecure"))
      return StubServer::Answer(200, "OK", R"({"url":"http://192.0.2.1/down"})");
    if (req.starts_with("GET /v1/blobs/redirect"))
      return StubServer::Answer(200, "OK", R"({"url":")" + self + R"(/moved"})");
    // The redirect points at plain http on a non-loopback host, so following it must be refused
    // like a direct address.
    if (req.starts_with("GET /moved")) return StubServer::Answer(307, "Moved", "", "text/plain",
                                                                 "Location: http://192.0.2.1/x\r\n");
    return StubServer::Answer(404, "Not Found", "");
  });
  // The URL is known only once the stub is running; the handler reads self by reference when
  // requests arrive.
  self = stub.URL();
  auto c = sync::NewRelayClient(stub.URL(), "secret-token");
  auto key = c->PutBlob(Context::Background(), Bytes{1, 2, 3});
  ASSERT_TRUE(key) << key.error().Text();
  EXPECT_EQ(*key, "k1");
  std::string up = stub.Requests().back();
  // The upload goes to the handed-out address as given, without the client's token or any
  // Authorization header, as an octet stream of exactly the blob's length.
  EXPECT_TRUE(up.starts_with("PUT /up?sig=s HTTP/1.1"));
  EXPECT_EQ(up.find("secret-token"), std::string::npos);
  EXPECT_EQ(up.find("Authorization"), std::string::npos);
  EXPECT_NE(up.find("Content-Type: application/octet-stream"), std::string::npos);
  EXPECT_NE(up.find("Content-Length: 3"), std::string::npos);

  upload_answer = StubServer::Answer(400, "Bad Request", "  size mismatch \n", "text/plain");
  auto rej = c->PutBlob(Context::Background(), Bytes{1, 2, 3});
  ASSERT_FALSE(rej);
  // The rejection text joins the status code, the reason phrase and the body with its surrounding
  // whitespace trimmed.
  EXPECT_EQ(rej.error().Text(), "upload rejected: 400 Bad Request size mismatch");

  // The download is capped at the announced size plus a small margin.
  auto big = c->GetBlob(Context::Background(), "k/1");
  ASSERT_FALSE(big);
  // A body far larger than the announced size fails the download with a "download: " error.
  EXPECT_TRUE(big.error().Text().starts_with("download: ")) << big.error().Text();

  // Plain http away from loopback is refused, also behind a redirect, and the address stays out of the text.
  for (const char* k : {"insecure", "redirect"}) {
    SCOPED_TRACE(k);
    auto start = std::chrono::steady_clock::now();
    auto g = c->GetBlob(Context::Background(), k);
    ASSERT_FALSE(g);
    EXPECT_TRUE(g.error().Text().starts_with("download: ")) << g.error().Text();
    EXPECT_EQ(g.error().Text().find("192.0.2.1"), std::string::npos);
    // Refusal happens before any connection is tried, so it must be quick and must not name the
    // host.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  }
}

TEST(RelayClient, UnreachableHangingAndCancelledServers) {
  // Nothing listens on the stub's port once it is gone.
  std::string dead;
  {
    // Once this scope ends, the stub is gone and its port is closed.
    StubServer s([](const std::string&) { return std::optional<std::string>(""); });
    dead = s.URL();
  }
  auto c = sync::NewRelayClient(dead, "");
  auto e = c->Limits(Context::Background());
  ASSERT_FALSE(e);
  EXPECT_FALSE(apiError(e.error()));
  // A refused connection is an Io error with no status, unlike the server answers above.
  EXPECT_TRUE(e.error().Is(base::Errc::Io)) << e.error().Text();

  StubServer hang([](const std::string&) { return std::optional<std::string>(); });
  auto h = sync::NewRelayClient(hang.URL(), "");
  // The stub never answers, so the 300ms request timeout ends the call with DeadlineExceeded.
  h->RequestTimeout = 300ms;
  auto start = std::chrono::steady_clock::now();
  auto t = h->Limits(Context::Background());
  ASSERT_FALSE(t);
  EXPECT_TRUE(t.error().Is(base::Errc::DeadlineExceeded)) << t.error().Text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);

  // With a 60s request timeout, only the cancellation after 200ms can end the pull, and the error
  // must be Canceled.
  h->RequestTimeout = 60s;
  auto [ctx, stop] = Context::Background().WithCancel();
  std::thread canceller([&, s = stop]() mutable {
    std::this_thread::sleep_for(200ms);
    s.request_stop();
  });
  start = std::chrono::steady_clock::now();
  auto cancelled = h->Pull(ctx, "5");
  canceller.join();
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().Is(base::Errc::Canceled)) << cancelled.error().Text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);

  // A context deadline shorter than the request timeout also ends the call, again as
  // DeadlineExceeded.
  auto deadline = h->Limits(Context::Background().WithTimeout(200ms));
  ASSERT_FALSE(deadline);
  EXPECT_TRUE(deadline.error().Is(base::Errc::DeadlineExceeded));

  // Plain http to another host is refused before anything is sent.
  auto remote = sync::NewRelayClient("http://192.0.2.1", "tok");
  start = std::chrono::steady_clock::now();
  EXPECT_FALSE(remote->Limits(Context::Background()));
  // A plain http base on another host is refused without a network wait, well under a second.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST(RelayClient, WatchHearsHelloAndChangedAndStopsWithTheContext) {
  TestRelay relay;
  auto c = registered(relay.URL(), "w@example.com");
  auto watcher = sync::NewRelayClient(relay.URL(), c->Token);
  std::atomic<int> calls{0};
  auto [ctx, stop] = Context::Background().WithCancel();
  base::Status result;
  // Watch runs on its own thread and calls back once for the server's hello and once per change
  // notice.
  std::thread th([&, ctx = ctx] { result = watcher->Watch(ctx, [&] { calls++; }); });
  for (int i = 0; i < 500 && calls == 0; i++) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(calls, 1);  // hello
  // A push through the other client on the same account must reach the watcher as a second
  // callback.
  ASSERT_TRUE(c->Push(Context::Background(), {rec(1, 1)}));
  for (int i = 0; i < 500 && calls < 2; i++) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(calls, 2);  // changed
  auto start = std::chrono::steady_clock::now();
  // Stopping the context makes Watch return Canceled within seconds, and the relay then sees the
  // socket close.
  stop.request_stop();
  th.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().Is(base::Errc::Canceled));
  // The socket closed cleanly on the server's side.
  for (int i = 0; i < 100 && relay.server().SocketCount() > 0; i++) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(relay.server().SocketCount(), 0);
}

TEST(RelayClient, WatchBacksOffOneTwoFourUpToSixtyFour) {
  std::string dead;
  {
    StubServer s([](const std::string&) { return std::optional<std::string>(""); });
    dead = s.URL();
  }
  base::FakeClock clock;
  // On the fake clock, a reconnect wait only ends when the test advances time.
  auto c = sync::NewRelayClient(dead, "t", clock);
  std::mutex mu;
  std::vector<long long> waits;
  // The hook runs on the Watch thread, hence the mutex; each wait is recorded in whole seconds.
  c->OnReconnectWait = [&](std::chrono::milliseconds d) {
    std::lock_guard lk(mu);
    waits.push_back(d.count() / 1000);
  };
  auto [ctx, stop] = Context::Background().WithCancel();
  base::Status result;
  std::thread th([&, ctx = ctx] { result = c->Watch(ctx, [] {}); });
  for (int i = 0; i < 2000; i++) {
    {
      std::lock_guard lk(mu);
      if (waits.size() >= 9) break;
    }
    // Whenever Watch is waiting, jumping 64s ends any wait at once, so the loop collects the
    // backoff sequence without real sleeping.
    if (clock.Waiters() > 0) clock.Advance(64s);
    std::this_thread::sleep_for(2ms);
  }
  stop.request_stop();
  th.join();
  EXPECT_TRUE(result.error().Is(base::Errc::Canceled));
  std::lock_guard lk(mu);
  ASSERT_GE(waits.size(), 9u);
  // The waits double from 1s and stay at 64s once they reach it.
  EXPECT_EQ(std::vector<long long>(waits.begin(), waits.begin() + 9),
            (std::vector<long long>{1, 2, 4, 8, 16, 32, 64, 64, 64}));
}

TEST(RelayClient, WatchNeverSendsTheTokenOverPlainWsToAnotherHost) {
  base::FakeClock clock;
  // Plain ws to a non-loopback host carrying a token must be refused.
  auto c = sync::NewRelayClient("http://192.0.2.1:9", "tok", clock);
  std::atomic<int> waits{0};
  c->OnReconnectWait = [&](std::chrono::milliseconds) { waits++; };
  auto [ctx, stop] = Context::Background().WithCancel();
  auto start = std::chrono::steady_clock::now();
  std::thread th([&, ctx = ctx] { (void)c->Watch(ctx, [] {}); });
  for (int i = 0; i < 200 && waits == 0; i++) std::this_thread::sleep_for(5ms);
  // Refused at once, without trying to connect (which would take the handshake limit).
  EXPECT_EQ(waits, 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  stop.request_stop();
  th.join();
}

TEST(RelayClient, WssVerifiesCertificateAndHostName) {
  TempDir certs;
  // This makes a one-day self-signed certificate for localhost; without openssl the test is
  // skipped.
  auto gen = RunProcess({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                         "-nodes", "-days", "1", "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost",
                         "-keyout", certs / "key.pem", "-out", certs / "cert.pem"});
  if (gen.exit_code != 0) GTEST_SKIP() << "openssl cannot make a test certificate: " << gen.err;
  // The account is made over plain HTTP, then the same data is served over TLS.
  TestRelay relay;
  // The account is created over plain HTTP and the relay restarts with TLS, so the token still
  // works afterwards.
  const std::string token = RegisterAccount(relay.URL(), "tls@example.com").token;
  relay.config().TLSCert = certs / "cert.pem";
  relay.config().TLSKey = certs / "key.pem";
  relay.Restart();
  ASSERT_TRUE(relay.URL().starts_with("https://127.0.0.1:"));
  // The port keeps its leading colon, for example ":4433", so it can be appended to either host
  // name.
  const std::string port = relay.URL().substr(relay.URL().rfind(':'));

  // Notices received during one connection attempt (the reconnect wait is observed, not slept).
  auto notices = [&](const std::string& base) {
    base::FakeClock clock;
    auto c = sync::NewRelayClient(base, token, clock);
    std::atomic<int> calls{0}, waits{0};
    c->OnReconnectWait = [&](std::chrono::milliseconds) { waits++; };
    auto [ctx, stop] = Context::Background().WithCancel();
    std::thread th([&, ctx = ctx] { (void)c->Watch(ctx, [&] { calls++; }); });
    for (int i = 0; i < 1000 && calls == 0 && waits == 0; i++) std::this_thread::sleep_for(5ms);
    stop.request_stop();
    th.join();
    return calls.load();
  };
  // The self-signed certificate is not in the default trust store, so no hello arrives.
  EXPECT_EQ(notices("https://localhost" + port), 0);  // not trusted
  {
    // SSL_CERT_FILE names the test certificate as trusted, and only inside this block.
    ScopedEnv trust("SSL_CERT_FILE", certs / "cert.pem");
    EXPECT_EQ(notices("https://localhost" + port), 1);  // trusted, name matches: "hello"
    // The certificate is issued only for localhost, so connecting by IP fails name verification.
    EXPECT_EQ(notices("https://127.0.0.1" + port), 0);  // trusted, but not issued for that name
  }
  // The JSON client verifies the certificate too.
  auto c = sync::NewRelayClient("https://localhost" + port, token);
  auto e = c->Limits(Context::Background());
  ASSERT_FALSE(e);
  // Outside the trust block, the JSON client also fails, as a transport error rather than an API
  // answer.
  EXPECT_FALSE(apiError(e.error()));
}

TEST(RelayClient, AddressesAndServerURL) {
  struct {
    const char* base;
    const char* ws;
  } cases[] = {
      {"https://relay.example.com/", "wss://relay.example.com/v1/ws"},
      {"https://relay.example.com/base/", "wss://relay.example.com/base/v1/ws"},
      {"https://relay.example.com:8443/x?a=1", "wss://relay.example.com:8443/x/v1/ws?a=1"},
      {"http://127.0.0.1:8787", "ws://127.0.0.1:8787/v1/ws"},
      {"ftp://h", "ws://h/v1/ws"},
  };
  // https maps to wss, and any other scheme to ws. The base path is kept, v1/ws is appended, and a
  // query moves after the new path.
  for (auto& c : cases) EXPECT_EQ(sync::RelayClient::WatchURL(c.base).value(), c.ws) << c.base;

  // Accepted are https to any host, and http only to loopback: any 127.x address, localhost or
  // [::1].
  for (const char* ok : {"https://x.example", "http://127.0.0.1:1/a", "http://127.8.9.1", "http://localhost:80",
                         "http://[::1]:5/"})
    EXPECT_TRUE(sync::AllowedURL(ok)) << ok;
  for (const char* bad : {"http://example.com", "http://10.0.0.1", "ftp://127.0.0.1", "file:///etc/passwd",
                          "http://127.0.0.1.example.com", "not a url", ""})
    EXPECT_FALSE(sync::AllowedURL(bad)) << bad;

  EXPECT_EQ(sync::ServerURL(base::MapEnv({})), build::kDefaultServerURL);
  // An empty environment gives the built-in default; a set value is trimmed of spaces and the
  // trailing slash.
  EXPECT_EQ(sync::ServerURL(base::MapEnv({{"CORVANE_SERVER_URL", " https://mine.example/ "}})), "https://mine.example");
}

}  // namespace
}  // namespace corvane::testing
