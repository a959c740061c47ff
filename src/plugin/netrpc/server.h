// The seam between the serve routine and the protocol-4 ("netrpc") server:
// what the serve routine hands it, and the one function that makes it.
//
// Thread safety: as ProtocolServer.
#pragma once

#include <memory>

#include "platform/platform.h"
#include "plugin/log/serve_log.h"
#include "plugin/negotiation/negotiation.h"
#include "plugin/negotiation/protocol_server.h"
#include "plugin/tls/connection.h"

namespace plugin {

struct NetRPCOptions {
  // The negotiated plug-in set (version 4: "provider" and "provisioner").
  PluginSet plugins;
  // The read ends of the pipes that stand in for the process's standard
  // output and standard error once serving starts; the server forwards what
  // arrives on them to the host, and must keep reading them so that a
  // writer never blocks on a full pipe.
  platform::FileHandle stdout_read;
  platform::FileHandle stderr_read;
  // Turns each accepted socket into the connection to serve: the plain
  // socket, or with mutual TLS the TLS layer after its handshake (call it on
  // the connection's own task).
  ConnectionWrapper wrap_connection;
  std::shared_ptr<const ServeLog> log;
};

// Does not fail.
std::unique_ptr<ProtocolServer> NewNetRPCServer(NetRPCOptions options);

}  // namespace plugin
