// Blobs on the relay server: reservation, signed upload and download
// addresses, write-once uploads, references from records and collection.
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "relay_fixture.h"

namespace corvane::testing {
namespace {

using base::Json;
using namespace std::chrono_literals;

// The blob key and the signed upload address that come back from POST /v1/blobs.
struct Reserved {
  std::string key;
  std::string upload;
};

// Fields are empty when the answer is not a JSON object with those members.
Reserved reserve(const std::string& url, const std::string& token, int64_t size) {
  auto a = Http("POST", url + "/v1/blobs", base::DumpJson(Json{{"size", size}}), token);
  EXPECT_EQ(a.status, 200) << a.body;
  return {a.json().value("key", ""), a.json().value("uploadUrl", "")};
}

// Replaces the value of one query parameter and keeps the rest; `name=` must be present. For
// example, "…?exp=5&sig=ab" with name "exp" and value "9" gives "…?exp=9&sig=ab".
std::string replaceParam(std::string u, const std::string& name, const std::string& value) {
  auto p = u.find(name + "=");
  auto e = u.find('&', p);
  return u.substr(0, p + name.size() + 1) + value + (e == std::string::npos ? "" : u.substr(e));
}

// A record with updatedAt 10 that declares a blob and the size it claims for it.
Json blobRecord(const std::string& id, const std::string& key, int64_t size) {
  Json j = RecordJson(id, 10);
  j["blobKey"] = key;
  j["blobSize"] = size;
  return j;
}

TEST(RelayBlobs, UploadReferenceDownload) {
  TestRelay relay;
  std::string url = relay.URL();
  auto acc = RegisterAccount(url, "b@example.com");
  // Filling with i*7 visits all 256 byte values, including NUL, so the round trip checks binary
  // content.
  std::string data(100000, '\0');
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>(i * 7);
  auto r = reserve(url, acc.token, static_cast<int64_t>(data.size()));
  // Blob keys are 32 characters long.
  EXPECT_EQ(r.key.size(), 32u);
  EXPECT_TRUE(r.upload.starts_with(url + "/v1/blob-data/" + r.key + "?"));
  // Not referencable before the upload.
  EXPECT_EQ(Http("PUT", url + "/v1/items", Items({blobRecord(std::string(64, 'a'), r.key, 100000)}), acc.token).code(),
            "bad_blob");
  // The key cannot be looked up until the upload has finished.
  EXPECT_EQ(Http("GET", url + "/v1/blobs/" + r.key, "", acc.token).status, 404);

  // The upload needs no bearer token: the address is the permission.
  auto up = Http("PUT", r.upload, data, "", {"Content-Type: application/octet-stream"});
  // The empty token means no Authorization header is sent.
  ASSERT_EQ(up.status, 200) << up.body;
  // Write-once.
  EXPECT_EQ(Http("PUT", r.upload, data).status, 409);

  // A declared size of 99999 for a 100000-byte blob is refused.
  EXPECT_EQ(Http("PUT", url + "/v1/items", Items({blobRecord(std::string(64, 'a'), r.key, 99999)}), acc.token).code(),
            "bad_blob");
  // The same record id is accepted once the declared size matches.
  ASSERT_EQ(Http("PUT", url + "/v1/items", Items({blobRecord(std::string(64, 'a'), r.key, 100000)}), acc.token).status,
            200);

  auto loc = Http("GET", url + "/v1/blobs/" + r.key, "", acc.token);
  ASSERT_EQ(loc.status, 200);
  EXPECT_EQ(loc.json()["size"], 100000);
  // The download address comes from the lookup answer and is fetched without a token.
  auto down = Http("GET", loc.json()["url"].get<std::string>());
  EXPECT_EQ(down.status, 200);
  EXPECT_EQ(down.body, data);
  EXPECT_EQ(down.headers["content-type"], "application/octet-stream");
}

TEST(RelayBlobs, SizesMustMatchTheReservation) {
  TestRelay relay([](relay::Config& c) { c.MaxItemBytes = 3000; });
  std::string url = relay.URL();
  auto acc = RegisterAccount(url, "s@example.com");
  // Zero, negative and one-past-the-limit sizes must each get a 4xx answer.
  for (int64_t bad : {int64_t(0), int64_t(-1), relay.config().MaxBlobBytes() + 1}) {
    SCOPED_TRACE(bad);
    auto a = Http("POST", url + "/v1/blobs", base::DumpJson(Json{{"size", bad}}), acc.token);
    EXPECT_GE(a.status, 400);
    EXPECT_LT(a.status, 500);
  }
  // A size given as a string instead of a number is a bad request.
  EXPECT_EQ(Http("POST", url + "/v1/blobs", R"({"size":"5"})", acc.token).status, 400);

  // The reservation is for 10 bytes. "short" has 5, "much too long" has 13 and "just right" has
  // exactly 10.
  auto r = reserve(url, acc.token, 10);
  EXPECT_EQ(Http("PUT", r.upload, "short").code(), "bad_size");
  EXPECT_EQ(Http("PUT", r.upload, "much too long").code(), "bad_size");
  // Failed attempts leave the reservation open and nothing behind.
  EXPECT_EQ(Http("PUT", r.upload, "just right").status, 200);
  std::error_code ec;
  // The staging directory must be left empty. With ec passed, a missing directory makes is_empty
  // return false instead of throwing.
  EXPECT_TRUE(std::filesystem::is_empty(relay.dataDir() + "/blobs/.uploads", ec));
}

TEST(RelayBlobs, SignedAddressesCannotBeBentOrReused) {
  // The fake time is in milliseconds and has 13 digits, which is why 13 characters are taken after
  // "exp=" below.
  base::FakeClock clock(1'800'000'000'000);
  TestRelay relay([](relay::Config& c) { c.SignedURLTTL = 2min; }, &clock);
  std::string url = relay.URL();
  auto a = RegisterAccount(url, "a@example.com");
  auto b = RegisterAccount(url, "b@example.com");
  auto ra = reserve(url, a.token, 4);
  auto rb = reserve(url, b.token, 4);
  std::string exp = ra.upload.substr(ra.upload.find("exp=") + 4, 13);
  struct Case {
    const char* name;
    std::string address;
    int status;
  } cases[] = {
      {"signature changed", replaceParam(ra.upload, "sig", std::string(64, '0')), 403},
      {"signature missing", ra.upload.substr(0, ra.upload.find("&sig=")), 403},
      {"size changed", replaceParam(ra.upload, "size", "5"), 403},
      {"expiry extended", replaceParam(ra.upload, "exp", std::to_string(std::stoll(exp) + 60000)), 403},
      {"other account", replaceParam(ra.upload, "acct", b.id), 403},
      {"other key", [&] {
         std::string u = ra.upload;
         return u.replace(u.find(ra.key), 32, rb.key);
       }(), 403},
      {"key with path", [&] {
         std::string u = ra.upload;
         return u.replace(u.find(ra.key), 32, "..%2F..%2Frelay.db");
       }(), 404},
  };
  // Every case sends 4 bytes, matching the reserved size, so only the altered part of the address
  // can cause the rejection.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Http("PUT", c.address, "abcd").status, c.status);
  }
  // An upload address does not download, and vice versa.
  EXPECT_EQ(Http("GET", ra.upload).status, 403);
  // The rejected attempts did not use up the reservation, so the untouched address still uploads.
  ASSERT_EQ(Http("PUT", ra.upload, "abcd").status, 200);
  std::string down = Http("GET", url + "/v1/blobs/" + ra.key, "", a.token).json()["url"];
  EXPECT_EQ(Http("PUT", down, "abcd").status, 403);
  EXPECT_EQ(Http("GET", down).body, "abcd");
  // Another account cannot get an address for a's blob.
  EXPECT_EQ(Http("GET", url + "/v1/blobs/" + ra.key, "", b.token).status, 404);
  // A key with an encoded path gets 404, not a file outside the blob store.
  EXPECT_EQ(Http("GET", url + "/v1/blobs/..%2Frelay.db", "", a.token).status, 404);
  // Nor reference it from its own records.
  EXPECT_EQ(Http("PUT", url + "/v1/items", Items({blobRecord(std::string(64, 'b'), ra.key, 4)}), b.token).code(),
            "bad_blob");
  // Addresses expire.
  clock.Advance(3min);
  // The 3 minutes advanced exceed the 2-minute TTL, so the download address has expired.
  EXPECT_EQ(Http("GET", down).status, 403);
  // rb.upload was never used, yet it has expired too.
  EXPECT_EQ(Http("PUT", rb.upload, "abcd").status, 403);
}

TEST(RelayBlobs, UnreferencedBlobsAreCollectedAfterTheGracePeriod) {
  base::FakeClock clock(1'800'000'000'000);
  TestRelay relay([](relay::Config& c) { c.BlobGrace = 1h; }, &clock);
  std::string url = relay.URL();
  auto acc = RegisterAccount(url, "gc@example.com");
  // The roles are: `kept` stays referenced, `dropped` is uploaded but never referenced, `replaced`
  // loses its record to a tombstone, and `never` is reserved but not uploaded.
  auto kept = reserve(url, acc.token, 3);
  auto dropped = reserve(url, acc.token, 3);
  auto replaced = reserve(url, acc.token, 3);
  auto never = reserve(url, acc.token, 3);
  for (auto* r : {&kept, &dropped, &replaced}) ASSERT_EQ(Http("PUT", r->upload, "xyz").status, 200);
  ASSERT_EQ(Http("PUT", url + "/v1/items",
                 Items({blobRecord(std::string(64, '1'), kept.key, 3), blobRecord(std::string(64, '2'), replaced.key, 3)}),
                 acc.token)
                .status,
            200);
  // A newer tombstone replaces the record that held `replaced`.
  Json tomb = {{"id", std::string(64, '2')}, {"updatedAt", 20}, {"deleted", true}, {"deviceId", "d"}};
  // updatedAt 20 is newer than the record's 10, so the tombstone wins and the blob loses its
  // reference.
  ASSERT_EQ(Http("PUT", url + "/v1/items", Items({tomb}), acc.token).status, 200);

  auto exists = [&](const std::string& key) {
    // Blob files sit under blobs/<first two key characters>/<key>.
    return std::filesystem::exists(relay.dataDir() + "/blobs/" + key.substr(0, 2) + "/" + key);
  };
  // This first pass runs at the start time, inside the 1-hour grace period.
  relay.server().CollectGarbage();
  EXPECT_TRUE(exists(dropped.key));  // still within the grace period
  // Two hours pass, beyond the grace period, so unreferenced blobs are now due.
  clock.Advance(2h);
  relay.server().CollectGarbage();
  EXPECT_TRUE(exists(kept.key));
  EXPECT_FALSE(exists(dropped.key));
  EXPECT_FALSE(exists(replaced.key));
  EXPECT_EQ(Http("GET", url + "/v1/blobs/" + kept.key, "", acc.token).status, 200);
  EXPECT_EQ(Http("GET", url + "/v1/blobs/" + dropped.key, "", acc.token).status, 404);
  // The unused reservation is gone: its address has expired, so the upload gets 403.
  EXPECT_EQ(Http("PUT", never.upload, "xyz").status, 403);  // expired and collected
}

TEST(RelayBlobs, AccountDeletionRemovesBlobFiles) {
  TestRelay relay;
  std::string url = relay.URL();
  auto acc = RegisterAccount(url, "del@example.com");
  auto r = reserve(url, acc.token, 3);
  ASSERT_EQ(Http("PUT", r.upload, "xyz").status, 200);
  std::string path = relay.dataDir() + "/blobs/" + r.key.substr(0, 2) + "/" + r.key;
  ASSERT_TRUE(std::filesystem::exists(path));
  ASSERT_EQ(Http("DELETE", url + "/v1/account", "", acc.token).status, 200);
  EXPECT_FALSE(std::filesystem::exists(path));
  // Once the account is deleted, the upload address gets 404 rather than 403.
  EXPECT_EQ(Http("PUT", r.upload, "xyz").status, 404);
}

TEST(RelayBlobs, DataDirectoryIsPrivate) {
  TestRelay relay;
  struct stat st {};
  // The server key must be 32 bytes with mode 0600. The database and the blob directory must carry
  // no group or other permission bits.
  ASSERT_EQ(::stat((relay.dataDir() + "/server.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  ASSERT_EQ(::stat((relay.dataDir() + "/relay.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u);
  ASSERT_EQ(::stat((relay.dataDir() + "/blobs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u);
}

}  // namespace
}  // namespace corvane::testing
