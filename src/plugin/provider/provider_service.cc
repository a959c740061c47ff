// The "gnplugin5.Provider" gRPC service: each method hands its request to
// the provider framework with the one ProviderState of the service. The
// framework reports every failure in the response's diagnostics, so every
// method answers with an OK status.

#include <memory>
#include <utility>

#include <grpcpp/grpcpp.h>

#include "gnplugin5.grpc.pb.h"
#include "plugin/provider/framework.h"
#include "plugin/provider_service.h"

namespace plugin {
namespace {

class ProviderService final : public gnplugin5::Provider::Service {
 public:
  explicit ProviderService(std::shared_ptr<const statuscake::ProviderDefinition> provider)
      : state_(std::move(provider)) {}

#define SC_PROVIDER_METHOD(Method, Message)                                               \
  grpc::Status Method(grpc::ServerContext*, const gnplugin5::Message::Request* request,   \
                      gnplugin5::Message::Response* response) override {                  \
    plugin::Method(state_, *request, response);                                           \
    return grpc::Status::OK;                                                              \
  }
  SC_PROVIDER_METHOD(GetSchema, GetProviderSchema)
  SC_PROVIDER_METHOD(PrepareProviderConfig, PrepareProviderConfig)
  SC_PROVIDER_METHOD(ValidateResourceTypeConfig, ValidateResourceTypeConfig)
  SC_PROVIDER_METHOD(ValidateDataSourceConfig, ValidateDataSourceConfig)
  SC_PROVIDER_METHOD(UpgradeResourceState, UpgradeResourceState)
  SC_PROVIDER_METHOD(Configure, Configure)
  SC_PROVIDER_METHOD(ReadResource, ReadResource)
  SC_PROVIDER_METHOD(PlanResourceChange, PlanResourceChange)
  SC_PROVIDER_METHOD(ApplyResourceChange, ApplyResourceChange)
  SC_PROVIDER_METHOD(ImportResourceState, ImportResourceState)
  SC_PROVIDER_METHOD(ReadDataSource, ReadDataSource)
  SC_PROVIDER_METHOD(Stop, Stop)
#undef SC_PROVIDER_METHOD

 private:
  ProviderState state_;
};

}  // namespace

std::unique_ptr<grpc::Service> NewProviderService(
    std::shared_ptr<const statuscake::ProviderDefinition> provider) {
  return std::make_unique<ProviderService>(std::move(provider));
}

}  // namespace plugin
