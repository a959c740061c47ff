// The server of the negotiated protocol kind ("grpc" for version 5,
// "netrpc" for version 4) as the serve routine drives it: initialise, serve
// on the plug-in's listener on a task of its own, and wait for the
// end-of-serving event.
//
// Thread safety: Init() is called once, before Serve(); Serve() runs on its
// own thread; WaitServingEnded() may be called from any thread.
#pragma once

#include <condition_variable>
#include <mutex>

#include "base/result.h"
#include "platform/platform.h"

namespace plugin {

// A one-shot event: raised once, waited for by any number of threads.
// Thread safety: safe for concurrent use.
class ServingEndedEvent {
 public:
  void Raise() {
    std::lock_guard<std::mutex> lock(mu_);
    raised_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return raised_; });
  }
  // Waits at most `timeout`; true when the event has been raised.
  template <typename Duration>
  bool WaitFor(Duration timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [this] { return raised_; });
  }
  bool raised() {
    std::lock_guard<std::mutex> lock(mu_);
    return raised_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool raised_ = false;  // guarded by mu_
};

class ProtocolServer {
 public:
  virtual ~ProtocolServer() = default;

  // Registers what the server serves. Does not fail.
  virtual void Init() = 0;

  // Called after Init() and before the address is announced. A server that
  // has to listen itself (one that cannot be handed the connections of
  // `listener`) closes `listener` and listens on the same address; it
  // fails when it cannot. The servers of both kinds take `listener` and do
  // nothing here.
  virtual base::Status TakeOverPort(platform::Listener& listener) {
    (void)listener;
    return base::Status::Ok();
  }

  // Accepts connections on `listener` and serves them. Raises the
  // end-of-serving event exactly once (for "grpc" once its serving has
  // stopped and its calls have been cancelled, for "netrpc" on the control
  // object's quit call). Returns once the event has been raised and
  // `listener` has been closed, after closing open connections; a call
  // still running in a handler may hold the return up (the serve routine
  // does not wait for it long). `listener` outlives the call.
  virtual void Serve(platform::Listener& listener) = 0;

  // Blocks until the end-of-serving event has been raised.
  virtual void WaitServingEnded() = 0;
};

}  // namespace plugin
