// The executable links the gRPC libraries without TLS of their own: the
// plug-in ends mutual TLS in its own layer (plugin/tls/tls_front.h) and
// hands gRPC plain connections. gRPC's TLS (its credentials and security
// handshakers, with the xDS client that comes with them) was 2.5 MB of the
// executable's 15.2 MB of code and tables (`size`), and gRPC's start-up
// registers and so touches pages all over it.
//
// gRPC's own TLS serves only a gRPC server that listens behind the TLS
// front, on systems where gRPC cannot be handed connections, never this
// executable's. This definition stands in for the library's
// (plugin/grpc/behind_front_tls.cc), which the linker then leaves out; the
// server refuses to start behind the front when it is null.
#include "plugin/grpc/behind_front_tls.h"

namespace plugin {

std::shared_ptr<grpc::ServerCredentials> BehindFrontCredentials(const ServerCertificate&) { return nullptr; }

}  // namespace plugin
