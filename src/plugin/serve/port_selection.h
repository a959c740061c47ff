// Opening the plug-in's loopback listener on the first free port of the
// range the host allows.
//
// Thread safety: safe to call from any thread.
#pragma once

#include <memory>
#include <string_view>

#include "base/result.h"
#include "platform/platform.h"

namespace plugin {

inline constexpr std::string_view kBindFailedText = "Couldn't bind plugin TCP listener";

// Parses `min_port` and then `max_port` (signed 32-bit decimal; the parse
// error's text on failure), then listens on 127.0.0.1 at each port from the
// minimum up to the maximum in turn and returns the first listener that
// opens; port 0 lets the system choose. Fails with kBindFailedText when no
// port opens, also when the minimum is above the maximum.
base::Result<std::unique_ptr<platform::Listener>> OpenPluginListener(std::string_view min_port,
                                                                    std::string_view max_port);

}  // namespace plugin
