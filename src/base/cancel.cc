// The current thread's call cancellation.
#include "base/cancel.h"

namespace base {
namespace {

thread_local const CallCancellation* current = nullptr;

}  // namespace

ScopedCallCancellation::ScopedCallCancellation(const CallCancellation& c) : previous_(current) {
  current = &c;
}

// Scopes on one thread must end in the reverse order of their start, or the pointer of an ended
// scope could be put back.
ScopedCallCancellation::~ScopedCallCancellation() { current = previous_; }

const CallCancellation* CurrentCallCancellation() { return current; }

}  // namespace base
