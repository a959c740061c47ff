/*
 * Checks that a thread start gives either a joinable thread running the body or an error value,
 * with the process still usable. The second test holds threads open until a start is refused, then
 * releases and joins them and starts one more.
 */
#include "base/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <vector>

namespace {

TEST(StartThread, RunsTheBodyOnANewThread) {
  std::atomic<bool> ran{false};
  std::thread::id where;
  base::Result<std::thread> t = base::StartThread([&] {
    where = std::this_thread::get_id();
    ran = true;
  });
  ASSERT_TRUE(t.ok()) << t.error().message();
  t->join();
  EXPECT_TRUE(ran);
  EXPECT_NE(where, std::this_thread::get_id());
}

// Run by the test "base_thread_refused" in an address space too small for
// many thread stacks (see CMakeLists.txt); skipped elsewhere.
TEST(StartThread, ARefusedThreadIsAnErrorAndTheProcessGoesOn) {
  if (!std::getenv("SC_ADDRESS_SPACE_LIMITED")) GTEST_SKIP() << "needs a small address space";
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> started{0};
  std::vector<std::thread> threads;
  std::optional<base::Error> refused;
  for (int i = 0; i < 10000 && !refused; ++i) {
    base::Result<std::thread> t = base::StartThread([&] {
      ++started;
      std::unique_lock lock(mu);
      // Each thread waits here so that its stack stays allocated and the address space fills up.
      cv.wait(lock, [&] { return release; });
    });
    if (t.ok()) {
      threads.push_back(std::move(t).value());
    } else {
      refused = t.error();
    }
  }
  {
    // Setting the flag under the mutex keeps a thread that has just tested it from missing the
    // notification.
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  // Join before the assertions: an early return would destroy joinable threads and terminate the
  // process, and the counter is final only now.
  for (std::thread& t : threads) t.join();
  ASSERT_TRUE(refused.has_value()) << "every one of 10000 threads started";
  EXPECT_EQ(refused->message().rfind("cannot start a thread: ", 0), 0u) << refused->message();
  // Equal counts show that the refused start never ran its body.
  EXPECT_EQ(started.load(), static_cast<int>(threads.size()));
  // Once the others have ended, threads start again.
  base::Result<std::thread> again = base::StartThread([] {});
  ASSERT_TRUE(again.ok()) << again.error().message();
  again->join();
}

}  // namespace
