#include "plugin/h2/blocking_calls.h"

#include <cassert>
#include <utility>

#include "base/thread.h"

namespace plugin::h2 {

OnDemandThreads::OnDemandThreads(size_t max_threads, std::chrono::milliseconds keep_idle)
    : max_(max_threads), keep_idle_(keep_idle) {
  assert(max_threads > 0);
}

OnDemandThreads::~OnDemandThreads() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  work_ready_.notify_all();
  gone_.wait(lock, [this] { return alive_ == 0; });
}

bool OnDemandThreads::Run(std::function<void()> work) {
  {
    const std::lock_guard lock(mu_);
    if (idle_ > queue_.size()) {
      queue_.push_back(std::move(work));
      work_ready_.notify_one();
      return true;
    }
    if (alive_ >= max_) return false;
    ++alive_;
  }
  auto thread = base::StartThread([this, work = std::move(work)]() mutable { Serve(std::move(work)); });
  if (!thread.ok()) {
    const std::lock_guard lock(mu_);
    --alive_;
    gone_.notify_all();
    return false;
  }
  std::move(thread).value().detach();
  return true;
}

void OnDemandThreads::Serve(std::function<void()> work) {
  for (;;) {
    work();
    work = nullptr;  // what the work holds (its call, its request) goes first
    std::unique_lock lock(mu_);
    ++idle_;
    const bool more = work_ready_.wait_for(lock, keep_idle_, [this] { return !queue_.empty() || stopping_; });
    --idle_;
    if (!more || queue_.empty()) {
      // The last touch of this object: the destructor cannot pass its wait
      // before the lock is released.
      --alive_;
      gone_.notify_all();
      return;
    }
    work = std::move(queue_.front());
    queue_.pop_front();
  }
}

size_t OnDemandThreads::running() const {
  const std::lock_guard lock(mu_);
  return alive_ - idle_;
}

size_t OnDemandThreads::threads() const {
  const std::lock_guard lock(mu_);
  return alive_;
}

}  // namespace plugin::h2
