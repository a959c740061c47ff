// The protocol-5 server both ways it can get its connections: handed over
// by the plug-in's listener, and listening on that listener's port itself
// (as on Windows). Either way a host reaches it at the listener's address,
// and the controller's Shutdown ends serving and stops the port listening.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <grpcpp/grpcpp.h>

#include "health.grpc.pb.h"
#include "platform/platform.h"
#include "plugin.grpc.pb.h"
#include "plugin/grpc/grpc_server.h"

namespace plugin {
namespace {

int PortOf(const std::string& address) { return std::stoi(address.substr(address.rfind(':') + 1)); }

class GrpcServerTest : public ::testing::TestWithParam<GrpcListening> {};

TEST_P(GrpcServerTest, ServesAtTheListenersAddressUntilTheControllerStopsIt) {
  if (GetParam() == GrpcListening::kHandedOver && !platform::GrpcServerTakesAcceptedSockets()) {
    GTEST_SKIP() << "gRPC's server on this system cannot take handed-over connections";
  }
  auto listener = platform::Listener::ListenLoopback(0);
  ASSERT_TRUE(listener.ok()) << listener.error().message();
  const std::string address = (*listener)->address();

  auto server = NewGrpcServer({}, std::nullopt, std::make_shared<const ServeLog>(), GetParam());
  server->Init();
  auto taken = server->TakeOverPort(**listener);
  ASSERT_TRUE(taken.ok()) << taken.error().message();
  std::thread serving([&] { server->Serve(**listener); });

  auto channel = grpc::CreateChannel(address, grpc::InsecureChannelCredentials());
  ASSERT_TRUE(channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(30)));
  auto health = grpc::health::v1::Health::NewStub(channel);
  for (const char* service : {"", "plugin"}) {
    grpc::ClientContext ctx;
    grpc::health::v1::HealthCheckRequest req;
    req.set_service(service);
    grpc::health::v1::HealthCheckResponse resp;
    ASSERT_TRUE(health->Check(&ctx, req, &resp).ok()) << service;
    EXPECT_EQ(resp.status(), grpc::health::v1::HealthCheckResponse::SERVING) << service;
  }

  auto controller = ::plugin::GRPCController::NewStub(channel);
  grpc::ClientContext ctx;
  ::plugin::Empty empty;
  ::plugin::Empty reply;
  controller->Shutdown(&ctx, empty, &reply);  // the reply may be cut off by the stop
  server->WaitServingEnded();
  serving.join();

  // Nothing listens on the port any more.
  EXPECT_FALSE(platform::ConnectLoopback(PortOf(address)).ok());
}

INSTANTIATE_TEST_SUITE_P(BothWays, GrpcServerTest,
                         ::testing::Values(GrpcListening::kHandedOver, GrpcListening::kItself),
                         [](const auto& info) {
                           return info.param == GrpcListening::kHandedOver ? "HandedOver" : "ListensItself";
                         });

}  // namespace
}  // namespace plugin
