// Alone in its object file (see CMakeLists.txt): an executable linked with a
// gRPC without TLS defines this function itself (src/grpc_without_tls.cc),
// and the linker then takes nothing from this file, so none of gRPC's TLS.
#include "plugin/grpc/behind_front_tls.h"

namespace plugin {

std::shared_ptr<grpc::ServerCredentials> BehindFrontCredentials(const ServerCertificate& server) {
  grpc::SslServerCredentialsOptions options(GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
  options.pem_root_certs = server.certificate_pem;
  options.pem_key_cert_pairs.push_back({server.private_key_pem, server.certificate_pem});
  return grpc::SslServerCredentials(options);
}

}  // namespace plugin
