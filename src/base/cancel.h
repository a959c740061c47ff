// The cancellation of the call that the current thread is working for.
//
// A protocol method that waits on the network (a request to the monitoring
// service) should give up once the host that asked for it has gone: the host
// cancelled the call, or the call's deadline passed. The layer that receives
// the call knows how to tell; the layer that waits does not know the call.
// The receiving layer installs a CallCancellation for the duration of the
// call with a ScopedCallCancellation, and whoever waits asks
// CurrentCallCancellation() now and then.
//
// Thread safety: the installed cancellation belongs to the installing
// thread; its Reason() is only called from that thread.
#pragma once

#include <string_view>

namespace base {

class CallCancellation {
 public:
  virtual ~CallCancellation() = default;
  // Why the call was given up ("the host cancelled the call"), or the empty
  // text while it is still wanted. Cheap enough to call a few times a second.
  virtual std::string_view Reason() const = 0;
};

// Installs `c` as the current thread's cancellation until the scope ends,
// then restores the one before. Lifetime: `c` must outlive the scope.
class ScopedCallCancellation {
 public:
  explicit ScopedCallCancellation(const CallCancellation& c);
  ~ScopedCallCancellation();
  ScopedCallCancellation(const ScopedCallCancellation&) = delete;
  ScopedCallCancellation& operator=(const ScopedCallCancellation&) = delete;

 private:
  const CallCancellation* previous_;
};

// The current thread's cancellation, or nullptr outside any scope.
const CallCancellation* CurrentCallCancellation();

}  // namespace base
