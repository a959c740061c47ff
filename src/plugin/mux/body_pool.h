// Buffers for the bodies of incoming data frames, used again once their
// stream has read them. A bulk transfer reads one body after another of the
// same size; allocating and freeing each one makes the allocator hand memory
// back to the system and take it again (a system call, page faults and a
// flush of other processors' address caches per frame), which cost more
// than the copy of the data itself.
//
// Thread safety: safe for concurrent use.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace mux {

// A body buffer: `capacity` bytes, 0 for one that is not kept for reuse.
struct BodyBuffer {
  std::unique_ptr<char[]> bytes;
  size_t capacity = 0;
};

class BodyPool {
 public:
  // Bodies smaller than this are allocated and freed as they come.
  static constexpr size_t kMinPooled = size_t{16} * 1024;
  // Capacities are rounded up to a multiple of this.
  static constexpr size_t kGranule = size_t{4} * 1024;
  // At most this many buffers, of at most kMaxIdleBytes together, wait
  // for reuse.
  static constexpr size_t kMaxIdle = 16;
  static constexpr size_t kMaxIdleBytes = size_t{1} << 20;

  BodyPool() = default;
  BodyPool(const BodyPool&) = delete;
  BodyPool& operator=(const BodyPool&) = delete;

  // A buffer of at least `size` bytes: one given back earlier with the same
  // rounded capacity, else a new one.
  BodyBuffer Take(size_t size);
  // Takes `buffer` back for reuse, dropping the buffer that waited longest
  // when the limits would be passed. One with capacity 0 is just freed.
  void Give(BodyBuffer buffer);

  // Buffers and bytes waiting for reuse (for tests).
  size_t idle_count() const;
  size_t idle_bytes() const;

 private:
  mutable std::mutex mu_;
  std::vector<BodyBuffer> idle_;  // oldest first; guarded by mu_
  size_t idle_bytes_ = 0;         // guarded by mu_
};

}  // namespace mux
