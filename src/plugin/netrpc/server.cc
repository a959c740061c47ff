// The protocol-4 ("netrpc") server: accepts connections on the plug-in's
// listener and serves each on a task of its own (connection_serving.h) until
// "Control.Quit" ends serving.
//
// A connection's setup (the TLS handshake, then the host's first three
// streams) must end within 10 seconds, and at most 64 connections are in
// their setup at once: a newer one ends the oldest. So connections that
// never finish their setup cannot hold the connection slots for good.
//
// Connection tasks share the server's state, so that a connection still busy
// (a TLS handshake with a silent client, a provider call in progress) cannot
// hold up the end of serving: Serve closes every open connection (those in
// their setup too), waits a short while for their tasks, and returns. The tasks that ended are joined,
// as the loop goes and at the end, so that no thread is still running its
// exit cleanups (OpenSSL frees its per-thread state then) when the process's
// exit handlers free the state they use; only a task still busy after the
// grace period is left behind, detached.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/thread.h"
#include "plugin/mux/session.h"
#include "plugin/netrpc/connection_serving.h"
#include "plugin/netrpc/server.h"
#include "plugin/tls/connection.h"

namespace plugin {
namespace {

// Connections served at once once set up; the listener loop waits while
// this many are served.
constexpr size_t kMaxConnections = 256;
// Connections still in their setup (the TLS handshake, the first three
// streams) at once: a new one beyond that ends the one that has waited
// longest, so that connections that never finish their setup cannot keep a
// host out.
constexpr size_t kMaxSettingUp = 64;
// How long a connection's setup may take.
constexpr auto kSetupTimeout = std::chrono::seconds(10);
// How long the end of serving waits for closed connections to finish.
constexpr auto kConnectionsGrace = std::chrono::seconds(5);

// What the server and its connection tasks share.
class ServerState {
 public:
  ServerState(netrpc::ConnectionContext context, ConnectionWrapper wrap)
      : context_(std::move(context)), wrap_(std::move(wrap)) {
    context_.quit = [this] { Quit(); };
  }

  // Ends serving: raises the event (once), stops the listener and closes
  // every open connection, those still in their setup too.
  void Quit() {
    std::set<std::shared_ptr<mux::Session>> open;
    platform::Listener* listener = nullptr;
    {
      std::lock_guard lock(mu_);
      if (quitting_) return;
      quitting_ = true;
      open = sessions_;
      listener = listener_;
      for (auto& [seq, setup] : setting_up_) EndSetupLocked(setup);  // (their sessions are in `open`)
    }
    ended_.Raise();
    if (listener) listener->Close();
    for (const std::shared_ptr<mux::Session>& s : open) s->Close();
  }

  void SetListener(platform::Listener* listener) {
    std::lock_guard lock(mu_);
    listener_ = listener;
  }

  // Waits for room for one more connection and counts it: fewer than
  // kMaxConnections served, and a bounded number of tasks in all.
  void AddConnection() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] {
      return established_.size() < kMaxConnections && live_ < kMaxConnections + kMaxSettingUp;
    });
    ++live_;
  }

  // Gives back the count taken by AddConnection for a connection that
  // never came, or ended.
  void DropConnection() {
    std::lock_guard lock(mu_);
    --live_;
    cv_.notify_all();
  }

  void ServeSocket(platform::Socket socket) {
    const mux::Clock::time_point deadline = mux::Clock::now() + kSetupTimeout;
    std::shared_ptr<const std::atomic<bool>> cancelled;
    std::optional<uint64_t> seq = BeginSetup(&cancelled);
    if (seq) {
      base::Result<std::unique_ptr<mux::Conn>> conn =
          wrap_ ? wrap_(std::move(socket), deadline, *cancelled) : NewSocketConn(std::move(socket));
      if (!conn.ok()) {
        base::LogLine("[ERR] plugin: error creating the multiplexed connection: " + conn.error().message());
      } else {
        // Shared with the registry, so that a Quit that is closing it keeps
        // it alive until then.
        std::shared_ptr<mux::Session> session = mux::Session::Start(std::move(conn).value(), mux::Role::kServer);
        if (AttachSession(*seq, session)) {
          netrpc::ServeConnection(*session, context_, {deadline, [this, id = *seq] { Established(id); }});
          DetachSession(session);
        }
        session->Close();
      }
      EndConnection(*seq);
    }
    DropConnection();
  }

  // After Quit: waits until the connection tasks have ended, or the grace
  // period has passed; true when they all ended.
  bool AwaitConnections() {
    std::unique_lock lock(mu_);
    const bool ended = cv_.wait_for(lock, kConnectionsGrace, [&] { return live_ == 0; });
    listener_ = nullptr;
    return ended;
  }

  bool quitting() {
    std::lock_guard lock(mu_);
    return quitting_;
  }

  ServingEndedEvent& ended() { return ended_; }

 private:
  // A connection in its setup: first its TLS handshake, then its session
  // (until the first three streams are open).
  struct Setup {
    // Set to make it end (by a newer connection, or by Quit); the handshake
    // looks at it.
    std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<mux::Session> session;
  };

  // Files a connection whose setup begins and hands out its cancel flag;
  // when kMaxSettingUp are being set up, ends the one that began first.
  // Empty when serving is ending.
  std::optional<uint64_t> BeginSetup(std::shared_ptr<const std::atomic<bool>>* cancelled) {
    std::shared_ptr<mux::Session> evicted;
    uint64_t seq;
    {
      std::lock_guard lock(mu_);
      if (quitting_) return std::nullopt;
      if (setting_up_.size() >= kMaxSettingUp) {
        for (auto& [oldest, setup] : setting_up_) {
          if (setup.cancelled->load()) continue;
          evicted = EndSetupLocked(setup);
          break;
        }
      }
      seq = next_seq_++;
      *cancelled = setting_up_[seq].cancelled;
    }
    if (evicted) evicted->Close();
    return seq;
  }

  // Makes the connection of `setup` end and returns its session, for the
  // caller to close outside the lock. REQUIRES: mu_ held.
  static std::shared_ptr<mux::Session> EndSetupLocked(Setup& setup) {
    setup.cancelled->store(true);
    return setup.session;
  }

  // Files the session of a connection in its setup; false when the
  // connection has been made to end meanwhile.
  bool AttachSession(uint64_t seq, const std::shared_ptr<mux::Session>& s) {
    std::lock_guard lock(mu_);
    auto it = setting_up_.find(seq);
    if (quitting_ || it == setting_up_.end() || it->second.cancelled->load()) return false;
    it->second.session = s;
    sessions_.insert(s);
    return true;
  }

  void DetachSession(const std::shared_ptr<mux::Session>& s) {
    std::lock_guard lock(mu_);
    sessions_.erase(s);
  }

  // The connection's first three streams are open: it is served from now on.
  void Established(uint64_t seq) {
    std::lock_guard lock(mu_);
    if (setting_up_.erase(seq) > 0) established_.insert(seq);
  }

  void EndConnection(uint64_t seq) {
    std::lock_guard lock(mu_);
    setting_up_.erase(seq);
    established_.erase(seq);
    cv_.notify_all();
  }

  netrpc::ConnectionContext context_;
  const ConnectionWrapper wrap_;
  ServingEndedEvent ended_;

  std::mutex mu_;
  std::condition_variable cv_;
  bool quitting_ = false;                              // guarded by mu_
  std::set<std::shared_ptr<mux::Session>> sessions_;   // guarded by mu_
  std::map<uint64_t, Setup> setting_up_;               // oldest first; guarded by mu_
  std::set<uint64_t> established_;                     // set up and served; guarded by mu_
  uint64_t next_seq_ = 0;                              // guarded by mu_
  platform::Listener* listener_ = nullptr;             // guarded by mu_
  size_t live_ = 0;                                    // connection tasks; guarded by mu_
};

class NetRPCServer final : public ProtocolServer {
 public:
  // The pipes are read from the start, so that nothing written to the
  // redirected streams ever waits for a connection.
  explicit NetRPCServer(NetRPCOptions options)
      : state_(std::make_shared<ServerState>(
            netrpc::ConnectionContext{std::move(options.plugins),
                                      netrpc::PipeSource::Start(std::move(options.stdout_read)),
                                      netrpc::PipeSource::Start(std::move(options.stderr_read)),
                                      nullptr,
                                      {}},
            std::move(options.wrap_connection))) {}

  void Init() override {}

  void Serve(platform::Listener& listener) override {
    state_->SetListener(&listener);
    for (;;) {
      state_->AddConnection();
      base::Result<platform::Socket> socket = listener.Accept();
      if (!socket.ok()) {
        if (!listener.closed() && !state_->quitting()) {
          base::LogLine("[ERR] plugin: plugin server: " + socket.error().message());
        }
        state_->DropConnection();
        break;
      }
      // Calls and replies are small writes that must not wait for the
      // peer's acknowledgement of the previous one.
      socket->SetNoDelay();
      JoinEnded();
      auto done = std::make_shared<std::atomic<bool>>(false);
      base::Result<std::thread> task =
          base::StartThread([state = state_, s = std::make_shared<platform::Socket>(std::move(socket).value()), done] {
            state->ServeSocket(std::move(*s));
            done->store(true);
          });
      if (!task.ok()) {
        // The socket went with the task that did not start: closed.
        base::LogLine("[ERR] plugin: cannot serve a connection: " + task.error().message());
        state_->DropConnection();
        continue;
      }
      tasks_.push_back({std::move(task).value(), done});
    }
    // Serving ends only with "Control.Quit"; connections already open are
    // served until then.
    state_->ended().Wait();
    state_->Quit();
    if (state_->AwaitConnections()) {
      // Every task has returned from its connection; each thread is ending.
      for (Task& t : tasks_) t.thread.join();
    } else {
      JoinEnded();
      for (Task& t : tasks_) t.thread.detach();
    }
    tasks_.clear();
  }

  void WaitServingEnded() override { state_->ended().Wait(); }

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;  // set when the connection has ended
  };

  // Joins the tasks whose connection has ended and forgets them.
  void JoinEnded() {
    std::erase_if(tasks_, [](Task& t) {
      if (!t.done->load()) return false;
      t.thread.join();
      return true;
    });
  }

  const std::shared_ptr<ServerState> state_;
  std::vector<Task> tasks_;  // used by Serve's thread only
};

}  // namespace

std::unique_ptr<ProtocolServer> NewNetRPCServer(NetRPCOptions options) {
  return std::make_unique<NetRPCServer>(std::move(options));
}

}  // namespace plugin
