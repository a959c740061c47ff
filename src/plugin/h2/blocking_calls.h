// Where the protocol methods that wait on the monitoring service run. A
// connection's handlers run on the owner's loop thread, and nothing there
// may block; the methods that wait on the service (reading, applying and
// importing a resource: requests over the network that may take seconds)
// are handed to a BlockingCalls instead, which the owner of the connections
// (the event loop) provides. The other methods only compute and are
// answered on the loop at once.
//
// OnDemandThreads is the plain implementation: threads started through
// base::StartThread when calls come, at most a fixed number at once. A
// thread whose call is done waits a while for the next one (starting a
// thread costs more than a short call), and ends when none comes; at idle
// there are none.
//
// Thread safety: Run() may be called from any thread (the loop's, in
// practice). OnDemandThreads is safe for concurrent use.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace plugin::h2 {

class BlockingCalls {
 public:
  virtual ~BlockingCalls() = default;
  // Runs `work` off the calling thread. False, with `work` not run (and
  // destroyed before the return), when no more work can be taken now: the
  // caller answers the call with a refusal.
  [[nodiscard]] virtual bool Run(std::function<void()> work) = 0;
};

class OnDemandThreads final : public BlockingCalls {
 public:
  // The default bound is one connection's stream limit, so that a host
  // that keeps to it on one connection is never refused.
  static constexpr size_t kDefaultMaxThreads = 100;
  static constexpr std::chrono::milliseconds kDefaultKeepIdle{2000};

  // REQUIRES: max_threads > 0.
  explicit OnDemandThreads(size_t max_threads = kDefaultMaxThreads,
                           std::chrono::milliseconds keep_idle = kDefaultKeepIdle);
  // Waits for the work still running (its calls are cancelled by then,
  // when the connections have gone first) and ends the idle threads.
  ~OnDemandThreads() override;
  OnDemandThreads(const OnDemandThreads&) = delete;
  OnDemandThreads& operator=(const OnDemandThreads&) = delete;

  // Hands `work` to an idle thread, or starts one. False when `max_threads`
  // are busy, or when the system refuses a thread.
  [[nodiscard]] bool Run(std::function<void()> work) override;

  // Threads running work now.
  size_t running() const;
  // Threads alive: running, or waiting for work.
  size_t threads() const;

 private:
  void Serve(std::function<void()> work);

  const size_t max_;
  const std::chrono::milliseconds keep_idle_;
  mutable std::mutex mu_;
  std::condition_variable work_ready_;  // for idle threads
  std::condition_variable gone_;        // for the destructor
  std::deque<std::function<void()>> queue_;  // guarded by mu_; fewer than idle_
  size_t alive_ = 0;                         // guarded by mu_
  size_t idle_ = 0;                          // guarded by mu_
  bool stopping_ = false;                    // guarded by mu_
};

}  // namespace plugin::h2
