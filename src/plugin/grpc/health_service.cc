/*
 * Answers health checks from a fixed rule on the requested name, so calls share no state. Check
 * finishes inside the handler on the context's default reactor, while Watch returns a
 * heap-allocated reactor that writes one reply and then stays open. That reactor finishes on a
 * failed write or a cancellation, whichever comes first, and frees itself in OnDone.
 */
#include "plugin/grpc/health_service.h"

#include <atomic>

#include <grpcpp/grpcpp.h>

#include "health.grpc.pb.h"

namespace plugin {
namespace {

using grpc::health::v1::Health;
using grpc::health::v1::HealthCheckRequest;
using grpc::health::v1::HealthCheckResponse;

bool IsKnown(const std::string& service) { return service.empty() || service == "plugin"; }

// Sends the one status a watched name will ever have and keeps the stream
// open until the caller goes away or the server stops.
class WatchReactor final : public grpc::ServerWriteReactor<HealthCheckResponse> {
 public:
  explicit WatchReactor(HealthCheckResponse::ServingStatus status) {
    reply_.set_status(status);
    // The reply is a member because gRPC may read it until OnWriteDone. A write started here,
    // before Watch returns the reactor, is held back until gRPC has bound the reactor to the call.
    StartWrite(&reply_);
  }
  void OnWriteDone(bool ok) override {
    if (!ok) FinishOnce();
  }
  void OnCancel() override { FinishOnce(); }
  void OnDone() override { delete this; }

 private:
  void FinishOnce() {
    // A failed write and a cancellation can both occur, possibly at the same time on two threads.
    // The exchange lets just the first through, since a call may be finished only once.
    if (!finished_.exchange(true)) Finish(grpc::Status::OK);
  }
  HealthCheckResponse reply_;
  std::atomic<bool> finished_{false};
};

class HealthService final : public Health::CallbackService {
  grpc::ServerUnaryReactor* Check(grpc::CallbackServerContext* ctx, const HealthCheckRequest* req,
                                  HealthCheckResponse* reply) override {
    auto* reactor = ctx->DefaultReactor();
    if (IsKnown(req->service())) {
      reply->set_status(HealthCheckResponse::SERVING);
      reactor->Finish(grpc::Status::OK);
    } else {
      reactor->Finish(grpc::Status(grpc::StatusCode::NOT_FOUND, "unknown service"));
    }
    return reactor;
  }

  grpc::ServerWriteReactor<HealthCheckResponse>* Watch(grpc::CallbackServerContext*,
                                                       const HealthCheckRequest* req) override {
    return new WatchReactor(IsKnown(req->service()) ? HealthCheckResponse::SERVING
                                                    : HealthCheckResponse::SERVICE_UNKNOWN);
  }
};

}  // namespace

std::unique_ptr<grpc::Service> NewHealthService() { return std::make_unique<HealthService>(); }

}  // namespace plugin
