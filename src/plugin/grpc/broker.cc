#include "plugin/grpc/broker.h"

#include <atomic>

#include <grpcpp/grpcpp.h>

#include "plugin.grpc.pb.h"

namespace plugin {

ConnectionBroker::ConnectionBroker(std::chrono::milliseconds keep_for) : keep_for_(keep_for) {}

ConnectionBroker::~ConnectionBroker() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (expiry_.joinable()) expiry_.join();
}

void ConnectionBroker::Announce(BrokerAnnouncement a) {
  std::lock_guard<std::mutex> lock(mu_);
  uint32_t id = a.service_id;
  table_.insert_or_assign(id, Entry{std::move(a), Clock::now() + keep_for_});
  if (!expiry_.joinable()) expiry_ = std::thread([this] { ExpireLoop(); });
  cv_.notify_all();
}

std::optional<BrokerAnnouncement> ConnectionBroker::Take(uint32_t service_id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = table_.find(service_id);
  if (it == table_.end() || it->second.expires <= Clock::now()) return std::nullopt;
  BrokerAnnouncement a = std::move(it->second.announcement);
  table_.erase(it);
  return a;
}

size_t ConnectionBroker::pending() const {
  std::lock_guard<std::mutex> lock(mu_);
  return table_.size();
}

void ConnectionBroker::ExpireLoop() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stopping_) {
    auto now = Clock::now();
    auto next = Clock::time_point::max();
    for (auto it = table_.begin(); it != table_.end();) {
      if (it->second.expires <= now) {
        it = table_.erase(it);
      } else {
        next = std::min(next, it->second.expires);
        ++it;
      }
    }
    if (next == Clock::time_point::max()) {
      cv_.wait(lock);
    } else {
      cv_.wait_until(lock, next);
    }
  }
}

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
    broker_.Announce({in_.service_id(), in_.network(), in_.address()});
    StartRead(&in_);
  }
  void OnCancel() override { FinishOnce(); }
  void OnDone() override { delete this; }

 private:
  void FinishOnce() {
    if (!finished_.exchange(true)) Finish(grpc::Status::OK);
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
