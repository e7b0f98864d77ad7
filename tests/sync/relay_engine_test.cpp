// Two installations syncing through one account on the real relay server on
// 127.0.0.1 (text, image, file list, deletions), and a third account that
// sees none of it. Only public operations of the store, the engine and the
// relay client are used.
#include <gtest/gtest.h>

#include "base/fs.h"
#include "relay_fixture.h"
#include "store/store.h"
#include "sync/engine.h"
#include "sync/relay_client.h"
#include "sync_machine.h"
#include "test_transport.h"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;

// The relay client without its notices: cycles then come only from Sync(),
// which keeps the cycle counting of the test exact. Watch itself is covered
// by the transport contract.
class QuietRelay final : public sync::Transport {
 public:
  explicit QuietRelay(std::unique_ptr<sync::RelayClient> c) : c_(std::move(c)) {}
  base::Status Close() override { return c_->Close(); }
  base::Result<base::Bytes> GetBlob(const base::Context& ctx, const std::string& key) override {
    return c_->GetBlob(ctx, key);
  }
  base::Result<wire::Limits> Limits(const base::Context& ctx) override { return c_->Limits(ctx); }
  std::string Name() const override { return c_->Name(); }
  base::Result<sync::PullResult> Pull(const base::Context& ctx, const std::string& cursor) override {
    return c_->Pull(ctx, cursor);
  }
  base::Status Push(const base::Context& ctx, const std::vector<Record>& records) override {
    return c_->Push(ctx, records);
  }
  base::Result<std::string> PutBlob(const base::Context& ctx, std::span<const uint8_t> blob) override {
    return c_->PutBlob(ctx, blob);
  }
  base::Status Watch(const base::Context& ctx, std::function<void()>) override {
    while (!ctx.Done()) (void)ctx.Sleep(50ms);
    return ctx.Err();
  }

 private:
  std::unique_ptr<sync::RelayClient> c_;
};

std::string signIn(const std::string& url, const std::string& email, bool create) {
  auto c = sync::NewRelayClient(url, "");
  const base::Bytes auth(32, 4), salt(16, 5), check(63, 6);
  auto s = create ? c->Register(base::Context::Background(), email, auth, salt, wire::KDF{"argon2id", 64, 1, 1},
                                check, "setup")
                  : c->Login(base::Context::Background(), email, auth, "setup");
  EXPECT_TRUE(s) << s.error().Text();
  return s ? s->Token : "";
}

// An installation syncing through the account that token signs in to.
struct Machine : SyncMachine {
  Machine(const std::string& url, const std::string& token, sync::Keys keys, std::string device)
      : SyncMachine([&](base::Clock*) { return std::make_unique<QuietRelay>(sync::NewRelayClient(url, token)); },
                    std::move(keys), std::move(device), "", url) {}
};

TEST(RelayEngine, TwoMachinesThroughOneAccountAndAThirdAccountSeesNothing) {
  TestRelay relay;
  const std::string url = relay.URL();
  std::string tokenA = signIn(url, "shared@example.com", true);
  std::string tokenB = signIn(url, "shared@example.com", false);
  std::string tokenC = signIn(url, "stranger@example.com", true);
  Machine a(url, tokenA, TestKeys(), "machine-a");
  Machine b(url, tokenB, TestKeys(), "machine-b");

  int64_t pinned = a.Add("text", "pinned on A");
  ASSERT_TRUE(a.db->SetPinned(pinned, true));
  const auto png = MakePNG(32, 16, 0x40);
  int64_t image = a.Add("image", "", png);
  ASSERT_TRUE(base::MakeDirs(a.data / "docs", 0755));
  WriteFileOrDie(a.data / "docs/report.txt", "quarterly numbers");
  WriteFileOrDie(a.data / "docs/logo.bin", std::string("\x00\x01\x02", 3));
  int64_t files = a.Add("files", a.data / "docs/report.txt" + "\n" + a.data / "docs/logo.bin");
  ASSERT_TRUE(a.db->RequestSync(files));
  b.Add("text", "hello from B");

  a.Sync();
  b.Sync();
  a.Sync();
  ASSERT_EQ(a.Size(), 4u) << a.logs.All();
  ASSERT_EQ(b.Size(), 4u) << b.logs.All();
  EXPECT_TRUE(a.Find("text", "hello from B"));
  auto bp = b.Find("text", "pinned on A");
  ASSERT_TRUE(bp);
  EXPECT_TRUE(bp->Pinned);
  auto bi = b.Find("image", "");
  ASSERT_TRUE(bi);
  EXPECT_EQ(*b.db->Image(bi->ID), png);
  EXPECT_EQ(bi->UID, a.db->Get(image)->UID);
  auto bf = b.Find("files", "");
  ASSERT_TRUE(bf);
  const std::string dir = b.data / ("files/" + sync::shortID(bf->UID));
  EXPECT_EQ(ReadFileOrDie(dir + "/report.txt"), "quarterly numbers");
  EXPECT_EQ(ReadFileOrDie(dir + "/logo.bin"), std::string("\x00\x01\x02", 3));
  // The pull cursor is the server's sequence number.
  EXPECT_NE(*a.db->MetaGet("sync.account.cursor"), "");

  // Deletions both ways.
  const int64_t later = std::max(a.clock.NowMs(), b.clock.NowMs()) + 1000;
  a.clock.SetNowMs(later);
  b.clock.SetNowMs(later);
  ASSERT_TRUE(a.db->Delete(a.Find("text", "hello from B")->ID, ""));
  ASSERT_TRUE(b.db->Delete(bi->ID, ""));
  a.Sync();
  b.Sync();
  a.Sync();
  for (Machine* m : {&a, &b}) {
    EXPECT_FALSE(m->Find("text", "hello from B"));
    EXPECT_FALSE(m->Find("image", ""));
    EXPECT_EQ(m->Size(), 2u);
    EXPECT_EQ(m->rec.LastEnd().Error, "");
  }

  // Another account, even with the same keys, sees nothing of it.
  Machine c(url, tokenC, TestKeys(), "machine-c");
  c.Sync();
  EXPECT_EQ(c.Size(), 0u);
  EXPECT_EQ(c.rec.LastEnd().Error, "");
}

}  // namespace
}  // namespace corvane::testing
