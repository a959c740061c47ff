// The protocol server of kind "grpc" (protocol version 5) on the plug-in's
// own HTTP/2 server (server.h): the health, broker and controller services
// and the methods of every plug-in of the negotiated set, served on the
// connections of the plug-in's listener, plain or with mutual TLS.
//
// Serve() runs the event loop on its caller's thread. The methods that wait
// on the monitoring service run on threads started on demand
// (h2::OnDemandThreads, at most 100 at once), only while they run. The
// controller's Shutdown ends serving: the listener closes, every connection
// gets GOAWAY, the end-of-serving event is raised, and Serve() returns once
// the calls still in progress have ended (within `stop_grace`; the
// connections still open then are closed) and the threads of the blocking
// calls are gone. A server that cannot start (no poller, no TLS context)
// logs the error entry "grpc server" and raises the event at once.
//
// Thread safety: as ProtocolServer.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "plugin/log/serve_log.h"
#include "plugin/negotiation/negotiation.h"
#include "plugin/negotiation/protocol_server.h"
#include "plugin/tls/certificate.h"

namespace plugin {

// `log` must outlive the server. Without `tls` connections are plain HTTP/2.
std::unique_ptr<ProtocolServer> NewH2Server(PluginSet plugins, std::optional<TlsSettings> tls,
                                            std::shared_ptr<const ServeLog> log,
                                            std::chrono::milliseconds stop_grace);

}  // namespace plugin
