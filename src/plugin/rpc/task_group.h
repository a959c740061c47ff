// A group of tasks, each on a thread of its own, that can be waited for as a
// whole; it bounds how many run at once so that a peer cannot make us start
// threads without limit. Groups may also share a TaskBudget, a bound on the
// tasks of several groups together (say, every group of one connection); a
// budget may in turn take from a wider one (every connection of the
// process).
//
// Starting a task can fail: its budget is used up, or the system refuses a
// thread (out of threads or address space). The task then does not run and
// the caller gets the error, to answer with.
//
// Thread safety: safe for concurrent use; the destructor waits for every task
// and must not run inside one of them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>

#include "base/result.h"

namespace mux {

// How many tasks the groups that share it may run together. A unit taken
// from a budget with a parent is taken from the parent too, so the parent
// bounds the tasks of all the budgets that take from it.
// Thread safety: safe for concurrent use.
class TaskBudget {
 public:
  // `what` names the tasks in the error: "too many WHAT (LIMIT)". `parent`,
  // when given, outlives the budget.
  TaskBudget(size_t limit, std::string what, TaskBudget* parent = nullptr)
      : limit_(limit), what_(std::move(what)), parent_(parent) {}

  // Takes one unit, here and from the parent; fails (taking none) when
  // `limit` are taken here, or with the parent's error when it has none
  // left.
  base::Status Take();
  // Gives back a unit that Take took.
  void Give();
  // How many units are taken now.
  size_t used() const { return used_.load(); }

 private:
  const size_t limit_;
  const std::string what_;
  TaskBudget* const parent_;
  std::atomic<size_t> used_{0};
};

// The error of TrySpawn when the group already runs its most tasks.
struct GroupFull {
  size_t max_running;
  std::string Text() const { return "all " + std::to_string(max_running) + " tasks are busy"; }
};

class TaskGroup {
 public:
  // REQUIRES: max_running > 0. `budget`, when given, outlives the group.
  explicit TaskGroup(size_t max_running, TaskBudget* budget = nullptr)
      : max_running_(max_running), budget_(budget) {}
  ~TaskGroup() { Wait(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Runs `task` on a new thread, first waiting while max_running tasks of
  // the group run. Fails without running it when the budget is used up or
  // the system refuses a thread ("cannot start a thread: ...").
  base::Status Spawn(std::function<void()> task);

  // As Spawn, but fails with GroupFull at once instead of waiting.
  base::Status TrySpawn(std::function<void()> task);

  // Waits until every spawned task has finished.
  void Wait();

 private:
  base::Status Start(std::function<void()> task, bool wait);
  // The end of task `key`'s thread: it joins the thread of the task that
  // finished before it, so that at most one finished thread (with its stack)
  // waits to be joined, however long the group stays idle.
  void Finish(uint64_t key);

  const size_t max_running_;
  TaskBudget* const budget_;
  std::mutex mu_;
  std::condition_variable cv_;
  size_t running_ = 0;                                     // guarded by mu_
  uint64_t next_ = 0;                                      // guarded by mu_
  std::unordered_map<uint64_t, std::thread> threads_;      // guarded by mu_
  std::optional<uint64_t> last_finished_;                  // guarded by mu_
};

}  // namespace mux
