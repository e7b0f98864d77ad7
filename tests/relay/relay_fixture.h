// Test support for the relay server: the real server started in-process on
// 127.0.0.1 with a free port and a temporary data directory, plain HTTP calls
// through libcurl, and account helpers.
#pragma once

#include <curl/curl.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/codec.h"
#include "base/json.h"
#include "base/log.h"
#include "relay/config.h"
#include "relay/server.h"
#include "testing.h"

namespace corvane::testing {

// Cheap, fast settings: no sign-in slowdown, two I/O threads.
inline relay::Config TestRelayConfig(const std::string& data_dir) {
  // Port 0 lets the system choose a free port, and URL() reports the one chosen. The very high
  // sign-in rate keeps tests that register many accounts below the limit. A 24-hour GC interval
  // means blobs are collected only when a test calls CollectGarbage itself.
  relay::Config c;
  c.Listen = "127.0.0.1:0";
  c.DataDir = data_dir;
  c.Threads = 2;
  c.AuthSlowdown = std::chrono::milliseconds(0);
  c.AuthRequestsPerMinute = 100000;
  c.GCInterval = std::chrono::hours(24);
  return c;
}

// Owns a temporary data directory, the config and a running server. The tweak edits the defaults
// before the first Start. The clock is kept by reference, so a clock passed in must outlive the
// relay; without one, base::SystemClock() is used.
class TestRelay {
 public:
  using Tweak = std::function<void(relay::Config&)>;
  explicit TestRelay(Tweak tweak = {}, base::Clock* clock = nullptr)
      : clock_(clock ? *clock : base::SystemClock()) {
    cfg_ = TestRelayConfig(dir_.path());
    if (tweak) tweak(cfg_);
    Start();
  }
  ~TestRelay() { Stop(); }

  void Start() {
    // Startup failures become exceptions carrying the server's error text, so a constructor call
    // fails loudly.
    auto s = relay::Server::Start(cfg_, clock_, std::make_shared<base::Logger>(base::LogLevel::Warn));
    if (!s) throw std::runtime_error("relay server: " + s.error().Text());
    server_ = std::move(*s);
  }
  void Stop() {
    // A second call does nothing because server_ is already null; the destructor relies on this
    // after an explicit Stop.
    if (server_) server_->Shutdown();
    server_.reset();
  }
  // Same data directory, new process state and port.
  void Restart() {
    Stop();
    Start();
  }
  // Dereferences server_, so it is valid only while the server is started.
  std::string URL() const { return server_->URL(); }
  relay::Server& server() { return *server_; }
  relay::Config& config() { return cfg_; }
  const std::string& dataDir() const { return dir_.path(); }

 private:
  TempDir dir_;
  base::Clock& clock_;
  relay::Config cfg_;
  std::unique_ptr<relay::Server> server_;
};

// status stays 0 when the transfer itself failed, for example on a timeout or a refused
// connection.
struct HttpAnswer {
  long status = 0;
  std::string body;
  std::map<std::string, std::string> headers;  // lower-case names
  // An unparsable or empty body gives an empty Json rather than an error.
  base::Json json() const {
    auto j = base::ParseJson(body);
    return j ? *j : base::Json();
  }
  // Returns the body's "code" field only when the body is a JSON object and that field is a
  // string; otherwise it returns "".
  std::string code() const {
    auto j = json();
    return j.is_object() && j.contains("code") && j["code"].is_string() ? j["code"].get<std::string>() : "";
  }
};

namespace detail {
// libcurl write callback. Returning the full byte count tells libcurl that every byte was taken,
// so the transfer continues.
inline size_t collect(char* p, size_t s, size_t n, void* ud) {
  static_cast<std::string*>(ud)->append(p, s * n);
  return s * n;
}
// Called once per header line. The status line has no colon and is skipped. For example,
// "Content-Type: application/octet-stream\r\n" is stored as "content-type" →
// "application/octet-stream". A repeated name keeps its last value.
inline size_t header(char* p, size_t s, size_t n, void* ud) {
  std::string line(p, s * n);
  auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string k = line.substr(0, colon), v = line.substr(colon + 1);
    for (auto& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    while (!v.empty() && (v.front() == ' ')) v.erase(v.begin());
    while (!v.empty() && (v.back() == '\r' || v.back() == '\n')) v.pop_back();
    (*static_cast<std::map<std::string, std::string>*>(ud))[k] = v;
  }
  return s * n;
}
}  // namespace detail

// One plain HTTP exchange. A token adds "Authorization: Bearer <token>".
inline HttpAnswer Http(const std::string& method, const std::string& url, const std::string& body = "",
                       const std::string& token = "", std::vector<std::string> extra_headers = {},
                       long timeout_ms = 20000) {
  HttpAnswer a;
  CURL* h = curl_easy_init();
  curl_slist* hs = nullptr;
  // The empty "Expect:" header stops libcurl from sending "Expect: 100-continue" and waiting
  // before larger bodies.
  hs = curl_slist_append(hs, "Expect:");
  if (!token.empty()) hs = curl_slist_append(hs, ("Authorization: Bearer " + token).c_str());
  for (auto& e : extra_headers) hs = curl_slist_append(hs, e.c_str());
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, hs);
  // Keeps libcurl's timeout handling free of signals, which matters when tests call Http from
  // several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, detail::collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &a.body);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, detail::header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &a.headers);
  // GET sends no body. Any other method sends the body with an explicit length, so binary data
  // containing NUL bytes is sent whole, and the verb (PUT, DELETE, POST) is set as given.
  if (method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  // The status is read only on CURLE_OK; any transport error leaves it at 0.
  if (curl_easy_perform(h) == CURLE_OK) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &a.status);
  curl_slist_free_all(hs);
  curl_easy_cleanup(h);
  return a;
}

// Valid registration parameters with cheap key derivation.
inline base::Json RegisterBody(const std::string& email, uint8_t key_seed = 1) {
  base::Json j = base::Json::object();
  j["email"] = email;
  j["authKey"] = base::Base64Encode(base::Bytes(32, key_seed));
  j["salt"] = base::Base64Encode(base::Bytes(16, 7));
  j["kdf"] = base::Json{{"alg", "argon2id"}, {"memory", 64}, {"iterations", 1}, {"parallelism", 1}};
  j["keyCheck"] = base::Base64Encode(base::Bytes(63, 9));
  j["device"] = "test device";
  return j;
}

inline base::Json LoginBody(const std::string& email, uint8_t key_seed = 1) {
  return base::Json{{"email", email}, {"authKey", base::Base64Encode(base::Bytes(32, key_seed))}, {"device", "d2"}};
}

struct TestAccount {
  std::string token;
  std::string id;
};

// Expects status 200. If the body is not a JSON object, both returned fields are empty.
inline TestAccount RegisterAccount(const std::string& url, const std::string& email, uint8_t key_seed = 1) {
  auto a = Http("POST", url + "/v1/auth/register", base::DumpJson(RegisterBody(email, key_seed)));
  EXPECT_EQ(a.status, 200) << a.body;
  auto j = a.json();
  if (!j.is_object()) return {};
  return {j.value("token", ""), j.value("accountId", "")};
}

// A valid inline record.
inline base::Json RecordJson(const std::string& id, int64_t updated_at, size_t cipher_len = 40) {
  base::Json j = base::Json::object();
  j["id"] = id;
  j["updatedAt"] = updated_at;
  j["deleted"] = false;
  j["deviceId"] = "dev";
  j["nonce"] = base::Base64Encode(base::Bytes(24, 1));
  j["ciphertext"] = base::Base64Encode(base::Bytes(cipher_len, 2));
  return j;
}

// Builds the {"items":[...]} body that PUT /v1/items takes.
inline std::string Items(std::vector<base::Json> records) {
  base::Json arr = base::Json::array();
  for (auto& r : records) arr.push_back(std::move(r));
  return base::DumpJson(base::Json{{"items", arr}});
}

}  // namespace corvane::testing
