// The protocol server of kind "grpc" (protocol version 5): a gRPC server fed
// with the connections of the plug-in's own listener (or, where gRPC cannot
// be handed connections, listening on that listener's port), serving the health,
// broker and controller services and the gRPC service of every plug-in of
// the negotiated set. With mutual TLS, TLS ends in the plug-in's own layer
// (tls_front.h) on the listener and gRPC serves the plain stream (where it
// cannot be handed connections, on a loopback port of its own that takes
// only the front). Serving ends when the
// controller's Shutdown stops it (or accepting fails); the stop closes the
// listener and every connection at once and abandons the calls in progress.
//
// Thread safety: as ProtocolServer.
#pragma once

#include <memory>
#include <optional>

#include "plugin/log/serve_log.h"
#include "plugin/negotiation/negotiation.h"
#include "plugin/negotiation/protocol_server.h"
#include "plugin/tls/certificate.h"

namespace plugin {

// How the gRPC server gets its connections: handed over from the plug-in's
// listener, or by listening on that listener's port itself (where gRPC
// cannot take handed-over connections; TakeOverPort() switches).
enum class GrpcListening { kHandedOver, kItself };

// The way this system needs.
GrpcListening DefaultGrpcListening();

// `log` must outlive the server. Without `tls` connections are plain HTTP/2.
std::unique_ptr<ProtocolServer> NewGrpcServer(PluginSet plugins, std::optional<TlsSettings> tls,
                                              std::shared_ptr<const ServeLog> log,
                                              GrpcListening listening = DefaultGrpcListening());

}  // namespace plugin
