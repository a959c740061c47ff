#include "plugin/rpc/task_group.h"

#include <utility>

#include "base/thread.h"

namespace mux {

base::Status TaskBudget::Take() {
  size_t used = used_.load();
  do {
    if (used >= limit_) return base::Error("too many " + what_ + " (" + std::to_string(limit_) + ")");
  } while (!used_.compare_exchange_weak(used, used + 1));
  if (parent_) {
    base::Status wider = parent_->Take();
    if (!wider.ok()) {
      used_.fetch_sub(1);
      return wider;
    }
  }
  return base::Status::Ok();
}

void TaskBudget::Give() {
  used_.fetch_sub(1);
  if (parent_) parent_->Give();
}

void TaskGroup::Finish(uint64_t key) {
  std::thread previous;
  {
    std::lock_guard lock(mu_);
    if (last_finished_) {
      auto it = threads_.find(*last_finished_);
      previous = std::move(it->second);
      threads_.erase(it);
    }
    last_finished_ = key;
    --running_;
    cv_.notify_all();
  }
  // It has finished its task; at most its own join of the one before is left.
  if (previous.joinable()) previous.join();
}

base::Status TaskGroup::Spawn(std::function<void()> task) { return Start(std::move(task), true); }

base::Status TaskGroup::TrySpawn(std::function<void()> task) { return Start(std::move(task), false); }

base::Status TaskGroup::Start(std::function<void()> task, bool wait) {
  std::unique_lock lock(mu_);
  if (wait) {
    cv_.wait(lock, [&] { return running_ < max_running_; });
  } else if (running_ >= max_running_) {
    return base::Error::Of(GroupFull{max_running_});
  }
  if (budget_) RETURN_IF_ERROR(budget_->Take());
  const uint64_t key = next_;
  // The thread's last step takes mu_, which is held until it is counted.
  base::Result<std::thread> thread = base::StartThread([this, key, task = std::move(task)] {
    task();
    if (budget_) budget_->Give();
    Finish(key);
  });
  if (!thread.ok()) {
    if (budget_) budget_->Give();
    return thread.error();
  }
  ++next_;
  ++running_;
  threads_.emplace(key, std::move(thread).value());
  return base::Status::Ok();
}

void TaskGroup::Wait() {
  std::thread last;
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return running_ == 0; });
    if (!last_finished_) return;
    // Every other thread has been joined by the one that finished after it.
    auto it = threads_.find(*last_finished_);
    last = std::move(it->second);
    threads_.erase(it);
    last_finished_.reset();
  }
  last.join();
}

}  // namespace mux
