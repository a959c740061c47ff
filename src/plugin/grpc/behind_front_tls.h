// The credentials of the gRPC server that listens on a loopback port behind
// the TLS front (where gRPC cannot be handed connections; see
// StartBehindFront in grpc_server.cc): gRPC does mutual TLS itself there,
// presenting the plug-in's server certificate and taking only clients that
// present that same certificate.
//
// Thread safety: safe to call from any thread.
#pragma once

#include <memory>

#include <grpcpp/security/server_credentials.h>

#include "plugin/tls/certificate.h"

namespace plugin {

// Requires and verifies a client certificate against `server`'s own
// certificate. Null where the program is linked with a gRPC that has no TLS
// of its own (the Linux executable, whose gRPC is always handed
// connections); the server then refuses to start behind the front.
std::shared_ptr<grpc::ServerCredentials> BehindFrontCredentials(const ServerCertificate& server);

}  // namespace plugin
