// OnDemandThreads: work runs off the caller's thread, at most the bound at
// once; a thread whose work is done takes the next work while it waits,
// and ends when none comes in its time or when the pool is destroyed.
#include "plugin/h2/blocking_calls.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/thread.h"
#include "support/eventually.h"

namespace plugin::h2 {
namespace {

using namespace std::chrono_literals;

using sctest::Eventually;

TEST(OnDemandThreadsTest, AtMostTheBoundAtOnceAndTheBoundGivesBack) {
  OnDemandThreads pool(2);
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> started{0};
  const auto blocked = [&] {
    ++started;
    std::unique_lock lock(mu);
    cv.wait_for(lock, 20s, [&] { return release; });
  };
  ASSERT_TRUE(pool.Run(blocked));
  ASSERT_TRUE(pool.Run(blocked));
  bool third_ran = false;
  EXPECT_FALSE(pool.Run([&] { third_ran = true; }));
  ASSERT_TRUE(Eventually([&] { return started == 2; }));
  EXPECT_EQ(pool.running(), 2u);
  {
    const std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(Eventually([&] { return pool.running() == 0; }));
  std::atomic<bool> fourth_ran{false};
  EXPECT_TRUE(pool.Run([&] { fourth_ran = true; }));
  EXPECT_TRUE(Eventually([&] { return fourth_ran.load(); }));
  EXPECT_FALSE(third_ran);  // refused work never runs
}

TEST(OnDemandThreadsTest, AnIdleThreadTakesTheNextWorkAndTheDestructorEndsIt) {
  std::thread::id first, second;
  {
    // Idle threads wait far longer than the test runs: the destructor ends them.
    OnDemandThreads pool(4, std::chrono::milliseconds(std::chrono::hours(1)));
    ASSERT_TRUE(pool.Run([&] { first = std::this_thread::get_id(); }));
    ASSERT_TRUE(Eventually([&] { return pool.running() == 0; }));
    EXPECT_EQ(pool.threads(), 1u);
    ASSERT_TRUE(pool.Run([&] { second = std::this_thread::get_id(); }));
    ASSERT_TRUE(Eventually([&] { return pool.running() == 0; }));
    EXPECT_EQ(pool.threads(), 1u);
  }
  EXPECT_NE(first, std::thread::id());
  EXPECT_NE(first, std::this_thread::get_id());
  EXPECT_EQ(second, first);
}

TEST(OnDemandThreadsTest, AThreadTheSystemRefusesIsARefusalAndTheNextWorkTriesAgain) {
  OnDemandThreads pool(4);
  bool refused_ran = false;
  base::RefuseNextThreadStarts(1);
  EXPECT_FALSE(pool.Run([&] { refused_ran = true; }));
  EXPECT_EQ(pool.threads(), 0u);
  std::atomic<bool> ran{false};
  ASSERT_TRUE(pool.Run([&] { ran = true; }));
  EXPECT_TRUE(Eventually([&] { return ran.load(); }));
  EXPECT_FALSE(refused_ran);
}

TEST(OnDemandThreadsTest, AThreadWithoutWorkEndsAfterItsTime) {
  OnDemandThreads pool(4, 1ms);
  std::atomic<bool> ran{false};
  ASSERT_TRUE(pool.Run([&] { ran = true; }));
  EXPECT_TRUE(Eventually([&] { return ran && pool.threads() == 0; }));
}

}  // namespace
}  // namespace plugin::h2
