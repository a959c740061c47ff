// Many blocking calls at once on one connection: each is answered from a
// thread of its own while the loop delivers, or refused at the bound, and
// every answer is the framework's.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plugin/h2services/provider_methods.h"
#include "plugin/h2services/served.h"
#include "plugin/provider/fixtures.h"

namespace plugin::h2services {
namespace {

TEST(BlockingCallsConcurrencyTest, ManyAtOnceAnsweredFromTheirThreadsOrRefusedAtTheBound) {
  constexpr size_t kBound = 8;
  constexpr int kCalls = 90;  // within one connection's 100 streams
  const std::shared_ptr<ProviderState> state = plugin::testing::StatusCakeState();
  h2::OnDemandThreads threads(kBound);
  testing::Served s;
  AddProviderMethods(*s.methods, state, threads);
  s.Open();

  std::vector<int32_t> ids;
  std::vector<std::string> wanted;
  for (int i = 0; i < kCalls; ++i) {
    gnplugin5::ImportResourceState::Request req;
    req.set_type_name(plugin::testing::kTestType);
    req.set_id(std::to_string(1000 + i));
    gnplugin5::ImportResourceState::Response direct;
    ImportResourceState(*state, req, &direct);
    wanted.push_back(direct.SerializeAsString());
    ids.push_back(s.Call("/gnplugin5.Provider/ImportResourceState", req.SerializeAsString()));
  }
  int answered = 0;
  int refused = 0;
  for (int i = 0; i < kCalls; ++i) {
    const auto& r = s.Await(ids[i]);
    if (r.status().code == h2::StatusCode::kResourceExhausted) {
      EXPECT_EQ(r.status().message, kTooManyBlockingCalls);
      ++refused;
      continue;
    }
    ASSERT_TRUE(r.status().ok()) << r.status().message;
    ASSERT_EQ(r.messages().size(), 1u);
    EXPECT_EQ(r.messages()[0], wanted[i]);
    ++answered;
  }
  EXPECT_EQ(answered + refused, kCalls);
  // The first calls find free threads whatever the timing.
  EXPECT_GE(answered, static_cast<int>(kBound));
}

}  // namespace
}  // namespace plugin::h2services
