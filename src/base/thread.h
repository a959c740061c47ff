// Starting a thread as an error value. The system can refuse a new thread
// (out of threads, or of address space for its stack, as a 32-bit process
// soon is); std::thread reports that by throwing, and the exception stops
// here, so that a peer that makes us start threads meets an error it can be
// told about instead of ending the process. Every thread of the plug-in
// starts here.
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

// For tests: the next `count` calls of StartThread, on any thread, fail as
// a refusal by the system does ("cannot start a thread: refused for a
// test"), without starting a thread. A later call replaces the count; 0
// ends the refusals.
void RefuseNextThreadStarts(int count);

}  // namespace base
