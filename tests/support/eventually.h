// Waits for a condition that another thread brings about, polling it every
// millisecond, for at most a limit: a test that waits with it fails instead
// of hanging when the condition never comes.
#pragma once

#include <chrono>
#include <thread>

namespace sctest {

// True once `done()` holds; false when `limit` passed first.
template <typename Pred>
bool Eventually(Pred done, std::chrono::steady_clock::duration limit = std::chrono::seconds(20)) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace sctest
