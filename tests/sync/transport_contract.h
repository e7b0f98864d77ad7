// The Transport contract as tests, for any transport.
//
// A transport under test provides a ContractRemote: one remote side (a shared
// folder, a relay account) that any number of clients can be opened on. Include
// this header in exactly one test source of an executable and instantiate:
//
//   INSTANTIATE_TEST_SUITE_P(Folder, TransportContract,
//       ::testing::Values(ContractCase{"folder", [] { return std::make_unique<FolderRemote>(); }}),
//       ContractCaseName);
//
// The suite relies only on what the engine relies on: records pushed by one
// client reach another through Pull (following the cursor and "more"), the last
// record pulled for an identifier is the latest pushed, blobs round-trip
// exactly, Watch reports another client's push and returns the context's error
// when cancelled, and cancelled calls fail.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/context.h"
#include "sync/transport.h"

namespace corvane::testing {

class ContractRemote {
 public:
  virtual ~ContractRemote() = default;
  // A new client of this remote (a second machine, or the same one restarted).
  virtual std::unique_ptr<sync::Transport> NewClient() = 0;
  // Lets time pass for the clients' Watch (advance a fake clock; nothing for
  // transports that are told of changes).
  virtual void Tick() {}
};

struct ContractCase {
  std::string name;
  std::function<std::unique_ptr<ContractRemote>()> make;
};

inline std::string ContractCaseName(const ::testing::TestParamInfo<ContractCase>& info) { return info.param.name; }

class TransportContract : public ::testing::TestWithParam<ContractCase> {
 protected:
  void SetUp() override { remote_ = GetParam().make(); }
  ContractRemote& remote() { return *remote_; }

  static wire::Record Rec(int n, int64_t at, bool deleted = false) {
    wire::Record r;
    r.ID = fmt::format("{:064x}", n);
    r.UpdatedAt = at;
    r.Deleted = deleted;
    r.DeviceID = "device-" + std::to_string(n % 3);
    if (!deleted) {
      r.Nonce = base::Bytes(24, static_cast<uint8_t>(n));
      r.Ciphertext = base::Bytes(40 + n, static_cast<uint8_t>(n + 1));
    }
    return r;
  }

  // Every record from cursor on, following "more"; the cursor reached is returned through cursor.
  static std::vector<wire::Record> PullAll(sync::Transport& t, std::string& cursor) {
    std::vector<wire::Record> out;
    for (int page = 0; page < 1000; ++page) {
      auto res = t.Pull(base::Context::Background(), cursor);
      EXPECT_TRUE(res) << res.error().Text();
      if (!res) break;
      out.insert(out.end(), res->Records.begin(), res->Records.end());
      bool moved = res->Cursor != cursor;
      cursor = res->Cursor;
      if (!res->More || !moved) break;
    }
    return out;
  }

  // The state a puller ends in: the last record per identifier.
  static std::map<std::string, wire::Record> Latest(const std::vector<wire::Record>& recs) {
    std::map<std::string, wire::Record> m;
    for (const auto& r : recs) m[r.ID] = r;
    return m;
  }

  static wire::Record Envelope(wire::Record r) {
    r.Seq = 0;  // assigned by some transports
    return r;
  }

 private:
  std::unique_ptr<ContractRemote> remote_;
};

TEST_P(TransportContract, NameLimitsCloseAndAnEmptyRemote) {
  auto t = remote().NewClient();
  const std::string name = t->Name();
  EXPECT_FALSE(name.empty());
  EXPECT_EQ(remote().NewClient()->Name(), name);
  auto lim = t->Limits(base::Context::Background());
  ASSERT_TRUE(lim) << lim.error().Text();
  EXPECT_GE(lim->MaxItemBytes, 0);
  std::string cursor;
  EXPECT_TRUE(PullAll(*t, cursor).empty());
  EXPECT_TRUE(t->Push(base::Context::Background(), {}));
  EXPECT_TRUE(t->Close());
}

TEST_P(TransportContract, RecordsReachAnotherClient) {
  auto writer = remote().NewClient();
  std::vector<wire::Record> batch;
  for (int i = 1; i <= 30; ++i) batch.push_back(Rec(i, 1000 + i));
  ASSERT_TRUE(writer->Push(base::Context::Background(), batch));

  auto reader = remote().NewClient();
  std::string cursor;
  auto got = Latest(PullAll(*reader, cursor));
  ASSERT_EQ(got.size(), batch.size());
  for (const auto& r : batch) {
    SCOPED_TRACE(r.ID);
    ASSERT_TRUE(got.contains(r.ID));
    EXPECT_EQ(Envelope(got[r.ID]), r);
  }
  // Nothing new: the next pull from where the reader stands brings nothing again.
  EXPECT_TRUE(PullAll(*reader, cursor).empty());

  // New records after that point arrive, and only they.
  ASSERT_TRUE(writer->Push(base::Context::Background(), {Rec(99, 5000)}));
  auto more = PullAll(*reader, cursor);
  ASSERT_EQ(more.size(), 1u);
  EXPECT_EQ(Envelope(more[0]), Rec(99, 5000));
}

TEST_P(TransportContract, TombstoneReplacesTheEarlierRecord) {
  auto writer = remote().NewClient();
  ASSERT_TRUE(writer->Push(base::Context::Background(), {Rec(7, 1000), Rec(8, 1000)}));
  ASSERT_TRUE(writer->Push(base::Context::Background(), {Rec(7, 2000, /*deleted=*/true)}));
  auto reader = remote().NewClient();
  std::string cursor;
  auto got = Latest(PullAll(*reader, cursor));
  ASSERT_TRUE(got.contains(Rec(7, 0).ID));
  const auto& t = got[Rec(7, 0).ID];
  EXPECT_TRUE(t.Deleted);
  EXPECT_EQ(t.UpdatedAt, 2000);
  EXPECT_TRUE(t.Nonce.empty() && t.Ciphertext.empty() && t.BlobKey.empty());
  EXPECT_FALSE(got[Rec(8, 0).ID].Deleted);
}

TEST_P(TransportContract, BlobsRoundTripExactly) {
  auto writer = remote().NewClient();
  auto reader = remote().NewClient();
  auto lim = writer->Limits(base::Context::Background());
  ASSERT_TRUE(lim);
  if (!lim->Blobs) GTEST_SKIP() << "this remote takes no blobs";
  base::Bytes big(1 << 20);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7 + i / 251);
  const base::Bytes blobs[] = {base::Bytes{1}, base::Bytes(17, 0), big};
  std::vector<std::string> keys;
  for (const auto& b : blobs) {
    auto key = writer->PutBlob(base::Context::Background(), b);
    ASSERT_TRUE(key) << key.error().Text();
    EXPECT_FALSE(key->empty());
    keys.push_back(*key);
  }
  EXPECT_NE(keys[0], keys[1]);
  for (size_t i = 0; i < keys.size(); ++i) {
    SCOPED_TRACE(i);
    auto got = reader->GetBlob(base::Context::Background(), keys[i]);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, blobs[i]);
  }
  // A key that was never handed out is an error, whatever its form.
  std::string unknown = keys[0];
  unknown[0] = unknown[0] == '0' ? '1' : '0';
  EXPECT_FALSE(reader->GetBlob(base::Context::Background(), unknown));
}

TEST_P(TransportContract, WatchReportsAnotherClientsPushAndEndsWithTheContext) {
  auto watcher = remote().NewClient();
  auto writer = remote().NewClient();
  ASSERT_TRUE(writer->Push(base::Context::Background(), {Rec(41, 4141)}));
  auto [ctx, stop] = base::Context::Background().WithCancel();
  std::atomic<int> calls{0};
  base::Status result;
  std::jthread th([&] { result = watcher->Watch(ctx, [&] { ++calls; }); });

  auto waitFor = [&](auto pred) {
    for (int i = 0; i < 3000 && !pred(); ++i) {
      remote().Tick();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pred();
  };
  // Spurious calls are allowed; a push must be followed by at least one call.
  waitFor([&] { return calls.load() > 0; });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const int before = calls.load();
  ASSERT_TRUE(writer->Push(base::Context::Background(), {Rec(42, 4242)}));
  EXPECT_TRUE(waitFor([&] { return calls.load() > before; }));

  stop.request_stop();
  th.join();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().Is(base::Errc::Canceled)) << result.error().Text();
}

TEST_P(TransportContract, CancelledCallsFail) {
  auto t = remote().NewClient();
  auto [ctx, stop] = base::Context::Background().WithCancel();
  stop.request_stop();
  EXPECT_FALSE(t->Push(ctx, {Rec(1, 1)}));
  EXPECT_FALSE(t->PutBlob(ctx, base::Bytes{1, 2, 3}));
  auto fresh = remote().NewClient();
  std::string cursor;
  EXPECT_TRUE(PullAll(*fresh, cursor).empty());  // the cancelled push stored nothing
}

}  // namespace corvane::testing
