// The provider methods on an h2 connection answer byte for byte as the
// gRPC C++ binding (plugin/provider/provider_service.h) answers the same
// requests: the same status and message, the same reply bytes. Both serve
// the StatusCake provider; the gRPC side is reached in-process through a
// generic stub, so that its reply bytes are compared as gRPC sent them.
// This test goes with gRPC C++ when the executable no longer serves
// through it.
#include <gtest/gtest.h>

#include <future>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <string>

#include "health.pb.h"
#include "plugin/grpc/controller.h"
#include "plugin/grpc/health_service.h"
#include "plugin/h2services/plugin_services.h"
#include "plugin/h2services/provider_methods.h"
#include "plugin/h2services/served.h"
#include "plugin/provider/fixtures.h"
#include "plugin/provider/provider_service.h"

namespace plugin::h2services {
namespace {

using plugin::testing::Dynamic;
using plugin::testing::NullOf;
using plugin::testing::Obj;
using plugin::testing::Str;
using plugin::testing::StrSet;

struct Answer {
  int code = -1;
  std::string message;
  std::vector<std::string> replies;
};

class GrpcSide {
 public:
  GrpcSide() : GrpcSide(NewProviderService(std::make_shared<statuscake::ProviderDefinition>(statuscake::Provider()))) {}
  explicit GrpcSide(std::unique_ptr<grpc::Service> service, std::unique_ptr<grpc::Service> second = nullptr)
      : service_(std::move(service)), second_(std::move(second)) {
    grpc::ServerBuilder builder;
    builder.RegisterService(service_.get());
    if (second_) builder.RegisterService(second_.get());
    server_ = builder.BuildAndStart();
    stub_ = std::make_unique<grpc::GenericStub>(server_->InProcessChannel(grpc::ChannelArguments()));
  }
  ~GrpcSide() { server_->Shutdown(std::chrono::system_clock::now()); }

  Answer Call(const std::string& path, const std::string& request) {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
    const grpc::Slice slice(request);
    const grpc::ByteBuffer in(&slice, 1);
    grpc::ByteBuffer out;
    std::promise<grpc::Status> done;
    stub_->UnaryCall(&context, path, grpc::StubOptions(), &in, &out,
                     [&done](const grpc::Status& status) { done.set_value(status); });
    const grpc::Status status = done.get_future().get();
    Answer a;
    a.code = status.error_code();
    a.message = status.error_message();
    if (status.ok()) {
      grpc::Slice whole;
      EXPECT_TRUE(out.DumpToSingleSlice(&whole).ok());
      a.replies.emplace_back(reinterpret_cast<const char*>(whole.begin()), whole.size());
    }
    return a;
  }

 private:
  std::unique_ptr<grpc::Service> service_;
  std::unique_ptr<grpc::Service> second_;
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<grpc::GenericStub> stub_;
};

TEST(ProviderMethodsAsGrpcTest, SameRepliesForTheSameRequests) {
  const plugin::testing::NoCredentialEnv no_credentials;
  GrpcSide grpc_side;
  h2::OnDemandThreads threads;
  testing::Served h2_side;
  AddProviderMethods(*h2_side.methods,
                     std::make_shared<ProviderState>(
                         std::make_shared<statuscake::ProviderDefinition>(statuscake::Provider())),
                     threads);
  h2_side.Open();

  const auto state = plugin::testing::StatusCakeState();
  const HostType& type = *state->ResourceType(plugin::testing::kTestType);
  const HostValue config = Obj(type)
                               .Set("website_name", Str("service name"))
                               .Set("website_url", Str("https://service.example/health"))
                               .Set("test_type", Str("HTTP"))
                               .Set("contact_group", StrSet({"7"}));
  gnplugin5::ValidateResourceTypeConfig::Request validate;
  validate.set_type_name(plugin::testing::kTestType);
  *validate.mutable_config() = Dynamic(config, type);
  gnplugin5::PlanResourceChange::Request plan;
  plan.set_type_name(plugin::testing::kTestType);
  *plan.mutable_prior_state() = Dynamic(NullOf(type), type);
  *plan.mutable_proposed_new_state() = Dynamic(config, type);
  *plan.mutable_config() = Dynamic(config, type);
  gnplugin5::PlanResourceChange::Response planned;
  PlanResourceChange(*state, plan, &planned);
  // Not configured: the apply, read and import end with the framework's
  // diagnostic before any request to the service.
  gnplugin5::ApplyResourceChange::Request apply;
  apply.set_type_name(plugin::testing::kTestType);
  *apply.mutable_prior_state() = Dynamic(NullOf(type), type);
  *apply.mutable_planned_state() = planned.planned_state();
  *apply.mutable_config() = Dynamic(config, type);
  apply.set_planned_private(planned.planned_private());
  gnplugin5::ImportResourceState::Request import;
  import.set_type_name(plugin::testing::kTestType);
  import.set_id("1234");
  gnplugin5::ReadResource::Request read;
  read.set_type_name(plugin::testing::kTestType);
  *read.mutable_current_state() = Dynamic(Obj(type).Set("id", Str("1234")), type);
  gnplugin5::Configure::Request configure;
  configure.set_gantrel_version("1.5.0");
  *configure.mutable_config() = Dynamic(Obj(state->ConfigType()), state->ConfigType());
  gnplugin5::ValidateResourceTypeConfig::Request unknown_type;
  unknown_type.set_type_name("statuscake_nothing");

  const std::string garbage("\x0a\x7f\x01", 3);
  struct Case {
    const char* method;
    std::string request;
  };
  const Case cases[] = {
      {"GetSchema", ""},
      {"ValidateResourceTypeConfig", validate.SerializeAsString()},
      {"ValidateResourceTypeConfig", unknown_type.SerializeAsString()},
      {"PlanResourceChange", plan.SerializeAsString()},
      {"ApplyResourceChange", apply.SerializeAsString()},
      {"ImportResourceState", import.SerializeAsString()},
      {"ReadResource", read.SerializeAsString()},
      {"Configure", configure.SerializeAsString()},
      {"ReadDataSource", ""},
      {"Stop", ""},
      {"GetSchema", garbage},
      {"ApplyResourceChange", garbage},
      {"ReadResource", garbage},
      {"ImportResourceState", garbage},
      {"PlanResourceChange", garbage},
  };
  for (const Case& c : cases) {
    const std::string path = std::string("/gnplugin5.Provider/") + c.method;
    SCOPED_TRACE(path);
    const Answer want = grpc_side.Call(path, c.request);
    const auto& r = h2_side.Await(h2_side.Call(path, c.request));
    EXPECT_EQ(static_cast<int>(r.status().code), want.code);
    EXPECT_EQ(r.status().message, want.message);
    EXPECT_EQ(r.messages(), want.replies);
  }
  // The schema is a large reply; it is there.
  EXPECT_GT(grpc_side.Call("/gnplugin5.Provider/GetSchema", "").replies.at(0).size(), 1000u);
}

TEST(PluginServicesAsGrpcTest, SameHealthChecksAndRefusals) {
  int stops = 0;
  GrpcSide grpc_side(NewHealthService(), NewControllerService([&stops] { ++stops; }));
  testing::Served h2_side;
  AddHealthMethods(*h2_side.methods);
  AddControllerMethods(*h2_side.methods, [&stops] { ++stops; });
  h2_side.Open();
  const auto check = [](const std::string& service) {
    grpc::health::v1::HealthCheckRequest r;
    r.set_service(service);
    return r.SerializeAsString();
  };
  const std::string garbage("\x0a\x7f\x01", 3);
  struct Case {
    const char* path;
    std::string request;
  };
  const Case cases[] = {
      {"/grpc.health.v1.Health/Check", check("")},
      {"/grpc.health.v1.Health/Check", check("plugin")},
      {"/grpc.health.v1.Health/Check", check("other")},
      {"/grpc.health.v1.Health/Check", garbage},
      {"/plugin.GRPCController/Shutdown", garbage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + (": " + c.request));
    const Answer want = grpc_side.Call(c.path, c.request);
    const auto& r = h2_side.Await(h2_side.Call(c.path, c.request));
    EXPECT_EQ(static_cast<int>(r.status().code), want.code);
    EXPECT_EQ(r.status().message, want.message);
    EXPECT_EQ(r.messages(), want.replies);
  }
  EXPECT_EQ(stops, 0);
}

}  // namespace
}  // namespace plugin::h2services
