#include "plugin/serve/port_selection.h"

#include <algorithm>
#include <cstdint>

#include "plugin/negotiation/negotiation.h"

namespace plugin {

base::Result<std::unique_ptr<platform::Listener>> OpenPluginListener(std::string_view min_port,
                                                                    std::string_view max_port) {
  ASSIGN_OR_RETURN(int32_t min, ParseInt32(min_port));
  ASSIGN_OR_RETURN(int32_t max, ParseInt32(max_port));
  // Ports outside 0..65535 can never be bound, so the range is clipped to
  // those before trying: same outcome, without billions of doomed attempts.
  int64_t first = std::max<int64_t>(min, 0);
  int64_t last = std::min<int64_t>(max, 65535);
  for (int64_t port = first; port <= last; ++port) {
    auto listener = platform::Listener::ListenLoopback(port);
    if (listener.ok()) return std::move(listener).value();
  }
  return base::Error(std::string(kBindFailedText));
}

}  // namespace plugin
