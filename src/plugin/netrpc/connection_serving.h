// Serving one multiplexed connection under protocol 4: its control stream
// with the objects "Control" and "Dispenser", the copies of the plug-in's
// standard output and standard error into its second and third streams, its
// StreamBroker, and the provider objects it dispenses.
//
// Thread safety: ServeConnection may run for many connections at once with
// one ConnectionContext; the context must outlive every call.
#pragma once

#include <functional>
#include <memory>

#include "plugin/mux/session.h"
#include "plugin/negotiation/negotiation.h"
#include "plugin/netrpc/pipe_source.h"
#include "plugin/netrpc/stream_broker.h"

namespace plugin::netrpc {

struct ConnectionContext {
  // The version-4 plug-in set: "provider" and "provisioner".
  PluginSet plugins;
  // The pipes behind the redirected standard output and standard error.
  std::shared_ptr<PipeSource> stdout_source;
  std::shared_ptr<PipeSource> stderr_source;
  // "Control.Quit", run once its reply has been written.
  std::function<void()> quit;
  // The StreamBroker's waits (5 seconds; shorter in tests).
  StreamBroker::Options broker;
};

// Serves `session` (the plug-in being the accepting side) until its control
// stream ends, then ends every task of the connection; the caller closes the
// session afterwards. Failures are reported as "[ERR] plugin: ..." log
// lines.
void ServeConnection(mux::Session& session, const ConnectionContext& context);

}  // namespace plugin::netrpc
