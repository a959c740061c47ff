#include "plugin/tls/tls_front.h"

#include <atomic>
#include <string_view>
#include <thread>

namespace plugin {

struct TlsFront::Bridge {
  std::atomic<bool> stopping{false};
  std::atomic<int> running{0};  // threads not yet finished
  std::mutex mu;
  std::unique_ptr<mux::Conn> tls;  // guarded by mu; set after the handshake
  platform::Socket plain;          // our end of the pair; guarded by mu until set
  std::thread upstream;            // handshake, then client -> gRPC
  std::thread downstream;          // gRPC -> client

  // Wakes both copying threads: each blocked read returns.
  void Close() {
    stopping.store(true);
    std::lock_guard<std::mutex> lock(mu);
    if (tls) tls->Close();
    if (plain.valid()) plain.ShutdownBoth();
  }
};

namespace {

constexpr size_t kChunk = size_t{64} * 1024;

// Client -> gRPC until either side ends.
void CopyUp(TlsFront::Bridge& b) {
  std::string buf(kChunk, '\0');
  for (;;) {
    auto got = b.tls->Read(buf.data(), buf.size());
    if (!got.ok() || *got == 0) break;
    if (!b.plain.WriteAll(std::string_view(buf.data(), *got))) break;
  }
  b.Close();
}

// gRPC -> client until either side ends.
void CopyDown(TlsFront::Bridge& b) {
  std::string buf(kChunk, '\0');
  for (;;) {
    long got = b.plain.ReadSome(buf.data(), buf.size());
    if (got <= 0) break;
    if (!b.tls->Write(std::string_view(buf.data(), static_cast<size_t>(got))).ok()) break;
  }
  b.Close();
}

}  // namespace

TlsFront::TlsFront(std::shared_ptr<const TlsServer> tls, std::function<void(platform::Socket)> deliver,
                   std::chrono::steady_clock::duration handshake_time)
    : tls_(std::move(tls)), deliver_(std::move(deliver)), handshake_time_(handshake_time) {}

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
    auto conn = tls_->Handshake(std::move(socket), deadline, raw->stopping);
    auto pair = conn.ok() ? platform::SocketPair() : base::Result<std::pair<platform::Socket, platform::Socket>>(
                                                         base::Error("no handshake"));
    bool started = false;
    if (pair.ok()) {
      std::lock_guard<std::mutex> lock(raw->mu);
      if (!raw->stopping.load()) {
        raw->tls = std::move(conn).value();
        raw->plain = std::move(pair->first);
        started = true;
      }
    }
    if (started) {
      deliver_(std::move(pair->second));
      raw->downstream = std::thread([raw] {
        CopyDown(*raw);
        raw->running.fetch_sub(1);
      });
      CopyUp(*raw);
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
