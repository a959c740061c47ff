/*
 * Reuses buffers through a list of idle ones, oldest first, guarded by mu_. Take looks there
 * before allocating, and Give returns a buffer to the end of the list. Contents are not cleared in
 * between.
 */
#include "plugin/mux/body_pool.h"

#include <utility>

namespace mux {

BodyBuffer BodyPool::Take(size_t size) {
  // Capacity 0 marks a buffer as unpooled; Give lets it be freed.
  if (size < kMinPooled) return {std::make_unique_for_overwrite<char[]>(size), 0};
  // Rounding up to whole granules lets nearby sizes share buffers, as the search below needs an
  // exact match.
  const size_t capacity = (size + kGranule - 1) / kGranule * kGranule;
  {
    std::lock_guard lock(mu_);
    // The newest first: the likeliest to be in the cache still.
    for (size_t i = idle_.size(); i-- > 0;) {
      if (idle_[i].capacity != capacity) continue;
      BodyBuffer found = std::move(idle_[i]);
      idle_.erase(idle_.begin() + static_cast<std::ptrdiff_t>(i));
      idle_bytes_ -= capacity;
      return found;
    }
  }
  return {std::make_unique_for_overwrite<char[]>(capacity), capacity};
}

void BodyPool::Give(BodyBuffer buffer) {
  // A buffer above the byte limit would evict every idle one and still not fit.
  if (buffer.capacity == 0 || buffer.capacity > kMaxIdleBytes) return;
  std::vector<BodyBuffer> dropped;  // freed after the lock is released
  std::lock_guard lock(mu_);
  while (!idle_.empty() &&
         (idle_.size() >= kMaxIdle || idle_bytes_ + buffer.capacity > kMaxIdleBytes)) {
    idle_bytes_ -= idle_.front().capacity;
    dropped.push_back(std::move(idle_.front()));
    idle_.erase(idle_.begin());
  }
  idle_bytes_ += buffer.capacity;
  idle_.push_back(std::move(buffer));
}

size_t BodyPool::idle_count() const {
  std::lock_guard lock(mu_);
  return idle_.size();
}

size_t BodyPool::idle_bytes() const {
  std::lock_guard lock(mu_);
  return idle_bytes_;
}

}  // namespace mux
