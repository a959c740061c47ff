// The "gnplugin5.Provider" gRPC service: each method hands its request to
// the provider framework with the one ProviderState of the service. The
// framework reports every failure in the response's diagnostics, so every
// method answers with an OK status.
//
// The methods that only compute (schemas, validation, configuration,
// planning, upgrade, import, Stop) take microseconds and wait for nothing but
// short locks; they are answered as callback methods, on the gRPC thread
// that received the call, which saves the hand-over to a worker thread that
// would cost more than the work itself. ReadResource and ApplyResourceChange
// call the monitoring service over the network and may block for seconds;
// they stay synchronous, each on a worker thread of its own.

#include <chrono>
#include <memory>
#include <string_view>
#include <utility>

#include <grpcpp/grpcpp.h>

#include "base/cancel.h"
#include "gnplugin5.grpc.pb.h"
#include "plugin/provider/framework.h"
#include "plugin/provider/provider_service.h"

namespace plugin {
namespace {

using Base = gnplugin5::Provider::WithCallbackMethod_GetSchema<
    gnplugin5::Provider::WithCallbackMethod_PrepareProviderConfig<
        gnplugin5::Provider::WithCallbackMethod_ValidateResourceTypeConfig<
            gnplugin5::Provider::WithCallbackMethod_ValidateDataSourceConfig<
                gnplugin5::Provider::WithCallbackMethod_UpgradeResourceState<
                    gnplugin5::Provider::WithCallbackMethod_Configure<
                        gnplugin5::Provider::WithCallbackMethod_PlanResourceChange<
                            gnplugin5::Provider::WithCallbackMethod_ImportResourceState<
                                gnplugin5::Provider::WithCallbackMethod_ReadDataSource<
                                    gnplugin5::Provider::WithCallbackMethod_Stop<
                                        gnplugin5::Provider::Service>>>>>>>>>>;

// A synchronous call is given up when the host cancelled it or its deadline
// passed.
class CallCancellation final : public base::CallCancellation {
 public:
  explicit CallCancellation(const grpc::ServerContext& context) : context_(context) {}
  std::string_view Reason() const override {
    if (std::chrono::system_clock::now() >= context_.deadline()) return "the call's deadline passed";
    if (context_.IsCancelled()) return "the host cancelled the call";
    return {};
  }

 private:
  const grpc::ServerContext& context_;
};

class ProviderService final : public Base {
 public:
  explicit ProviderService(std::shared_ptr<const statuscake::ProviderDefinition> provider)
      : state_(std::move(provider)) {}

#define SC_INLINE_METHOD(Method, Message)                                                    \
  grpc::ServerUnaryReactor* Method(grpc::CallbackServerContext* context,                    \
                                   const gnplugin5::Message::Request* request,               \
                                   gnplugin5::Message::Response* response) override {        \
    plugin::Method(state_, *request, response);                                              \
    grpc::ServerUnaryReactor* reactor = context->DefaultReactor();                           \
    reactor->Finish(grpc::Status::OK);                                                       \
    return reactor;                                                                          \
  }
  SC_INLINE_METHOD(GetSchema, GetProviderSchema)
  SC_INLINE_METHOD(PrepareProviderConfig, PrepareProviderConfig)
  SC_INLINE_METHOD(ValidateResourceTypeConfig, ValidateResourceTypeConfig)
  SC_INLINE_METHOD(ValidateDataSourceConfig, ValidateDataSourceConfig)
  SC_INLINE_METHOD(UpgradeResourceState, UpgradeResourceState)
  SC_INLINE_METHOD(Configure, Configure)
  SC_INLINE_METHOD(PlanResourceChange, PlanResourceChange)
  SC_INLINE_METHOD(ImportResourceState, ImportResourceState)
  SC_INLINE_METHOD(ReadDataSource, ReadDataSource)
  SC_INLINE_METHOD(Stop, Stop)
#undef SC_INLINE_METHOD

// Requests to the service made for the call give up once the host no
// longer waits for its answer (base/cancel.h).
#define SC_WORKER_METHOD(Method, Message)                                                    \
  grpc::Status Method(grpc::ServerContext* context, const gnplugin5::Message::Request* request, \
                      gnplugin5::Message::Response* response) override {                     \
    const CallCancellation cancellation(*context);                                           \
    const base::ScopedCallCancellation scope(cancellation);                                  \
    plugin::Method(state_, *request, response);                                              \
    return grpc::Status::OK;                                                                 \
  }
  SC_WORKER_METHOD(ReadResource, ReadResource)
  SC_WORKER_METHOD(ApplyResourceChange, ApplyResourceChange)
#undef SC_WORKER_METHOD

 private:
  ProviderState state_;
};

}  // namespace

std::unique_ptr<grpc::Service> NewProviderService(
    std::shared_ptr<const statuscake::ProviderDefinition> provider) {
  return std::make_unique<ProviderService>(std::move(provider));
}

}  // namespace plugin
