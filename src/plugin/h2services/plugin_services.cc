#include "plugin/h2services/plugin_services.h"

#include <memory>
#include <string>
#include <utility>

#include "health.pb.h"
#include "plugin.pb.h"

namespace plugin::h2services {
namespace {

using grpc::health::v1::HealthCheckRequest;
using grpc::health::v1::HealthCheckResponse;

bool IsKnown(const std::string& service) { return service.empty() || service == "plugin"; }

// A request that cannot be read ends the call as hosts have always seen it
// end (UNIMPLEMENTED, no message).
template <typename Message>
bool ParseRequest(const std::string& bytes, Message& message, const h2::Call& call) {
  if (message.ParseFromString(bytes)) return true;
  call.Finish({h2::StatusCode::kUnimplemented, ""});
  return false;
}

// Watch: the one status the name will ever have, after the request; then
// the stream stays open (a client half-closes after its request).
class Watch final : public h2::StreamObserver {
 public:
  explicit Watch(h2::Call call) : call_(std::move(call)) {}
  void OnMessage(std::string bytes) override {
    if (answered_) return;  // one request only; later messages are not read
    answered_ = true;
    HealthCheckRequest request;
    if (!ParseRequest(bytes, request, call_)) return;
    HealthCheckResponse reply;
    reply.set_status(IsKnown(request.service()) ? HealthCheckResponse::SERVING
                                                : HealthCheckResponse::SERVICE_UNKNOWN);
    // A few bytes: refused only with the connection's reply bound full,
    // and then the client learns it.
    if (!call_.Write(reply.SerializeAsString())) {
      call_.Finish({h2::StatusCode::kResourceExhausted, "the connection holds too many reply bytes"});
    }
  }
  void OnHalfClose() override {
    if (!answered_) call_.Finish({h2::StatusCode::kInternal, "the call ended without a request message"});
  }
  void OnCancel() override {}

 private:
  const h2::Call call_;
  bool answered_ = false;
};

// StartStream: every announcement into the table until the host ends its
// side.
class BrokerStream final : public h2::StreamObserver {
 public:
  BrokerStream(h2::Call call, ConnectionBroker& broker) : call_(std::move(call)), broker_(broker) {}
  void OnMessage(std::string bytes) override {
    if (ended_) return;  // messages that came with the unreadable one
    ::plugin::ConnInfo info;
    if (!info.ParseFromString(bytes)) {
      ended_ = true;
      call_.Finish(h2::GrpcStatus::Ok());
      return;
    }
    const base::Status kept = broker_.Announce({info.service_id(), info.network(), info.address()});
    if (!kept.ok()) {
      // The table's expiry thread could not be started: as the gRPC
      // binding, the stream ends with the broker's error.
      ended_ = true;
      call_.Finish({h2::StatusCode::kUnavailable, kept.error().message()});
    }
  }
  void OnHalfClose() override { call_.Finish(h2::GrpcStatus::Ok()); }
  void OnCancel() override {}

 private:
  const h2::Call call_;
  ConnectionBroker& broker_;
  bool ended_ = false;
};

}  // namespace

void AddHealthMethods(h2::Methods& methods) {
  methods.AddUnary("/grpc.health.v1.Health/Check", [](const std::string& bytes, const h2::Call& call) {
    HealthCheckRequest request;
    if (!ParseRequest(bytes, request, call)) return;
    if (!IsKnown(request.service())) {
      call.Finish({h2::StatusCode::kNotFound, "unknown service"});
      return;
    }
    HealthCheckResponse reply;
    reply.set_status(HealthCheckResponse::SERVING);
    call.Reply(reply.SerializeAsString());
  });
  methods.AddStreaming("/grpc.health.v1.Health/Watch",
                       [](h2::Call call) -> std::unique_ptr<h2::StreamObserver> {
                         return std::make_unique<Watch>(std::move(call));
                       });
}

void AddBrokerMethods(h2::Methods& methods, ConnectionBroker& broker) {
  methods.AddStreaming("/plugin.GRPCBroker/StartStream",
                       [&broker](h2::Call call) -> std::unique_ptr<h2::StreamObserver> {
                         return std::make_unique<BrokerStream>(std::move(call), broker);
                       });
}

void AddControllerMethods(h2::Methods& methods, std::function<void()> stop) {
  methods.AddUnary("/plugin.GRPCController/Shutdown",
                   [stop = std::move(stop)](const std::string& bytes, const h2::Call& call) {
                     ::plugin::Empty request;
                     if (!ParseRequest(bytes, request, call)) return;
                     // No reply: the stop ends the connection with the call still open.
                     stop();
                   });
}

}  // namespace plugin::h2services
