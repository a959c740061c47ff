// Where the protocol methods that wait on the monitoring service run. A
// connection's handlers run on the owner's loop thread, and nothing there
// may block; the methods that wait on the service (reading, applying and
// importing a resource: requests over the network that may take seconds)
// are handed to a BlockingCalls instead, which the owner of the connections
// (the event loop) provides. The other methods only compute and are
// answered on the loop at once.
//
// OnDemandThreads is the plain implementation: one thread per call, started
// when the call comes through base::StartThread and ended with it, at most
// a fixed number at once. At idle there are none.
//
// Thread safety: Run() may be called from any thread (the loop's, in
// practice). OnDemandThreads is safe for concurrent use.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>

namespace plugin::h2services {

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

  // REQUIRES: max_threads > 0.
  explicit OnDemandThreads(size_t max_threads = kDefaultMaxThreads);
  // Waits for the work still running (its calls are cancelled by then,
  // when the connections have gone first).
  ~OnDemandThreads() override;
  OnDemandThreads(const OnDemandThreads&) = delete;
  OnDemandThreads& operator=(const OnDemandThreads&) = delete;

  // False when `max_threads` are running, or when the system refuses a
  // thread.
  [[nodiscard]] bool Run(std::function<void()> work) override;

  // Threads running now.
  size_t running() const;

 private:
  const size_t max_;
  mutable std::mutex mu_;
  std::condition_variable idle_;
  size_t running_ = 0;  // guarded by mu_
};

}  // namespace plugin::h2services
