// The client from many threads at once: the test-endpoint object, and the
// libcurl sender against the stand-in.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../fake_sender.h"
#include "../standin.h"
#include "apiclient/tests.h"

namespace apiclient {
namespace {

// The record (inside a TEST body, "Test" names the fixture base).
using Record = ::apiclient::Test;

using testing::FakeSender;
using testing::StandIn;

TEST(ApiConcurrentTestsTest, FirstCallsFromTwoThreadsShareOneBoundObject) {
  auto sender = FakeSender::Replying(R"({"Success":true,"InsertID":5})");
  auto client = testing::clientOver(sender);
  Tests* seen[2] = {nullptr, nullptr};
  bool ok[2] = {false, false};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      Tests& t = client->Tests();
      seen[i] = &t;
      auto r = t.Update(Record{});
      ok[i] = r.ok() && r->TestID == 5;
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(seen[0], seen[1]);
  EXPECT_EQ(seen[0], &client->Tests());
  EXPECT_TRUE(ok[0]);
  EXPECT_TRUE(ok[1]);
  EXPECT_EQ(sender->Requests().size(), 2u);
}

TEST(ApiConcurrentSenderTest, SixteenThreadsFiftyRequestsEach) {
  StandIn standin;
  START_STANDIN_OR_SKIP(standin);
  std::shared_ptr<Client> client = standin.client();
  ASSERT_NE(client, nullptr);
  constexpr int kThreads = 16;
  constexpr int kPairs = 25;  // an Update and a Detail each: 50 requests per thread
  std::vector<std::vector<int32_t>> ids(kThreads);
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      for (int j = 0; j < kPairs; ++j) {
        Record t;
        t.WebsiteName = "thread " + std::to_string(i) + " test " + std::to_string(j);
        t.WebsiteURL = "https://example.com/" + std::to_string(i) + "/" + std::to_string(j);
        t.Confirmation = j % 10;
        auto created = client->Tests().Update(t);
        if (!created.ok()) {
          failures[i] = created.error().message();
          return;
        }
        auto read = client->Tests().Detail(created->TestID);
        if (!read.ok()) {
          failures[i] = read.error().message();
          return;
        }
        if (read->WebsiteName != t.WebsiteName || read->WebsiteURL != t.WebsiteURL ||
            read->Confirmation != t.Confirmation || read->TestID != created->TestID) {
          failures[i] = "read back " + read->WebsiteName + " for " + t.WebsiteName;
          return;
        }
        ids[i].push_back(created->TestID);
      }
    });
  }
  for (auto& t : threads) t.join();
  std::set<int32_t> distinct;
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(failures[i], "") << "thread " << i;
    EXPECT_EQ(ids[i].size(), static_cast<size_t>(kPairs)) << "thread " << i;
    distinct.insert(ids[i].begin(), ids[i].end());
  }
  EXPECT_EQ(distinct.size(), static_cast<size_t>(kThreads * kPairs));
  EXPECT_EQ(standin.requests().size(), static_cast<size_t>(kThreads * kPairs * 2));
  EXPECT_LE(standin.apiConnections(), kThreads);
}

// Rounds of more requests at once than a small pool of idle handles would
// keep: every connection the sender opened is used again in the next round,
// so the connections never outnumber the requests that were in flight at
// once (a sender that closes the handles beyond its pool opens new ones in
// every round).
TEST(ApiConcurrentSenderTest, ConnectionsNeverOutnumberTheRequestsInFlight) {
  StandIn standin;
  START_STANDIN_OR_SKIP(standin);
  std::shared_ptr<Client> client = standin.client();
  ASSERT_NE(client, nullptr);
  constexpr int kThreads = 48;
  constexpr int kRounds = 4;
  std::vector<std::string> failures(kThreads);
  for (int round = 0; round < kRounds; ++round) {
    // Each request of the round is held 100 ms, so that they overlap.
    for (int i = 0; i < kThreads; ++i) standin.failNext({{"kind", "slow"}, {"delayMs", 100}});
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        TestList l = client->Tests().All();
        if (l.error) failures[i] = l.error->message();
      });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < kThreads; ++i) EXPECT_EQ(failures[i], "") << "round " << round << " thread " << i;
  }
  EXPECT_EQ(standin.requests().size(), static_cast<size_t>(kThreads * kRounds));
  EXPECT_LE(standin.apiConnections(), kThreads);
}

}  // namespace
}  // namespace apiclient
