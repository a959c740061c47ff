// A group of tasks, each on a thread of its own, that can be waited for as a
// whole; it bounds how many run at once so that a peer cannot make us start
// threads without limit.
//
// Thread safety: safe for concurrent use; the destructor waits for every task
// and must not run inside one of them.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace mux {

class TaskGroup {
 public:
  // REQUIRES: max_running > 0.
  explicit TaskGroup(size_t max_running) : max_running_(max_running) {}
  ~TaskGroup() { Wait(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Runs `task` on a new thread, first waiting while max_running tasks run.
  void Spawn(std::function<void()> task);

  // Waits until every spawned task has finished.
  void Wait();

 private:
  // Joins the threads of finished tasks. REQUIRES: mu_ held through `lock`.
  void ReapLocked(std::unique_lock<std::mutex>& lock);

  const size_t max_running_;
  std::mutex mu_;
  std::condition_variable cv_;
  size_t running_ = 0;                                     // guarded by mu_
  uint64_t next_ = 0;                                      // guarded by mu_
  std::unordered_map<uint64_t, std::thread> threads_;      // guarded by mu_
  std::vector<uint64_t> finished_;                         // guarded by mu_
};

}  // namespace mux
