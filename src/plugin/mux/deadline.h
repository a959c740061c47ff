// Deadlines for the blocking calls of the multiplexer and the call codec.
//
// Thread safety: values.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

namespace mux {

using Clock = std::chrono::steady_clock;

// The moment a blocking call gives up; std::nullopt waits without limit.
using Deadline = std::optional<Clock::time_point>;

inline Deadline After(Clock::duration d) { return Clock::now() + d; }

// Waits on `cv` until `ready()` holds or the deadline passes; returns
// whether `ready()` holds.
template <typename Pred>
bool WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
               const Deadline& deadline, Pred ready) {
  if (!deadline) {
    cv.wait(lock, ready);
    return true;
  }
  return cv.wait_until(lock, *deadline, ready);
}

}  // namespace mux
