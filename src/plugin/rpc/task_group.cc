#include "plugin/rpc/task_group.h"

namespace mux {

void TaskGroup::ReapLocked(std::unique_lock<std::mutex>& lock) {
  std::vector<std::thread> done;
  for (uint64_t key : finished_) {
    auto it = threads_.find(key);
    done.push_back(std::move(it->second));
    threads_.erase(it);
  }
  finished_.clear();
  lock.unlock();
  for (std::thread& t : done) t.join();
  lock.lock();
}

void TaskGroup::Spawn(std::function<void()> task) {
  std::unique_lock lock(mu_);
  ReapLocked(lock);
  cv_.wait(lock, [&] { return running_ < max_running_; });
  ++running_;
  uint64_t key = next_++;
  threads_.emplace(key, std::thread([this, key, task = std::move(task)] {
                     task();
                     std::lock_guard done_lock(mu_);
                     --running_;
                     finished_.push_back(key);
                     cv_.notify_all();
                   }));
}

void TaskGroup::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return running_ == 0; });
  ReapLocked(lock);
}

}  // namespace mux
