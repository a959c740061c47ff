// Stands in for the provider framework until it is built: every method
// answers with one ERROR diagnostic saying it is not available yet.
#include <string>

#include <grpcpp/grpcpp.h>

#include "gnplugin5.grpc.pb.h"
#include "plugin/provider_service.h"

namespace plugin {
namespace {

// Works for any response type that has a diagnostics list. The call returns OK because gRPC does
// not deliver the response message with a failed status, and the diagnostic would be lost.
template <typename Response>
grpc::Status NotAvailable(Response* response, const char* method) {
  auto* d = response->add_diagnostics();
  d->set_severity(gnplugin5::Diagnostic::ERROR);
  d->set_summary(std::string(method) + " is not available yet");
  return grpc::Status::OK;
}

// Stop is the exception among these methods: it reports plain success.
class PendingProviderService final : public gnplugin5::Provider::Service {
 public:
  explicit PendingProviderService(std::shared_ptr<const statuscake::ProviderDefinition> provider)
      : provider_(std::move(provider)) {}

// One name serves as the method, as the message that holds Request and Response, and, turned into
// text, as the start of the diagnostic.
#define SC_NOT_AVAILABLE(Method)                                                                 \
  grpc::Status Method(grpc::ServerContext*, const gnplugin5::Method::Request*,                   \
                      gnplugin5::Method::Response* response) override {                          \
    return NotAvailable(response, #Method);                                                      \
  }
  // Written out by hand because the method is GetSchema but its messages belong to
  // GetProviderSchema, which the macro's single name cannot express.
  grpc::Status GetSchema(grpc::ServerContext*, const gnplugin5::GetProviderSchema::Request*,
                         gnplugin5::GetProviderSchema::Response* response) override {
    return NotAvailable(response, "GetSchema");
  }
  SC_NOT_AVAILABLE(PrepareProviderConfig)
  SC_NOT_AVAILABLE(ValidateResourceTypeConfig)
  SC_NOT_AVAILABLE(ValidateDataSourceConfig)
  SC_NOT_AVAILABLE(UpgradeResourceState)
  SC_NOT_AVAILABLE(Configure)
  SC_NOT_AVAILABLE(ReadResource)
  SC_NOT_AVAILABLE(PlanResourceChange)
  SC_NOT_AVAILABLE(ApplyResourceChange)
  SC_NOT_AVAILABLE(ImportResourceState)
  SC_NOT_AVAILABLE(ReadDataSource)
#undef SC_NOT_AVAILABLE

  grpc::Status Stop(grpc::ServerContext*, const gnplugin5::Stop::Request*, gnplugin5::Stop::Response*) override {
    return grpc::Status::OK;
  }

 private:
  // Shared ownership keeps the definition alive for as long as the service exists.
  std::shared_ptr<const statuscake::ProviderDefinition> provider_;
};

}  // namespace

// The caller owns the result and must keep it alive while a server uses it, since registering a
// service with gRPC does not transfer ownership.
std::unique_ptr<grpc::Service> NewProviderService(std::shared_ptr<const statuscake::ProviderDefinition> provider) {
  return std::make_unique<PendingProviderService>(std::move(provider));
}

}  // namespace plugin
