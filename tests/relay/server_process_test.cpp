// corvane-relay as a process: flags and their environment forms, the
// "listening on" line, and a graceful stop on SIGTERM that keeps every answered
// write.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "relay/config.h"
#include "relay_fixture.h"
#include "relay_process.h"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;

// The flag sets max item bytes to 1234 and overrides the environment's 99. The data directory and
// the blobs switch come only from the environment.
TEST(RelayProcess, StartsFromFlagsAndEnvironmentAndStopsOnSigterm) {
  TempDir dir;
  RelayProcess p({"--listen", "127.0.0.1:0", "--max-item-bytes=1234"},
                 {"CORVANE_RELAY_DATA=" + dir.path(), "CORVANE_RELAY_BLOBS=false", "CORVANE_RELAY_MAX_ITEM_BYTES=99"});
  // Returns the URL from the "listening on" line, or "" if the process did not get that far.
  std::string url = p.WaitListening();
  ASSERT_FALSE(url.empty()) << p.Err();
  EXPECT_TRUE(url.starts_with("http://127.0.0.1:"));
  // The flag wins over the environment; the environment sets what no flag sets.
  EXPECT_EQ(Http("GET", url + "/v1/limits").json(), (base::Json{{"maxItemBytes", 1234}, {"blobs", false}}));
  // The data directory came from CORVANE_RELAY_DATA.
  EXPECT_TRUE(base::PathExists(dir / "relay.db"));

  // Writes racing with SIGTERM: every answered one is there after a restart.
  auto acc = RegisterAccount(url, "sig@example.com");
  // Counts only PUTs answered with 200. The writer stops at the first other status, such as 0 once
  // the process is gone; each request has a 3-second timeout.
  std::atomic<int> answered{0};
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; !stop; i++) {
      // "{:064x}" gives each write its own 64-character id; for example, i = 255 gives 62 zeros
      // followed by "ff".
      auto a = Http("PUT", url + "/v1/items", Items({RecordJson(fmt::format("{:064x}", i), 1, 16)}), acc.token, {},
                    3000);
      if (a.status != 200) break;
      answered++;
    }
  });
  // Gives the writer time to land some writes before the signal arrives.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(p.Stop(SIGTERM), 0);
  // Set after Stop returns. The writer usually has already ended by then, because its requests
  // start failing.
  stop = true;
  writer.join();
  std::string err = p.Err();
  EXPECT_NE(err.find("shutting down"), std::string::npos);
  EXPECT_EQ(err.find(acc.token), std::string::npos);  // no secrets in the log

  RelayProcess again({"--listen=127.0.0.1:0", "--data", dir.path()});
  std::string url2 = again.WaitListening();
  ASSERT_FALSE(url2.empty()) << again.Err();
  auto page = Http("GET", url2 + "/v1/items?since=0&limit=1000", "", acc.token).json();
  // At least as many records as answered writes: every acknowledged write survived the restart.
  // More are allowed because a write can be stored while its answer is lost.
  EXPECT_GE(static_cast<int>(page["items"].size()), answered.load());
  EXPECT_GT(answered.load(), 0);
  EXPECT_EQ(again.Stop(SIGINT), 0);
}

TEST(RelayProcess, BadFlagsExitWithUsage) {
  // Each argument list gets its own fresh data directory, so only the flag under test can cause
  // the failure.
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"--nope"}, {"--max-item-bytes", "x"}, {"--token-ttl", "soon"}, {"--tls-cert", "/x.pem"},
           {"--signed-url-ttl", "1h"}, {"--listen", "127.0.0.1"}}) {
    SCOPED_TRACE(args[0]);
    TempDir dir;
    args.push_back("--data=" + dir.path());
    auto r = RunProcess([&] {
      std::vector<std::string> v{BinDir() + "/corvane-relay"};
      v.insert(v.end(), args.begin(), args.end());
      return v;
    }(), {}, 20);
    EXPECT_NE(r.exit_code, 0);
    EXPECT_FALSE(r.err.empty());
  }
  // The help text must list the environment variable forms.
  auto help = RunProcess({BinDir() + "/corvane-relay", "--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("CORVANE_RELAY_"), std::string::npos);
}

TEST(RelayConfig, DurationsAndDefaults) {
  struct {
    const char* text;
    long long ms;
  } ok[] = {{"500ms", 500}, {"30s", 30000}, {"15m", 900000}, {"2h", 7200000}, {"90d", 7776000000}, {"7", 7000}};
  for (auto& c : ok) EXPECT_EQ(relay::ParseDuration(c.text).value().count(), c.ms) << c.text;
  // Rejected inputs are: empty, a unit with no number, an unknown unit, a negative value and a
  // fraction.
  for (const char* bad : {"", "m", "5x", "-5s", "1.5s"}) EXPECT_FALSE(relay::ParseDuration(bad)) << bad;

  // With only HOME set, the data directory falls under ~/.local/share.
  auto cfg = relay::ParseConfig({}, base::MapEnv({{"HOME", "/home/u"}}));
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->Listen, "127.0.0.1:8787");
  EXPECT_EQ(cfg->DataDir, "/home/u/.local/share/corvane-relay");
  // 26214400 bytes is 25 × 1024 × 1024.
  EXPECT_EQ(cfg->MaxItemBytes, 26214400);
  EXPECT_TRUE(cfg->Blobs);
  EXPECT_EQ(cfg->TokenTTL, std::chrono::hours(24 * 90));
  EXPECT_LE(cfg->SignedURLTTL, std::chrono::minutes(15));
  // XDG_DATA_HOME takes the place of the HOME path, and the --blobs flag wins over the
  // environment's "0".
  auto xdg = relay::ParseConfig({"--blobs"}, base::MapEnv({{"XDG_DATA_HOME", "/x"}, {"CORVANE_RELAY_BLOBS", "0"}}));
  ASSERT_TRUE(xdg);
  EXPECT_EQ(xdg->DataDir, "/x/corvane-relay");
  EXPECT_TRUE(xdg->Blobs);
}

}  // namespace
}  // namespace corvane::testing
