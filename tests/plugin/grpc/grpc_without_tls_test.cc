// The protocol-5 server in a program linked with the stand-in for gRPC's
// own TLS (src/grpc_without_tls.cc, as the Linux executable is): the
// stand-in takes the library's place, and a server that would have to
// listen behind the TLS front with gRPC's TLS refuses to start with an
// error, before it takes any port, and leaves the listener as it was.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/platform.h"
#include "plugin/grpc/behind_front_tls.h"
#include "plugin/grpc/grpc_server.h"
#include "plugin/tls/certificate.h"

namespace plugin {
namespace {

TEST(GrpcWithoutTls, BehindTheFrontTheServerRefusesToStartAndKeepsTheListener) {
  auto cert = GenerateServerCertificate();
  ASSERT_TRUE(cert.ok()) << cert.error().message();
  EXPECT_EQ(BehindFrontCredentials(*cert), nullptr);

  auto listener = platform::Listener::ListenLoopback(0);
  ASSERT_TRUE(listener.ok()) << listener.error().message();
  const std::string address = (*listener)->address();
  TlsSettings tls{*cert, ParseClientCertificates(cert->certificate_pem)};
  auto server = NewGrpcServer({}, tls, std::make_shared<const ServeLog>(), GrpcListening::kItself);
  server->Init();

  auto taken = server->TakeOverPort(**listener);
  ASSERT_FALSE(taken.ok());
  EXPECT_NE(taken.error().message().find("cannot do TLS"), std::string::npos) << taken.error().message();
  EXPECT_FALSE((*listener)->closed());
  EXPECT_TRUE(platform::ConnectLoopback(std::stoi(address.substr(address.rfind(':') + 1))).ok());
}

}  // namespace
}  // namespace plugin
