/*
 * Each stream gets its own heap-allocated reactor, which passes one message at a time to the
 * shared broker until a failed read, a refused announcement or a cancellation finishes it.
 */
#include "plugin/grpc/broker.h"

#include <atomic>

#include <grpcpp/grpcpp.h>

#include "plugin.grpc.pb.h"

namespace plugin {
namespace {

// Reads announcements until the host ends the stream or the server stops.
class StreamReactor final : public grpc::ServerBidiReactor<::plugin::ConnInfo, ::plugin::ConnInfo> {
 public:
  explicit StreamReactor(ConnectionBroker& broker) : broker_(broker) { StartRead(&in_); }
  void OnReadDone(bool ok) override {
    if (!ok || finished_.load()) {
      FinishOnce();
      return;
    }
    base::Status kept = broker_.Announce({in_.service_id(), in_.network(), in_.address()});
    if (!kept.ok()) {
      FinishOnce(grpc::Status(grpc::StatusCode::UNAVAILABLE, kept.error().message()));
      return;
    }
    // The next read overwrites in_, so it starts only after Announce has returned.
    StartRead(&in_);
  }
  void OnCancel() override { FinishOnce(); }
  // gRPC calls this last, once no other reaction can follow, so the reactor can free itself.
  void OnDone() override { delete this; }

 private:
  void FinishOnce(const grpc::Status& status = grpc::Status::OK) {
    // OnCancel can overlap OnReadDone, yet a stream may be finished only once; the exchange lets
    // the first caller through and its status stands.
    if (!finished_.exchange(true)) Finish(status);
  }
  ConnectionBroker& broker_;
  ::plugin::ConnInfo in_;
  std::atomic<bool> finished_{false};
};

class BrokerService final : public ::plugin::GRPCBroker::CallbackService {
 public:
  explicit BrokerService(ConnectionBroker& broker) : broker_(broker) {}
  grpc::ServerBidiReactor<::plugin::ConnInfo, ::plugin::ConnInfo>* StartStream(
      grpc::CallbackServerContext*) override {
    return new StreamReactor(broker_);
  }

 private:
  ConnectionBroker& broker_;
};

}  // namespace

std::unique_ptr<grpc::Service> NewBrokerService(ConnectionBroker& broker) {
  return std::make_unique<BrokerService>(broker);
}

}  // namespace plugin
