#include "base/thread.h"

#include <atomic>
#include <exception>
#include <string>
#include <utility>

namespace base {
namespace {

std::atomic<int> g_refusals{0};

// Takes one of the refusals a test asked for, if any are left.
bool TakeRefusal() {
  int left = g_refusals.load(std::memory_order_relaxed);
  while (left > 0 && !g_refusals.compare_exchange_weak(left, left - 1)) {
  }
  return left > 0;
}

}  // namespace

void RefuseNextThreadStarts(int count) { g_refusals.store(count > 0 ? count : 0); }

Result<std::thread> StartThread(std::function<void()> body) {
  if (TakeRefusal()) return Error("cannot start a thread: refused for a test");
  try {
    return std::thread(std::move(body));
  } catch (const std::exception& e) {  // std::system_error, or std::bad_alloc for its state
    return Error(std::string("cannot start a thread: ") + e.what());
  }
}

}  // namespace base
