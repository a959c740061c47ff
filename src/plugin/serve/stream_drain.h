// Keeping a pipe's read end emptied so that its writers never block.
//
// Thread safety: safe to call from any thread.
#pragma once

#include "platform/platform.h"

namespace plugin {

// Reads and discards everything that arrives on `read_end`, on a thread of
// its own, until the pipe's writers are all gone (or reading fails).
void DrainAndDiscard(platform::FileHandle read_end);

}  // namespace plugin
