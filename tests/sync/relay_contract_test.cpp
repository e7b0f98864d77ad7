// The Transport contract, run against the relay client talking to the real
// relay server on 127.0.0.1.
#include <gtest/gtest.h>

#include "relay_fixture.h"
#include "sync/relay_client.h"
#include "transport_contract.h"

namespace corvane::testing {
namespace {

// One account on a fresh server; every client is another signed-in device.
class RelayRemote : public ContractRemote {
 public:
  RelayRemote() {
    auto c = sync::NewRelayClient(relay_.URL(), "");
    auto s = c->Register(base::Context::Background(), "contract@example.com", base::Bytes(32, 1),
                         base::Bytes(16, 2), wire::KDF{"argon2id", 64, 1, 1}, base::Bytes(63, 3), "first");
    EXPECT_TRUE(s) << s.error().Text();
  }
  std::unique_ptr<sync::Transport> NewClient() override {
    auto c = sync::NewRelayClient(relay_.URL(), "");
    auto s = c->Login(base::Context::Background(), "contract@example.com", base::Bytes(32, 1), "device");
    EXPECT_TRUE(s) << s.error().Text();
    return c;
  }

 private:
  TestRelay relay_;
};

INSTANTIATE_TEST_SUITE_P(Relay, TransportContract,
                         ::testing::Values(ContractCase{"relay", [] { return std::make_unique<RelayRemote>(); }}),
                         ContractCaseName);

}  // namespace
}  // namespace corvane::testing
