// The task group: its bound, the shared and the wider budget, TrySpawn's
// refusal and the system's.
#include "plugin/rpc/task_group.h"

#include <gtest/gtest.h>

#include "base/thread.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace mux {
namespace {

// Tasks that wait until released.
class Holder {
 public:
  // The task captures this, so the Holder must outlive every task it hands out. Tests declare it
  // before the group, which is then destroyed first.
  std::function<void()> Task() {
    return [this] {
      std::unique_lock lock(mu_);
      ++started_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return released_; });
    };
  }
  // The count never falls, so it tells how many tasks have ever started, not how many are still
  // waiting.
  void AwaitStarted(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return started_ >= n; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int started_ = 0;
  bool released_ = false;
};

TEST(TaskGroupTest, TrySpawnRefusesAtOnceWhenTheGroupIsFull) {
  Holder holder;
  TaskGroup group(2);
  ASSERT_TRUE(group.TrySpawn(holder.Task()).ok());
  ASSERT_TRUE(group.TrySpawn(holder.Task()).ok());
  holder.AwaitStarted(2);
  // The refused task reports a failure if it runs, so a refusal must also mean that the task is
  // dropped.
  base::Status full = group.TrySpawn([] { ADD_FAILURE() << "a refused task ran"; });
  ASSERT_FALSE(full.ok());
  ASSERT_NE(full.error().As<GroupFull>(), nullptr);
  EXPECT_EQ(full.error().message(), "all 2 tasks are busy");
  holder.Release();
  group.Wait();
  // After Wait the places are free again and the same group takes new tasks.
  EXPECT_TRUE(group.TrySpawn([] {}).ok());
}

TEST(TaskGroupTest, GroupsSharingABudgetRunNoMoreThanItTogether) {
  Holder holder;
  TaskBudget budget(3, "tasks on this connection");
  // Each group alone has room for 10, so only the shared budget of 3, used up as two and one, can
  // cause the refusals below.
  TaskGroup a(10, &budget), b(10, &budget);
  ASSERT_TRUE(a.Spawn(holder.Task()).ok());
  ASSERT_TRUE(a.Spawn(holder.Task()).ok());
  ASSERT_TRUE(b.Spawn(holder.Task()).ok());
  holder.AwaitStarted(3);
  for (TaskGroup* g : {&a, &b}) {
    base::Status refused = g->Spawn([] { ADD_FAILURE() << "a refused task ran"; });
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), "too many tasks on this connection (3)");
  }
  holder.Release();
  a.Wait();
  b.Wait();
  std::atomic<int> ran{0};
  // Three tasks fit in one group only if both groups gave back their share by the time Wait
  // returned.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(b.Spawn([&] { ++ran; }).ok());
  b.Wait();
  EXPECT_EQ(ran.load(), 3);
}

// Budgets that take from one wider budget: each is bounded on its own and
// all of them together by the wider one, whose error a refusal then carries;
// a refusal takes no unit from either.
TEST(TaskGroupTest, BudgetsTakingFromAWiderOneRunNoMoreThanItTogether) {
  Holder holder;
  TaskBudget process(3, "tasks in the process");
  TaskBudget one(2, "tasks on one", &process), other(2, "tasks on other", &process);
  TaskGroup a(10, &one), b(10, &other);
  ASSERT_TRUE(a.Spawn(holder.Task()).ok());
  ASSERT_TRUE(a.Spawn(holder.Task()).ok());
  base::Status own = a.Spawn([] { ADD_FAILURE() << "a refused task ran"; });
  ASSERT_FALSE(own.ok());
  EXPECT_EQ(own.error().message(), "too many tasks on one (2)");
  ASSERT_TRUE(b.Spawn(holder.Task()).ok());
  holder.AwaitStarted(3);
  base::Status wider = b.Spawn([] { ADD_FAILURE() << "a refused task ran"; });
  ASSERT_FALSE(wider.ok());
  EXPECT_EQ(wider.error().message(), "too many tasks in the process (3)");
  EXPECT_EQ(process.used(), 3u);
  EXPECT_EQ(other.used(), 1u) << "the refusal gave back its unit";
  holder.Release();
  a.Wait();
  b.Wait();
  EXPECT_EQ(process.used(), 0u);
  EXPECT_EQ(one.used(), 0u);
  EXPECT_EQ(other.used(), 0u);
}

// A thread the system refuses is the caller's error, and gives back its
// units.
TEST(TaskGroupTest, ARefusedThreadIsAnErrorAndTakesNoUnit) {
  TaskBudget process(3, "tasks in the process");
  TaskBudget budget(2, "tasks here", &process);
  TaskGroup group(10, &budget);
  base::RefuseNextThreadStarts(1);
  base::Status refused = group.Spawn([] { ADD_FAILURE() << "a refused task ran"; });
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "cannot start a thread: refused for a test");
  EXPECT_EQ(budget.used(), 0u);
  EXPECT_EQ(process.used(), 0u);
  std::atomic<bool> ran{false};
  ASSERT_TRUE(group.Spawn([&] { ran = true; }).ok());
  group.Wait();
  EXPECT_TRUE(ran.load());
}

TEST(TaskGroupTest, ManyShortTasksAllRunAndWaitSeesThemAllDone) {
  std::atomic<int> ran{0};
  {
    TaskGroup group(8);
    // All 500 must be taken though only eight run at once, so Spawn has to wait for room when the
    // group is full.
    for (int i = 0; i < 500; ++i) ASSERT_TRUE(group.Spawn([&] { ++ran; }).ok());
    group.Wait();
    EXPECT_EQ(ran.load(), 500);
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(group.Spawn([&] { ++ran; }).ok());
  }  // the destructor waits too
  EXPECT_EQ(ran.load(), 600);
}

}  // namespace
}  // namespace mux
