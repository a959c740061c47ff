// The interrupt watcher: one the system refuses is an error value, interrupts
// reach the watcher, and a burst of them while the watcher is busy never
// blocks the thread that takes them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "base/thread.h"
#include "platform/platform.h"

namespace {

// The watcher outlives the test: what it touches is static.
std::atomic<bool> g_release{false};
std::atomic<long> g_delivered{0};

TEST(WatchInterrupts, ABurstWhileTheWatcherIsBusyNeverBlocksTheThreadThatTakesIt) {
  // A watcher the system refuses is an error, and the next call tries again.
  base::RefuseNextThreadStarts(1);
  base::Status refused = platform::WatchInterrupts([] { ++g_delivered; });
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "cannot start a thread: refused for a test");
  ASSERT_TRUE(platform::WatchInterrupts([] {
                while (!g_release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                ++g_delivered;
              }).ok());
  // Far more interrupts than a pipe holds bytes; each one runs the handler
  // on this thread. A blocked thread makes no progress; a slow one (under
  // an emulator on a loaded machine, each delivery is a round trip to the
  // emulator's server) still does, so the test waits as long as it moves.
  std::atomic<long> raised{0};
  auto burst = std::async(std::launch::async, [&raised] {
    for (int i = 0; i < 200000; ++i) {
      platform::DeliverInterrupt();
      ++raised;
    }
  });
  bool finished = false;
  for (long seen = -1; !finished;) {
    finished = burst.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    const long now = raised.load();
    if (now == seen) break;  // no interrupt taken in 5 s: blocked
    seen = now;
  }
  g_release = true;  // lets a blocked burst finish too
  burst.wait();
  EXPECT_TRUE(finished) << "the thread that took the interrupts blocked after " << raised.load();
  // The watcher still delivers, and no more than were raised.
  for (int i = 0; i < 6000 && g_delivered.load() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GT(g_delivered.load(), 0);
  EXPECT_LE(g_delivered.load(), 200000);
}

}  // namespace
