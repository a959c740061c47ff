// The pool of data-frame body buffers: what it hands out again, and how
// much it keeps.
#include "plugin/mux/body_pool.h"

#include <gtest/gtest.h>

#include <vector>

namespace mux {
namespace {

constexpr size_t kKiB = 1024;

TEST(BodyPoolTest, HandsOutAGivenBackBufferForBodiesOfTheSameRoundedSize) {
  struct Case {
    size_t first, second;
    bool reused;
  };
  const Case cases[] = {
      {64 * kKiB, 64 * kKiB, true},
      {60 * kKiB + 1, 64 * kKiB, true},  // both round up to 64 KiB
      {64 * kKiB, 60 * kKiB, false},
      {64 * kKiB, 64 * kKiB + 1, false},
      {256 * kKiB, 256 * kKiB, true},
      {BodyPool::kMinPooled, BodyPool::kMinPooled, true},
      {BodyPool::kMinPooled - 1, BodyPool::kMinPooled - 1, false},  // small bodies are not kept
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.first << " then " << c.second);
    BodyPool pool;
    BodyBuffer a = pool.Take(c.first);
    ASSERT_NE(a.bytes, nullptr);
    EXPECT_GE(a.capacity == 0 ? c.first : a.capacity, c.first);
    const char* first = a.bytes.get();
    const bool pooled = a.capacity != 0;
    EXPECT_EQ(pooled, c.first >= BodyPool::kMinPooled);
    pool.Give(std::move(a));
    EXPECT_EQ(pool.idle_count(), pooled ? 1u : 0u);
    BodyBuffer b = pool.Take(c.second);
    ASSERT_NE(b.bytes, nullptr);
    EXPECT_GE(b.capacity == 0 ? c.second : b.capacity, c.second);
    // A buffer the pool still holds cannot be the new one; one it freed
    // may come back from the allocator, so only the pool's count tells.
    if (pooled) {
      EXPECT_EQ(b.bytes.get() == first, c.reused);
    }
    EXPECT_EQ(pool.idle_count(), pooled && !c.reused ? 1u : 0u);
  }
}

TEST(BodyPoolTest, KeepsAtMostItsLimitsAndDropsTheOldestFirst) {
  struct Case {
    size_t size;
    size_t given;
    size_t kept;
  };
  const Case cases[] = {
      {16 * kKiB, 40, BodyPool::kMaxIdle},
      {64 * kKiB, 40, BodyPool::kMaxIdleBytes / (64 * kKiB)},
      {256 * kKiB, 10, BodyPool::kMaxIdleBytes / (256 * kKiB)},
      {4 * kKiB, 10, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    BodyPool pool;
    std::vector<BodyBuffer> taken;
    std::vector<const char*> addresses;
    for (size_t i = 0; i < c.given; ++i) {
      taken.push_back(pool.Take(c.size));
      addresses.push_back(taken.back().bytes.get());
    }
    for (BodyBuffer& b : taken) pool.Give(std::move(b));
    EXPECT_EQ(pool.idle_count(), c.kept);
    EXPECT_LE(pool.idle_bytes(), BodyPool::kMaxIdleBytes);
    // What is kept is what was given back last, newest handed out first.
    for (size_t i = 0; i < c.kept; ++i) {
      BodyBuffer b = pool.Take(c.size);
      EXPECT_EQ(b.bytes.get(), addresses[c.given - 1 - i]);
    }
    EXPECT_EQ(pool.idle_bytes(), 0u);
  }
}

}  // namespace
}  // namespace mux
