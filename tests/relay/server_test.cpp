// The relay server over real HTTP on 127.0.0.1: accounts, tokens, records,
// notices, isolation, persistence and bad input.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "relay/config.h"
#include "relay_fixture.h"
#include "ws_client.h"

namespace corvane::testing {
namespace {

using base::Json;
using namespace std::chrono_literals;

// Zero-pads n to 64 lowercase hex digits, so hexID(1) is 63 zeros followed by "1". Distinct n give
// distinct, well-formed record ids.
std::string hexID(int n) { return fmt::format("{:064x}", n); }

// ---- accounts -------------------------------------------------------------

TEST(RelayAuth, RegisterLoginPreloginAndDuplicate) {
  TestRelay relay;
  std::string url = relay.URL();
  // Leading and trailing spaces and mixed case go in here, so the later spellings check that the
  // stored address is normalised.
  auto reg = Http("POST", url + "/v1/auth/register", base::DumpJson(RegisterBody("  Alice@Example.COM ")));
  ASSERT_EQ(reg.status, 200) << reg.body;
  Json s = reg.json();
  for (const char* m : {"token", "accountId", "expiresAt", "salt", "kdf", "keyCheck", "seq"})
    EXPECT_TRUE(s.contains(m)) << m;
  EXPECT_EQ(s["token"].get<std::string>().size(), 64u);
  // A new account has stored no records, so its stream position starts at 0.
  EXPECT_EQ(s["seq"], 0);

  // The e-mail is normalised: another spelling is the same account.
  auto dup = Http("POST", url + "/v1/auth/register", base::DumpJson(RegisterBody("alice@example.com")));
  EXPECT_EQ(dup.status, 409);
  EXPECT_EQ(dup.json(), (Json{{"error", "an account with this email already exists"}, {"code", "exists"}}));

  // Prelogin hands out salt and KDF settings before any proof of the key. keyCheck is kept back
  // until a login or registration succeeds.
  auto pre = Http("POST", url + "/v1/auth/prelogin", R"({"email":"ALICE@example.com"})");
  ASSERT_EQ(pre.status, 200);
  EXPECT_EQ(pre.json()["salt"], s["salt"]);
  EXPECT_EQ(pre.json()["kdf"], s["kdf"]);
  EXPECT_FALSE(pre.json().contains("keyCheck"));

  auto login = Http("POST", url + "/v1/auth/login", base::DumpJson(LoginBody("alice@example.com")));
  ASSERT_EQ(login.status, 200) << login.body;
  EXPECT_EQ(login.json()["accountId"], s["accountId"]);
  EXPECT_EQ(login.json()["keyCheck"], s["keyCheck"]);
  EXPECT_NE(login.json()["token"], s["token"]);  // a token per device
}

TEST(RelayAuth, UnknownEmailLooksLikeAnAccount) {
  TestRelay relay;
  std::string url = relay.URL();
  auto a = Http("POST", url + "/v1/auth/prelogin", R"({"email":"nobody@example.com"})");
  // The leading space and capital N normalise to the same address as a, so the whole decoy body
  // must match byte for byte.
  auto b = Http("POST", url + "/v1/auth/prelogin", R"({"email":" Nobody@example.com"})");
  auto c = Http("POST", url + "/v1/auth/prelogin", R"({"email":"other@example.com"})");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.body, b.body);  // stable per e-mail
  EXPECT_NE(a.json()["salt"], c.json()["salt"]);
  // Registration accepts only 16-byte salts (the 15 and 17 cases below are refused), so a decoy of
  // another size would give itself away.
  EXPECT_EQ(base::Base64Decode(a.json()["salt"].get<std::string>())->size(), 16u);
  EXPECT_EQ(a.json()["kdf"], (Json{{"alg", "argon2id"}, {"memory", 65536}, {"iterations", 3}, {"parallelism", 4}}));

  RegisterAccount(url, "known@example.com");
  auto unknown = Http("POST", url + "/v1/auth/login", base::DumpJson(LoginBody("nobody@example.com")));
  // The second LoginBody argument 2 differs from the registration's, and the test expects it to
  // fail as a wrong key.
  auto wrong = Http("POST", url + "/v1/auth/login", base::DumpJson(LoginBody("known@example.com", 2)));
  EXPECT_EQ(unknown.status, 401);
  EXPECT_EQ(wrong.status, 401);
  // Both refusals have identical bodies, so a client cannot tell an unknown e-mail from a wrong
  // key.
  EXPECT_EQ(unknown.body, wrong.body);  // one message for both
}

TEST(RelayAuth, RegistrationChecksWhatItStores) {
  TestRelay relay;
  // Each case names itself for SCOPED_TRACE and edits one member of an otherwise valid body.
  struct Case {
    const char* name;
    std::function<void(Json&)> edit;
  } cases[] = {
      {"empty email", [](Json& j) { j["email"] = "  "; }},
      {"email without at", [](Json& j) { j["email"] = "alice"; }},
      {"short auth key", [](Json& j) { j["authKey"] = base::Base64Encode(base::Bytes(31, 1)); }},
      {"short salt", [](Json& j) { j["salt"] = base::Base64Encode(base::Bytes(15, 1)); }},
      {"long salt", [](Json& j) { j["salt"] = base::Base64Encode(base::Bytes(17, 1)); }},
      {"key check length", [](Json& j) { j["keyCheck"] = base::Base64Encode(base::Bytes(62, 1)); }},
      {"argon2i", [](Json& j) { j["kdf"]["alg"] = "argon2i"; }},
      {"huge memory", [](Json& j) { j["kdf"]["memory"] = 4194304; }},
      {"zero iterations", [](Json& j) { j["kdf"]["iterations"] = 0; }},
      {"many lanes", [](Json& j) { j["kdf"]["parallelism"] = 64; }},
      {"memory below lanes", [](Json& j) { j["kdf"]["parallelism"] = 16; j["kdf"]["memory"] = 64; }},
      {"salt not base64", [](Json& j) { j["salt"] = "***"; }},
      {"email a number", [](Json& j) { j["email"] = 5; }},
      {"kdf a string", [](Json& j) { j["kdf"] = "argon2id"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh body per case keeps one edit from leaking into the next.
    Json body = RegisterBody("case@example.com");
    c.edit(body);
    auto a = Http("POST", relay.URL() + "/v1/auth/register", base::DumpJson(body));
    EXPECT_EQ(a.status, 400) << a.body;
    EXPECT_EQ(a.code(), "bad_request");
  }
  // None of them created the account.
  EXPECT_EQ(Http("POST", relay.URL() + "/v1/auth/register", base::DumpJson(RegisterBody("case@example.com"))).status,
            200);
}

TEST(RelayAuth, FailedSignInsAreThrottledPerEmailAndAddress) {
  TestRelay relay([](relay::Config& c) {
    c.AuthFailuresPerEmail = 3;
    c.AuthFailuresPerAddress = 5;
  });
  std::string url = relay.URL();
  RegisterAccount(url, "a@example.com");
  RegisterAccount(url, "b@example.com");
  // Three wrong keys use up the per-email cap of 3.
  for (int i = 0; i < 3; i++)
    EXPECT_EQ(Http("POST", url + "/v1/auth/login", base::DumpJson(LoginBody("a@example.com", 9))).status, 401);
  // Now even the right key is refused for this e-mail, with a time to come back.
  auto t = Http("POST", url + "/v1/auth/login", base::DumpJson(LoginBody("a@example.com")));
  EXPECT_EQ(t.status, 429);
  EXPECT_EQ(t.code(), "rate_limited");
  EXPECT_FALSE(t.headers["retry-after"].empty());
  // Another e-mail from the same address still works until the address cap.
  EXPECT_EQ(Http("POST", url + "/v1/auth/login", base::DumpJson(LoginBody("b@example.com"))).status, 200);
  for (int i = 0; i < 2; i++)
    EXPECT_EQ(Http("POST", url + "/v1/auth/login", base::DumpJson(LoginBody("b@example.com", 9))).status, 401);
  EXPECT_EQ(Http("POST", url + "/v1/auth/login", base::DumpJson(LoginBody("b@example.com"))).status, 429);
}

TEST(RelayAuth, DefaultsLetADozenSignInsAMinuteThrough) {
  // The defaults are copied from a fresh Config, so whatever the fixture otherwise sets, this test
  // measures the shipped request rate and slowdown.
  TestRelay relay([](relay::Config& c) {
    relay::Config defaults;
    c.AuthRequestsPerMinute = defaults.AuthRequestsPerMinute;
    c.AuthSlowdown = defaults.AuthSlowdown;
  });
  std::string url = relay.URL();
  RegisterAccount(url, "many@example.com");
  // 12 rounds of prelogin plus login send 24 auth requests, and every one must pass within the
  // defaults.
  for (int i = 0; i < 12; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(Http("POST", url + "/v1/auth/prelogin", R"({"email":"many@example.com"})").status, 200);
    EXPECT_EQ(Http("POST", url + "/v1/auth/login", base::DumpJson(LoginBody("many@example.com"))).status, 200);
  }
}

TEST(RelayAuth, RequestFloodFromOneAddressIsRefused) {
  TestRelay relay([](relay::Config& c) { c.AuthRequestsPerMinute = 5; });
  int refused = 0;
  // The first 5 requests fit the cap and the remaining 3 are refused, provided the loop finishes
  // within the minute.
  for (int i = 0; i < 8; i++)
    refused += Http("POST", relay.URL() + "/v1/auth/prelogin", R"({"email":"x@example.com"})").status == 429;
  EXPECT_EQ(refused, 3);
}

// ---- tokens ---------------------------------------------------------------

TEST(RelayTokens, MissingForgedRevokedAndExpired) {
  // A fake clock drives token expiry, so the hours below pass instantly and deterministically.
  base::FakeClock clock(1'800'000'000'000);
  TestRelay relay([](relay::Config& c) { c.TokenTTL = std::chrono::hours(1); }, &clock);
  std::string url = relay.URL();
  auto acc = RegisterAccount(url, "t@example.com");
  std::string items = url + "/v1/items?since=0";
  EXPECT_EQ(Http("GET", items, "", acc.token).status, 200);
  // The four bad tokens are empty, 64 'a' characters, one character short (63) and two characters
  // long (66). Each must be refused with the same code.
  for (const std::string& bad : {std::string(), std::string(64, 'a'), acc.token.substr(1), acc.token + "00"}) {
    auto a = Http("GET", items, "", bad);
    EXPECT_EQ(a.status, 401);
    EXPECT_EQ(a.code(), "unauthorized");
  }
  // Used within the hour, the token lives on past its first expiry.
  clock.Advance(50min);
  EXPECT_EQ(Http("GET", items, "", acc.token).status, 200);
  clock.Advance(50min);
  EXPECT_EQ(Http("GET", items, "", acc.token).status, 200);
  // Unused for longer than its lifetime, it is gone.
  clock.Advance(61min);
  EXPECT_EQ(Http("GET", items, "", acc.token).status, 401);

  auto login = Http("POST", url + "/v1/auth/login", base::DumpJson(LoginBody("t@example.com")));
  std::string t2 = login.json()["token"];
  auto other = Http("POST", url + "/v1/auth/login", base::DumpJson(LoginBody("t@example.com")));
  std::string t3 = other.json()["token"];
  // Logging out revokes only the token that sent the request.
  EXPECT_EQ(Http("POST", url + "/v1/auth/logout", "", t2).status, 200);
  EXPECT_EQ(Http("GET", items, "", t2).status, 401);
  EXPECT_EQ(Http("GET", items, "", t3).status, 200);  // other devices stay signed in
}

TEST(RelayTokens, StoredOnlyAsHashes) {
  TestRelay relay;
  auto acc = RegisterAccount(relay.URL(), "h@example.com");
  std::string auth_key_b64 = base::Base64Encode(base::Bytes(32, 1));
  // The relay is stopped before the files are read, so nothing writes to them during the search.
  relay.Stop();
  std::string db = ReadFileOrDie(relay.dataDir() + "/relay.db");
  std::string wal;
  // If reading the -wal file throws, wal stays empty and the loop searches an empty string for it.
  try {
    wal = ReadFileOrDie(relay.dataDir() + "/relay.db-wal");
  } catch (...) {
  }
  // The search covers both the hex text form and the raw 32 bytes of the token.
  auto raw_token = base::HexDecode(acc.token);
  std::string tok(raw_token->begin(), raw_token->end());
  for (const std::string& f : {db, wal}) {
    EXPECT_EQ(f.find(acc.token), std::string::npos);
    EXPECT_EQ(f.find(tok), std::string::npos);
    EXPECT_EQ(f.find(std::string(32, '\x01')), std::string::npos);  // the auth key
  }
}

// ---- records --------------------------------------------------------------

TEST(RelayRecords, NewerWinsTiesKeepStoredAndSeqOrdersPulls) {
  TestRelay relay;
  std::string url = relay.URL();
  auto acc = RegisterAccount(url, "r@example.com");
  // Pushes a batch as the account; the reply carries the account's latest seq and how many records
  // were stored.
  auto push = [&](std::vector<Json> recs) { return Http("PUT", url + "/v1/items", Items(std::move(recs)), acc.token); };
  // Each stored version takes the next seq, so two new records move seq from 0 to 2.
  auto p1 = push({RecordJson(hexID(1), 100), RecordJson(hexID(2), 100)});
  ASSERT_EQ(p1.status, 200) << p1.body;
  EXPECT_EQ(p1.json(), (Json{{"seq", 2}, {"accepted", 2}}));
  // Identical resend and an older version: nothing changes.
  EXPECT_EQ(push({RecordJson(hexID(1), 100)}).json(), (Json{{"seq", 2}, {"accepted", 0}}));
  EXPECT_EQ(push({RecordJson(hexID(2), 50, 99)}).json(), (Json{{"seq", 2}, {"accepted", 0}}));
  // A tie with other content keeps the stored one too.
  EXPECT_EQ(push({RecordJson(hexID(2), 100, 77)}).json()["accepted"], 0);
  // Newer wins and moves to the end of the stream; a tombstone is a record like any other.
  Json tomb = {{"id", hexID(1)}, {"updatedAt", 200}, {"deleted", true}, {"deviceId", "dev"}};
  // Record 3 takes seq 3 and the tombstone replaces id 1 at seq 4. Id 1's old seq 1 disappears, so
  // a pull lists ids 2, 3, 1.
  EXPECT_EQ(push({RecordJson(hexID(3), 10), tomb}).json(), (Json{{"seq", 4}, {"accepted", 2}}));

  auto all = Http("GET", url + "/v1/items?since=0&limit=200", "", acc.token).json();
  ASSERT_EQ(all["items"].size(), 3u);
  EXPECT_EQ(all["items"][0]["id"], hexID(2));
  EXPECT_EQ(all["items"][0]["seq"], 2);
  // The default RecordJson ciphertext decodes to 40 bytes.
  EXPECT_EQ(base::Base64Decode(all["items"][0]["ciphertext"].get<std::string>())->size(), 40u);
  EXPECT_EQ(all["items"][1]["id"], hexID(3));
  // The tombstone comes back with exactly the members it was pushed with, plus its seq.
  EXPECT_EQ(all["items"][2], (Json{{"id", hexID(1)}, {"updatedAt", 200}, {"deleted", true}, {"deviceId", "dev"},
                                   {"seq", 4}}));
  EXPECT_EQ(all["seq"], 4);
  EXPECT_EQ(all["more"], false);

  // since=2 with limit=1 returns only seq 3. more is true because seq 4 is still waiting.
  auto page = Http("GET", url + "/v1/items?since=2&limit=1", "", acc.token).json();
  ASSERT_EQ(page["items"].size(), 1u);
  EXPECT_EQ(page["items"][0]["seq"], 3);
  EXPECT_EQ(page["more"], true);
  // Asking from the current seq returns an empty page.
  EXPECT_EQ(Http("GET", url + "/v1/items?since=4", "", acc.token).json()["items"].size(), 0u);
}

TEST(RelayRecords, LimitIsCappedAtAThousand) {
  TestRelay relay;
  std::string url = relay.URL();
  auto acc = RegisterAccount(url, "cap@example.com");
  // Three batches of 400 make 1200 records. The ids b*1000+i never collide, because i stays below
  // 1000.
  for (int b = 0; b < 3; b++) {
    std::vector<Json> recs;
    for (int i = 0; i < 400; i++) recs.push_back(RecordJson(hexID(b * 1000 + i), 5, 4));
    ASSERT_EQ(Http("PUT", url + "/v1/items", Items(recs), acc.token).status, 200);
  }
  // A limit of 5000 is cut to 1000, and more is true because 200 records remain.
  auto page = Http("GET", url + "/v1/items?since=0&limit=5000", "", acc.token).json();
  EXPECT_EQ(page["items"].size(), 1000u);
  EXPECT_EQ(page["more"], true);
}

TEST(RelayRecords, BadRecordsAreRefusedWholeWithFourHundred) {
  base::FakeClock clock(1'800'000'000'000);
  // The small MaxItemBytes is what makes the 70000 ciphertext case answer 413 instead of 400.
  TestRelay relay([](relay::Config& c) { c.MaxItemBytes = 1000; }, &clock);
  std::string url = relay.URL();
  auto acc = RegisterAccount(url, "v@example.com");
  // The clock is fixed, so "far future" is exactly two days past this value.
  int64_t now = clock.NowMs();
  struct Case {
    const char* name;
    Json record;
    int status;
    const char* code;
  } cases[] = {
      {"upper-case id", RecordJson(std::string(64, 'A'), 1), 400, "bad_request"},
      {"empty id", RecordJson("", 1), 400, "bad_request"},
      {"id too long", RecordJson(std::string(129, 'a'), 1), 400, "bad_request"},
      {"path in id", RecordJson("../etc", 1), 400, "bad_request"},
      {"unknown member", [] { auto j = RecordJson(hexID(1), 1); j["extra"] = 1; return j; }(), 400, "bad_request"},
      {"nonce length", [] { auto j = RecordJson(hexID(1), 1); j["nonce"] = base::Base64Encode(base::Bytes(12, 1)); return j; }(), 400, "bad_request"},
      {"no ciphertext", [] { auto j = RecordJson(hexID(1), 1); j.erase("ciphertext"); return j; }(), 400, "bad_request"},
      {"updatedAt a string", [] { auto j = RecordJson(hexID(1), 1); j["updatedAt"] = "1"; return j; }(), 400, "bad_request"},
      {"updatedAt fraction", [] { auto j = RecordJson(hexID(1), 1); j["updatedAt"] = 1.5; return j; }(), 400, "bad_request"},
      {"bad base64", [] { auto j = RecordJson(hexID(1), 1); j["ciphertext"] = "!!"; return j; }(), 400, "bad_request"},
      {"far future", RecordJson(hexID(1), now + 2 * 86'400'000), 400, "bad_request"},
      {"ciphertext over the limit", RecordJson(hexID(1), 1, 70000), 413, "too_large"},
      {"unknown blob", [] { auto j = RecordJson(hexID(1), 1); j["blobKey"] = std::string(32, 'a'); j["blobSize"] = 5; return j; }(), 400, "bad_blob"},
      {"blob key with path", [] { auto j = RecordJson(hexID(1), 1); j["blobKey"] = "../../relay.db"; j["blobSize"] = 5; return j; }(), 400, "bad_blob"},
      {"not an object", Json::array(), 400, "bad_request"},
  };
  // Each case is pushed after a valid record in the same batch, to show a batch is accepted or
  // refused as a whole.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A good record in the same batch is not stored either.
    auto a = Http("PUT", url + "/v1/items", Items({RecordJson(hexID(99), 1), c.record}), acc.token);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(a.code(), c.code);
  }
  // seq still being 0 proves that no batch stored anything.
  EXPECT_EQ(Http("GET", url + "/v1/items", "", acc.token).json()["seq"], 0);

  // A tombstone is never refused for its time, and whatever else it carries is dropped.
  Json tomb = {{"id", hexID(5)}, {"updatedAt", now + 10 * 86'400'000LL}, {"deleted", true}, {"deviceId", "d"},
               {"ciphertext", base::Base64Encode(base::Bytes(3, 1))}};
  auto t = Http("PUT", url + "/v1/items", Items({tomb}), acc.token);
  EXPECT_EQ(t.status, 200) << t.body;
  auto pulled = Http("GET", url + "/v1/items", "", acc.token).json()["items"];
  ASSERT_EQ(pulled.size(), 1u);
  EXPECT_FALSE(pulled[0].contains("ciphertext"));

  // The bodies are empty, truncated, a top-level array, items as a number, items holding a
  // non-object, and bytes that are not JSON.
  for (const char* body : {"", "{", "[]", R"({"items":5})", R"({"items":[1]})", "\xff\xfe"}) {
    SCOPED_TRACE(body);
    EXPECT_EQ(Http("PUT", url + "/v1/items", body, acc.token).status, 400);
  }
  // The queries are a negative since, a non-number, a zero limit, a repeated parameter, and a
  // 20-digit value beyond int64.
  for (const char* q : {"since=-1", "since=x", "limit=0", "since=1&since=2", "since=99999999999999999999"}) {
    SCOPED_TRACE(q);
    EXPECT_EQ(Http("GET", url + "/v1/items?" + std::string(q), "", acc.token).status, 400);
  }
}

TEST(RelayRecords, PushThrottlingAnswersServiceUnavailable) {
  TestRelay relay([](relay::Config& c) { c.PushesPerMinute = 2; });
  auto acc = RegisterAccount(relay.URL(), "busy@example.com");
  for (int i = 0; i < 2; i++)
    EXPECT_EQ(Http("PUT", relay.URL() + "/v1/items", Items({RecordJson(hexID(i), 1)}), acc.token).status, 200);
  auto a = Http("PUT", relay.URL() + "/v1/items", Items({RecordJson(hexID(7), 1)}), acc.token);
  // Push throttling answers 503 with Retry-After, unlike the 429 from auth throttling.
  EXPECT_EQ(a.status, 503);
  EXPECT_FALSE(a.headers["retry-after"].empty());
}

TEST(RelayRecords, ConcurrentPushesGetDistinctContiguousSeqs) {
  TestRelay relay;
  std::string url = relay.URL();
  auto acc = RegisterAccount(url, "c@example.com");
  std::vector<std::thread> ts;
  std::atomic<int> failures{0};
  // 4 threads times 10 batches times 5 records make 200 records. t*1000+b*10+i stays unique
  // because b*10+i is below 100.
  for (int t = 0; t < 4; t++)
    ts.emplace_back([&, t] {
      for (int b = 0; b < 10; b++) {
        std::vector<Json> recs;
        for (int i = 0; i < 5; i++) recs.push_back(RecordJson(hexID(t * 1000 + b * 10 + i), 1, 8));
        // An atomic counter, because all four threads may fail at once.
        if (Http("PUT", url + "/v1/items", Items(recs), acc.token).status != 200) failures++;
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(failures, 0);
  auto page = Http("GET", url + "/v1/items?since=0&limit=1000", "", acc.token).json();
  ASSERT_EQ(page["items"].size(), 200u);
  // Pull order must give seqs 1 through 200 with no gap or repeat, even though the pushes ran
  // concurrently.
  for (size_t i = 0; i < 200; i++) EXPECT_EQ(page["items"][i]["seq"], static_cast<int64_t>(i + 1));
}

// ---- isolation, deletion, persistence -------------------------------------

TEST(RelayAccounts, AccountsSeeOnlyTheirOwnRecords) {
  TestRelay relay;
  std::string url = relay.URL();
  auto a = RegisterAccount(url, "a@example.com");
  auto b = RegisterAccount(url, "b@example.com");
  ASSERT_EQ(Http("PUT", url + "/v1/items", Items({RecordJson(hexID(1), 5)}), a.token).status, 200);
  auto pb = Http("GET", url + "/v1/items?since=0", "", b.token).json();
  EXPECT_EQ(pb["items"].size(), 0u);
  // seq is counted per account, so b's stays 0 after a's push.
  EXPECT_EQ(pb["seq"], 0);
  // The same identifier in another account is another record.
  ASSERT_EQ(Http("PUT", url + "/v1/items", Items({RecordJson(hexID(1), 1)}), b.token).json()["accepted"], 1);
  // a's copy keeps updatedAt 5, so b's push did not touch it.
  EXPECT_EQ(Http("GET", url + "/v1/items", "", a.token).json()["items"][0]["updatedAt"], 5);
}

TEST(RelayAccounts, DeletionRemovesEverythingAndClosesSockets) {
  TestRelay relay;
  std::string url = relay.URL();
  auto a = RegisterAccount(url, "gone@example.com");
  auto keep = RegisterAccount(url, "keep@example.com");
  ASSERT_EQ(Http("PUT", url + "/v1/items", Items({RecordJson(hexID(1), 5)}), a.token).status, 200);
  auto ws = WsClient::Connect(url, a.token);
  ASSERT_TRUE(ws);
  // The first frame is the hello. It is consumed so the next Read waits for what the deletion
  // does.
  EXPECT_TRUE(ws->Read());  // hello
  EXPECT_EQ(Http("DELETE", url + "/v1/account", "", a.token).status, 200);
  // After deletion the server closes the socket within 3 seconds.
  EXPECT_FALSE(ws->Read(3s));
  EXPECT_TRUE(ws->Closed());
  EXPECT_EQ(Http("GET", url + "/v1/items", "", a.token).status, 401);
  EXPECT_EQ(Http("POST", url + "/v1/auth/login", base::DumpJson(LoginBody("gone@example.com"))).status, 401);
  // The e-mail can be used again, and starts empty.
  auto again = RegisterAccount(url, "gone@example.com");
  EXPECT_EQ(Http("GET", url + "/v1/items", "", again.token).json()["items"].size(), 0u);
  EXPECT_EQ(Http("GET", url + "/v1/items", "", keep.token).status, 200);
}

TEST(RelayAccounts, RestartKeepsAccountsTokensRecordsAndSeq) {
  TestRelay relay;
  auto acc = RegisterAccount(relay.URL(), "p@example.com");
  ASSERT_EQ(Http("PUT", relay.URL() + "/v1/items", Items({RecordJson(hexID(1), 5), RecordJson(hexID(2), 5)}),
                 acc.token)
                .status,
            200);
  relay.Restart();
  // The URL is read again after the restart rather than reused from before.
  std::string url = relay.URL();
  auto page = Http("GET", url + "/v1/items?since=0", "", acc.token);
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.json()["items"].size(), 2u);
  // The seq carries on from 2 to 3, so it was persisted rather than recomputed from scratch.
  EXPECT_EQ(Http("PUT", url + "/v1/items", Items({RecordJson(hexID(3), 5)}), acc.token).json()["seq"], 3);
  EXPECT_EQ(Http("POST", url + "/v1/auth/login", base::DumpJson(LoginBody("p@example.com"))).status, 200);
  // The decoy salt stays the same across restarts (the server secret persists).
  std::string decoy = Http("POST", url + "/v1/auth/prelogin", R"({"email":"x@y.z"})").body;
  relay.Restart();
  EXPECT_EQ(Http("POST", relay.URL() + "/v1/auth/prelogin", R"({"email":"x@y.z"})").body, decoy);
}

// ---- notices --------------------------------------------------------------

TEST(RelayNotices, HelloThenChangedToEverySocketOfTheAccountOnly) {
  TestRelay relay;
  std::string url = relay.URL();
  auto a = RegisterAccount(url, "a@example.com");
  auto b = RegisterAccount(url, "b@example.com");
  auto a1 = WsClient::Connect(url, a.token);
  auto a2 = WsClient::Connect(url, a.token);
  auto b1 = WsClient::Connect(url, b.token);
  ASSERT_TRUE(a1 && a2 && b1);
  // Every socket's first frame is the hello, before any push.
  for (auto* w : {a1.get(), a2.get(), b1.get()}) EXPECT_EQ(w->Read(), R"({"type":"hello"})");
  ASSERT_EQ(Http("PUT", url + "/v1/items", Items({RecordJson(hexID(1), 5)}), a.token).status, 200);
  EXPECT_EQ(a1->Read(), R"({"type":"changed"})");
  EXPECT_EQ(a2->Read(), R"({"type":"changed"})");
  // A push that stores nothing announces nothing; b hears nothing of a.
  ASSERT_EQ(Http("PUT", url + "/v1/items", Items({RecordJson(hexID(1), 5)}), a.token).json()["accepted"], 0);
  ASSERT_EQ(Http("PUT", url + "/v1/items", Items({RecordJson(hexID(2), 5)}), b.token).status, 200);
  EXPECT_EQ(b1->Read(), R"({"type":"changed"})");
  // a1 stays silent for 300ms. This shows that neither a's no-op push nor b's push reached it.
  EXPECT_FALSE(a1->Read(300ms));
}

TEST(RelayNotices, RefusalsCapsAndBigClientFrames) {
  TestRelay relay([](relay::Config& c) { c.WSPerAccount = 2; });
  std::string url = relay.URL();
  auto a = RegisterAccount(url, "ws@example.com");
  int status = 0;
  // A refused handshake still reports its HTTP status through the out-parameter.
  EXPECT_FALSE(WsClient::Connect(url, "", &status));
  EXPECT_EQ(status, 401);
  EXPECT_FALSE(WsClient::Connect(url, std::string(64, 'f'), &status));
  EXPECT_EQ(status, 401);

  auto w1 = WsClient::Connect(url, a.token);
  auto w2 = WsClient::Connect(url, a.token);
  ASSERT_TRUE(w1 && w2);
  // A third socket exceeds WSPerAccount of 2.
  EXPECT_FALSE(WsClient::Connect(url, a.token, &status));
  EXPECT_EQ(status, 429);

  // Consumes the hello so the next Read observes the close.
  EXPECT_TRUE(w1->Read());
  EXPECT_TRUE(w1->Write("small frames are ignored"));
  // 5000 bytes exceeds the server's frame limit, so it closes with code 1009.
  EXPECT_TRUE(w1->Write(std::string(5000, 'x')));
  EXPECT_FALSE(w1->Read(3s));
  EXPECT_TRUE(w1->Closed());
  EXPECT_EQ(w1->CloseCode(), 1009);  // message too big
  // The closed socket's slot is free again.
  for (int i = 0; i < 50 && relay.server().SocketCount() > 1; i++) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(WsClient::Connect(url, a.token));
}

TEST(RelayNotices, SocketsOutliveRequestTimeLimitsWithPings) {
  TestRelay relay([](relay::Config& c) {
    // Both HTTP timeouts are far shorter than the 2.5s of silence below, so the socket must be
    // exempt from them.
    c.HeaderTimeout = 300ms;
    c.IdleTimeout = 300ms;
    c.WSPing = 1s;  // a pong has this long to arrive, generous for sanitizer builds
  });
  auto a = RegisterAccount(relay.URL(), "long@example.com");
  auto w = WsClient::Connect(relay.URL(), a.token);
  ASSERT_TRUE(w);
  EXPECT_TRUE(w->Read());
  // Quiet for several ping intervals and past every HTTP time limit; the
  // client answers the pings while it reads.
  std::thread later([&] {
    // 2.5 seconds is more than two ping intervals and more than eight times each HTTP timeout.
    std::this_thread::sleep_for(2500ms);
    Http("PUT", relay.URL() + "/v1/items", Items({RecordJson(hexID(1), 5)}), a.token);
  });
  // Read keeps the stream running, so Beast answers the server's pings while it waits.
  EXPECT_EQ(w->Read(5s), R"({"type":"changed"})");
  later.join();
}

TEST(RelayNotices, ShutdownClosesSocketsAsGoingAway) {
  TestRelay relay;
  auto a = RegisterAccount(relay.URL(), "bye@example.com");
  auto w = WsClient::Connect(relay.URL(), a.token);
  ASSERT_TRUE(w);
  EXPECT_TRUE(w->Read());
  // Stop runs on its own thread so this thread can keep reading and let the close reach the
  // client.
  std::thread stopper([&] { relay.Stop(); });
  EXPECT_FALSE(w->Read(5s));
  stopper.join();
  EXPECT_EQ(w->CloseCode(), 1001);
}

// ---- HTTP edges -----------------------------------------------------------

TEST(RelayHttp, RoutesLimitsHealthAndBodyCaps) {
  TestRelay relay([](relay::Config& c) { c.MaxItemBytes = 1000; c.Blobs = false; });
  std::string url = relay.URL();
  EXPECT_EQ(Http("GET", url + "/healthz").status, 200);
  // The limits route echoes the configured item size and the blob switch.
  EXPECT_EQ(Http("GET", url + "/v1/limits").json(), (Json{{"maxItemBytes", 1000}, {"blobs", false}}));
  EXPECT_EQ(Http("GET", url + "/nope").status, 404);
  // A known path with the wrong method gets 405, not 404.
  EXPECT_EQ(Http("GET", url + "/v1/auth/login").status, 405);
  EXPECT_EQ(Http("POST", url + "/v1/items", "{}").status, 405);
  // Bodies above the route's cap are refused before they are read.
  auto acc = RegisterAccount(url, "big@example.com");
  // 20 MiB exceeds the items route's cap.
  auto big = Http("PUT", url + "/v1/items", std::string(20 * 1048576, ' '), acc.token);
  EXPECT_EQ(big.status, 413);
  // 100000 bytes is refused on prelogin, so auth routes have a smaller cap than items.
  EXPECT_EQ(Http("POST", url + "/v1/auth/prelogin", std::string(100000, ' ')).status, 413);
  // Blobs switched off.
  auto r = Http("POST", url + "/v1/blobs", R"({"size":5})", acc.token);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.code(), "blobs_disabled");
  // Oversized headers.
  EXPECT_EQ(Http("GET", url + "/healthz", "", "", {"X-Big: " + std::string(20000, 'a')}).status, 431);
}

TEST(RelayHttp, SlowHeadersAreCutOff) {
  TestRelay relay([](relay::Config& c) { c.HeaderTimeout = 300ms; });
  // A raw socket that sends half a request line and then nothing.
  std::string url = relay.URL();
  // The port is taken after the last colon of the URL.
  auto port = std::stoi(url.substr(url.rfind(':') + 1));
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  // Half a request line with no CRLF, so the server never sees a complete header.
  ASSERT_GT(::send(fd, "GET /heal", 9, 0), 0);
  // A 5-second receive timeout keeps recv from blocking forever if the server never closes.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  auto start = std::chrono::steady_clock::now();
  char buf[256];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  EXPECT_LE(n, 0);  // closed without an answer
  // The 300ms header timeout must close the connection well before 4 seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  ::close(fd);
}

}  // namespace
}  // namespace corvane::testing
