#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/thread.h"
#include "plugin/broker/connection_broker.h"

namespace plugin {
namespace {

using std::chrono::milliseconds;

TEST(ConnectionBrokerTest, KeepsAnnouncementsByServiceIdUntilTaken) {
  ConnectionBroker broker;
  ASSERT_TRUE(broker.Announce({1, "tcp", "127.0.0.1:1"}).ok());
  ASSERT_TRUE(broker.Announce({2, "unix", "/tmp/x"}).ok());
  ASSERT_TRUE(broker.Announce({1, "tcp", "127.0.0.1:9"}).ok());  // replaces the first
  EXPECT_EQ(broker.pending(), 2u);
  auto one = broker.Take(1);
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->address, "127.0.0.1:9");
  EXPECT_FALSE(broker.Take(1).has_value());
  EXPECT_FALSE(broker.Take(3).has_value());
  EXPECT_EQ(broker.pending(), 1u);
}

TEST(ConnectionBrokerTest, DropsAnnouncementsAfterTheirTime) {
  ConnectionBroker broker(milliseconds(20));
  ASSERT_TRUE(broker.Announce({7, "tcp", "a"}).ok());
  // Gone for takers at once when the time is up, and dropped from the table
  // by the expiry task soon after.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (broker.pending() != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  EXPECT_EQ(broker.pending(), 0u);
  EXPECT_FALSE(broker.Take(7).has_value());
  // A later announcement is kept again.
  ASSERT_TRUE(broker.Announce({7, "tcp", "b"}).ok());
  EXPECT_EQ(broker.pending(), 1u);
}

// A stream that announces without end holds no more than the cap; the
// announcements that would expire first make room, the newest stay.
TEST(ConnectionBrokerTest, HoldsNoMoreThanItsCapAndDropsTheOldestFirst) {
  ConnectionBroker broker(std::chrono::hours(1), 100);
  for (uint32_t id = 1; id <= 5000; ++id) ASSERT_TRUE(broker.Announce({id, "tcp", std::to_string(id)}).ok());
  EXPECT_EQ(broker.pending(), 100u);
  EXPECT_FALSE(broker.Take(1).has_value());
  EXPECT_FALSE(broker.Take(4900).has_value());
  for (uint32_t id = 4901; id <= 5000; ++id) {
    auto a = broker.Take(id);
    ASSERT_TRUE(a.has_value()) << id;
    EXPECT_EQ(a->address, std::to_string(id));
  }
  EXPECT_EQ(broker.pending(), 0u);
}

// A replaced announcement takes the new time; the cap counts service ids,
// so replacing one never pushes out another.
TEST(ConnectionBrokerTest, ReplacingAnAnnouncementRenewsItAndKeepsTheOthers) {
  ConnectionBroker broker(std::chrono::hours(1), 3);
  ASSERT_TRUE(broker.Announce({1, "tcp", "a"}).ok());
  ASSERT_TRUE(broker.Announce({2, "tcp", "b"}).ok());
  ASSERT_TRUE(broker.Announce({3, "tcp", "c"}).ok());
  ASSERT_TRUE(broker.Announce({1, "tcp", "a2"}).ok());  // now the newest
  ASSERT_TRUE(broker.Announce({2, "tcp", "b2"}).ok());
  EXPECT_EQ(broker.pending(), 3u);
  ASSERT_TRUE(broker.Announce({4, "tcp", "d"}).ok());  // pushes out 3, the oldest now
  EXPECT_FALSE(broker.Take(3).has_value());
  EXPECT_EQ(broker.Take(1)->address, "a2");
  EXPECT_EQ(broker.Take(2)->address, "b2");
  EXPECT_EQ(broker.Take(4)->address, "d");
}

TEST(ConnectionBrokerTest, AnExpiryThreadTheSystemRefusesIsAnErrorAndTheNextAnnouncementTriesAgain) {
  ConnectionBroker broker(std::chrono::hours(1));
  base::RefuseNextThreadStarts(1);
  base::Status refused = broker.Announce({1, "tcp", "a"});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "cannot start a thread: refused for a test");
  EXPECT_EQ(broker.pending(), 0u) << "an announcement that could not expire is not kept";
  ASSERT_TRUE(broker.Announce({2, "tcp", "b"}).ok());
  EXPECT_EQ(broker.Take(2)->address, "b");
}

TEST(ConnectionBrokerTest, DestroysCleanlyWithEntriesPending) {
  ConnectionBroker broker(std::chrono::hours(1));
  ASSERT_TRUE(broker.Announce({1, "tcp", "a"}).ok());
  EXPECT_EQ(broker.pending(), 1u);
}

}  // namespace
}  // namespace plugin
