#include "plugin/h2services/blocking_calls.h"

#include <cassert>
#include <utility>

#include "base/thread.h"

namespace plugin::h2services {

OnDemandThreads::OnDemandThreads(size_t max_threads) : max_(max_threads) { assert(max_threads > 0); }

OnDemandThreads::~OnDemandThreads() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [this] { return running_ == 0; });
}

bool OnDemandThreads::Run(std::function<void()> work) {
  {
    const std::lock_guard lock(mu_);
    if (running_ >= max_) return false;
    ++running_;
  }
  auto thread = base::StartThread([this, work = std::move(work)]() mutable {
    work();
    work = nullptr;  // what the work holds (its call, its request) goes first
    // The last touch of this object: the destructor cannot pass its wait
    // before the lock is released.
    const std::lock_guard lock(mu_);
    --running_;
    idle_.notify_all();
  });
  if (!thread.ok()) {
    const std::lock_guard lock(mu_);
    --running_;
    idle_.notify_all();
    return false;
  }
  std::move(thread).value().detach();
  return true;
}

size_t OnDemandThreads::running() const {
  const std::lock_guard lock(mu_);
  return running_;
}

}  // namespace plugin::h2services
