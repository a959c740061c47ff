#include "plugin/tls/tls_front.h"

#include <atomic>
#include <string_view>
#include <thread>

namespace plugin {

struct TlsFront::Bridge {
  std::atomic<bool> stopping{false};
  std::atomic<int> running{0};  // threads not yet finished
  std::mutex mu;
  std::unique_ptr<mux::Conn> client;  // guarded by mu; set after the handshake
  std::unique_ptr<mux::Conn> grpc;    // guarded by mu; set with `client`
  std::thread upstream;               // handshake, then client -> gRPC
  std::thread downstream;             // gRPC -> client

  // Wakes both copying threads: each blocked read returns.
  void Close() {
    stopping.store(true);
    std::lock_guard<std::mutex> lock(mu);
    if (client) client->Close();
    if (grpc) grpc->Close();
  }
};

namespace {

constexpr size_t kChunk = size_t{64} * 1024;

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

TlsFront::TlsFront(std::shared_ptr<const TlsServer> tls, OpenGrpcSide open_grpc_side,
                   std::chrono::steady_clock::duration handshake_time)
    : tls_(std::move(tls)), open_grpc_side_(std::move(open_grpc_side)), handshake_time_(handshake_time) {}

TlsFront::~TlsFront() { Stop(); }

void TlsFront::Add(platform::Socket accepted) {
  std::lock_guard<std::mutex> lock(mu_);
  ReapLocked();
  if (stopped_) return;  // `accepted` closes here
  auto b = std::make_shared<Bridge>();
  b->running.store(2);
  Bridge* raw = b.get();
  const auto deadline = std::chrono::steady_clock::now() + handshake_time_;
  b->upstream = std::thread([this, raw, deadline, socket = std::move(accepted)]() mutable {
    auto client = tls_->Handshake(std::move(socket), deadline, raw->stopping);
    auto grpc = client.ok() ? open_grpc_side_(std::chrono::steady_clock::now() + handshake_time_, raw->stopping)
                            : base::Result<std::unique_ptr<mux::Conn>>(base::Error("no handshake"));
    bool started = false;
    if (grpc.ok()) {
      std::lock_guard<std::mutex> lock(raw->mu);
      if (!raw->stopping.load()) {
        raw->client = std::move(client).value();
        raw->grpc = std::move(grpc).value();
        started = true;
      }
    }
    if (started) {
      raw->downstream = std::thread([raw] {
        Copy(*raw, *raw->grpc, *raw->client);
        raw->running.fetch_sub(1);
      });
      Copy(*raw, *raw->client, *raw->grpc);
    } else {
      raw->running.fetch_sub(1);  // no downstream thread
    }
    raw->running.fetch_sub(1);
  });
  bridges_.push_back(std::move(b));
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
