#include "plugin/grpc/controller.h"

#include <grpcpp/grpcpp.h>

#include "plugin.grpc.pb.h"

namespace plugin {
namespace {

// Waits for the cancellation that the server's stop brings, then finishes
// (with nothing left to send to).
class PendingShutdown final : public grpc::ServerUnaryReactor {
 public:
  void OnCancel() override { Finish(grpc::Status::CANCELLED); }
  void OnDone() override { delete this; }
};

class ControllerService final : public ::plugin::GRPCController::CallbackService {
 public:
  explicit ControllerService(std::function<void()> request_stop) : request_stop_(std::move(request_stop)) {}

  grpc::ServerUnaryReactor* Shutdown(grpc::CallbackServerContext*, const ::plugin::Empty*,
                                     ::plugin::Empty*) override {
    auto* reactor = new PendingShutdown();
    request_stop_();
    return reactor;
  }

 private:
  std::function<void()> request_stop_;
};

}  // namespace

std::unique_ptr<grpc::Service> NewControllerService(std::function<void()> request_stop) {
  return std::make_unique<ControllerService>(std::move(request_stop));
}

}  // namespace plugin
