#include "plugin/tls/handshake_loop.h"

#include <algorithm>
#include <array>
#include <vector>

#include "base/thread.h"
#include "plugin/tls/tls_internal.h"

namespace plugin {
namespace {

using Clock = HandshakeLoop::Clock;
using platform::Poller;

// Work done per round of the loop, so that a burst of new connections and
// a burst of ready ones take turns.
constexpr size_t kEventsPerWait = 256;
constexpr size_t kAdmittedPerRound = 256;

}  // namespace

HandshakeLoop::HandshakeLoop(Ready ready, std::string log_prefix, Limits limits,
                             std::unique_ptr<platform::Poller> poller)
    : ready_(std::move(ready)), log_prefix_(std::move(log_prefix)), limits_(limits), poller_(std::move(poller)) {}

base::Result<std::unique_ptr<HandshakeLoop>> HandshakeLoop::Start(std::shared_ptr<const TlsServer> tls, Ready ready,
                                                                  std::string log_prefix, Limits limits) {
  ASSIGN_OR_RETURN(std::unique_ptr<platform::Poller> poller, platform::Poller::Create());
  std::unique_ptr<HandshakeLoop> loop(new HandshakeLoop(std::move(ready), log_prefix, limits, std::move(poller)));
  HandshakeLoop* raw = loop.get();
  ASSIGN_OR_RETURN(loop->pending_,
                   PendingHandshakes::Create(
                       std::move(tls), *loop->poller_,
                       [raw](std::unique_ptr<TlsStream> stream, Clock::time_point deadline) {
                         // Counted before it is handed over: who gets the
                         // connection sees it counted.
                         raw->Publish();
                         raw->ready_(NewTlsConn(std::move(stream)), deadline);
                       },
                       std::move(log_prefix), limits));
  ASSIGN_OR_RETURN(loop->thread_, base::StartThread([raw] { raw->Run(); }));
  return loop;
}

HandshakeLoop::~HandshakeLoop() { Stop(); }

void HandshakeLoop::Add(platform::Socket socket, Clock::time_point deadline) {
  platform::Socket dropped;
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;  // `socket` closes here
    // The loop takes the queue in rounds; should it fall this far behind,
    // the connection that waited longest goes.
    if (queued_.size() >= limits_.max_pending) {
      dropped = std::move(queued_.front().first);
      queued_.pop_front();
      ++dropped_;
    }
    wake = queued_.empty();
    queued_.emplace_back(std::move(socket), deadline);
  }
  if (dropped.valid()) {
    pending_->log().Write("evicted",
                          log_prefix_ + "tls handshake: closed before it started, to make room for other connections");
  }
  if (wake) poller_->Wake();
}

void HandshakeLoop::Stop() {
  std::call_once(stopped_, [this] {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    poller_->Wake();
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(mu_);
    queued_.clear();
  });
}

HandshakeLoop::Counts HandshakeLoop::counts() const {
  std::lock_guard lock(mu_);
  Counts c = published_;
  c.evicted += dropped_;
  c.queued = queued_.size();
  return c;
}

void HandshakeLoop::Publish() {
  const Counts now = pending_->counts();
  std::lock_guard lock(mu_);
  published_ = now;
}

void HandshakeLoop::Run() {
  std::array<Poller::Event, kEventsPerWait> events;
  std::vector<std::pair<platform::Socket, Clock::time_point>> arrived;
  for (;;) {
    bool more_queued = false;
    {
      std::lock_guard lock(mu_);
      if (stopping_) break;
      const size_t take = std::min(queued_.size(), kAdmittedPerRound);
      for (size_t i = 0; i < take; ++i) {
        arrived.push_back(std::move(queued_.front()));
        queued_.pop_front();
      }
      more_queued = !queued_.empty();
    }
    for (auto& [socket, deadline] : arrived) pending_->Add(std::move(socket), deadline, Clock::now());
    arrived.clear();

    const Clock::time_point now = Clock::now();
    pending_->OnTimer(now);
    Publish();
    int timeout_ms = -1;
    if (more_queued) {
      timeout_ms = 0;
    } else if (std::optional<Clock::time_point> next = pending_->NextTimer()) {
      // Rounded up, so that the deadline has passed when the wait ends; at
      // most a minute at a time.
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*next - now).count();
      timeout_ms = static_cast<int>(std::clamp<int64_t>(wait, 0, 60000));
    }
    base::Result<size_t> ready = poller_->Wait(events, timeout_ms);
    if (!ready.ok()) {
      pending_->log().Write("poll", log_prefix_ + "tls handshakes: " + ready.error().message());
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    // Every socket on this poller is a pending handshake's.
    for (size_t i = 0; i < *ready; ++i) pending_->OnEvent(events[i], Clock::now());
  }
  pending_->CloseAll();
  Publish();
}

}  // namespace plugin
