#include "plugin/serve/stream_drain.h"

#include <thread>

namespace plugin {

void DrainAndDiscard(platform::FileHandle read_end) {
  if (!read_end.valid()) return;
  // Detached: the writers are the process's own standard streams, which
  // stay open until the process ends, and so does the thread.
  std::thread([fd = std::move(read_end)] {
    char buf[4096];
    while (platform::ReadSome(fd.get(), buf, sizeof buf) > 0) {
    }
  }).detach();
}

}  // namespace plugin
