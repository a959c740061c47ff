#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "plugin/grpc/broker.h"

namespace plugin {
namespace {

using std::chrono::milliseconds;

TEST(ConnectionBrokerTest, KeepsAnnouncementsByServiceIdUntilTaken) {
  ConnectionBroker broker;
  broker.Announce({1, "tcp", "127.0.0.1:1"});
  broker.Announce({2, "unix", "/tmp/x"});
  broker.Announce({1, "tcp", "127.0.0.1:9"});  // replaces the first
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
  broker.Announce({7, "tcp", "a"});
  // Gone for takers at once when the time is up, and dropped from the table
  // by the expiry task soon after.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (broker.pending() != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  EXPECT_EQ(broker.pending(), 0u);
  EXPECT_FALSE(broker.Take(7).has_value());
  // A later announcement is kept again.
  broker.Announce({7, "tcp", "b"});
  EXPECT_EQ(broker.pending(), 1u);
}

TEST(ConnectionBrokerTest, DestroysCleanlyWithEntriesPending) {
  ConnectionBroker broker(std::chrono::hours(1));
  broker.Announce({1, "tcp", "a"});
  EXPECT_EQ(broker.pending(), 1u);
}

}  // namespace
}  // namespace plugin
