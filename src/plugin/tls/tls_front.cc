#include "plugin/tls/tls_front.h"

#include <atomic>
#include <string>
#include <string_view>
#include <thread>

#include "base/thread.h"

namespace plugin {
namespace {

constexpr size_t kChunk = size_t{64} * 1024;
// What begins the front's log lines about a connection it could not serve.
constexpr std::string_view kLogPrefix = "[ERR] plugin: error accepting a connection: ";

}  // namespace

struct TlsFront::Bridge {
  std::atomic<bool> stopping{false};
  std::atomic<int> running{0};        // threads not yet finished
  std::unique_ptr<mux::Conn> client;  // set before the threads start
  std::mutex mu;
  std::unique_ptr<mux::Conn> grpc;  // guarded by mu; set by the upstream thread
  std::thread upstream;             // opens the connection to gRPC, then client -> gRPC
  std::thread downstream;           // gRPC -> client; set by the upstream thread

  // Wakes both copying threads: each blocked read returns.
  void Close() {
    stopping.store(true);
    std::lock_guard<std::mutex> lock(mu);
    client->Close();
    if (grpc) grpc->Close();
  }
};

namespace {

// From one side to the other until either side ends; then ends both.
void Copy(TlsFront::Bridge& b, mux::Conn& from, mux::Conn& to) {
  std::string buf(kChunk, '\0');
  for (;;) {
    auto got = from.Read(buf.data(), buf.size());
    if (!got.ok() || *got == 0) break;
    if (!to.Write(std::string_view(buf.data(), *got)).ok()) break;
  }
  b.Close();
}

}  // namespace

TlsFront::TlsFront(OpenGrpcSide open_grpc_side, std::chrono::steady_clock::duration handshake_time)
    : open_grpc_side_(std::move(open_grpc_side)), handshake_time_(handshake_time) {}

base::Result<std::unique_ptr<TlsFront>> TlsFront::Start(std::shared_ptr<const TlsServer> tls,
                                                        OpenGrpcSide open_grpc_side,
                                                        std::chrono::steady_clock::duration handshake_time,
                                                        HandshakeLoop::Limits limits) {
  std::unique_ptr<TlsFront> front(new TlsFront(std::move(open_grpc_side), handshake_time));
  TlsFront* raw = front.get();
  ASSIGN_OR_RETURN(front->handshakes_,
                   HandshakeLoop::Start(
                       std::move(tls),
                       [raw](std::unique_ptr<mux::Conn> conn, HandshakeLoop::Clock::time_point) {
                         raw->Connected(std::move(conn));
                       },
                       std::string(kLogPrefix), limits));
  return front;
}

TlsFront::~TlsFront() { Stop(); }

void TlsFront::Add(platform::Socket accepted) {
  handshakes_->Add(std::move(accepted), std::chrono::steady_clock::now() + handshake_time_);
}

void TlsFront::Connected(std::unique_ptr<mux::Conn> client) {
  std::lock_guard<std::mutex> lock(mu_);
  ReapLocked();
  if (stopped_) return;  // `client` closes here
  auto b = std::make_shared<Bridge>();
  b->client = std::move(client);
  b->running.store(1);
  Bridge* raw = b.get();
  base::Result<std::thread> upstream = base::StartThread([this, raw] { Upstream(*raw); });
  if (!upstream.ok()) {
    log_.Write("thread", std::string(kLogPrefix) + upstream.error().message());
    return;  // the connection closes with `b`
  }
  b->upstream = std::move(upstream).value();
  bridges_.push_back(std::move(b));
}

void TlsFront::Upstream(Bridge& b) {
  auto grpc = open_grpc_side_(std::chrono::steady_clock::now() + handshake_time_, b.stopping);
  bool opened = false;
  if (grpc.ok()) {
    std::lock_guard<std::mutex> lock(b.mu);
    if (!b.stopping.load()) {
      b.grpc = std::move(grpc).value();
      opened = true;
    }
  } else if (!b.stopping.load()) {
    log_.Write("grpc side", std::string(kLogPrefix) + grpc.error().message());
  }
  if (opened) {
    b.running.fetch_add(1);
    base::Result<std::thread> downstream = base::StartThread([&b] {
      Copy(b, *b.grpc, *b.client);
      b.running.fetch_sub(1);
    });
    if (downstream.ok()) {
      b.downstream = std::move(downstream).value();
      Copy(b, *b.client, *b.grpc);
    } else {
      b.running.fetch_sub(1);
      log_.Write("thread", std::string(kLogPrefix) + downstream.error().message());
    }
  }
  b.Close();
  b.running.fetch_sub(1);
}

void TlsFront::ReapLocked() {
  for (auto it = bridges_.begin(); it != bridges_.end();) {
    Bridge& b = **it;
    if (b.running.load() != 0) {
      ++it;
      continue;
    }
    b.upstream.join();
    if (b.downstream.joinable()) b.downstream.join();
    it = bridges_.erase(it);
  }
}

void TlsFront::Stop() {
  // Pending handshakes first, so that no connection arrives from them
  // once the bridges are taken.
  if (handshakes_) handshakes_->Stop();
  std::list<std::shared_ptr<Bridge>> bridges;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopped_ = true;
    bridges.swap(bridges_);
  }
  for (auto& b : bridges) b->Close();
  for (auto& b : bridges) {
    // The upstream thread starts the downstream one; once it is joined,
    // `downstream` is set for good.
    b->upstream.join();
    if (b->downstream.joinable()) b->downstream.join();
  }
}

}  // namespace plugin
