// Starting a thread as an error value. The system can refuse a new thread
// (out of threads, or of address space for its stack, as a 32-bit process
// soon is); std::thread reports that by throwing, and the exception stops
// here, so that a peer that makes us start threads meets an error it can be
// told about instead of ending the process.
//
// Thread safety: safe to call from any thread.
#pragma once

#include <functional>
#include <thread>

#include "base/result.h"

namespace base {

// Runs `body` on a new thread. Fails with "cannot start a thread: REASON"
// when the system refuses one; `body` has not run then.
Result<std::thread> StartThread(std::function<void()> body);

}  // namespace base
