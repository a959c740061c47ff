// The protocol-4 ("netrpc") server: accepts connections on the plug-in's
// listener and serves each on a task of its own (connection_serving.h) until
// "Control.Quit" ends serving.
//
// With mutual TLS, an accepted connection first goes through its TLS
// handshake on the handshake loop (tls/handshake_loop.h: one thread for
// every pending handshake, bounded in number and memory, the connections
// with the least progress closed first to make room); only a connection
// whose handshake succeeded gets a task. A connection's setup (the TLS
// handshake, then the host's first three streams) must end within 10
// seconds of its accept, and at most 64 connections are in the stream part
// of their setup at once: a newer one ends the oldest. So connections that
// never finish their setup cannot hold the connection slots for good.
// Setup failures that come in floods (handshakes, setups closed to make
// room or timed out) are logged once per interval with a count. An accept
// that fails for want of descriptors or buffers is tried again after a
// short pause (logged the same way); any other failure ends accepting.
//
// Connection tasks share the server's state, so that a connection still busy
// (a provider call in progress) cannot hold up the end of serving: Serve
// closes every open connection (those in their setup too) and every pending
// handshake, waits a short while for their tasks, and returns. The tasks that
// ended are joined, as the loop goes and at the end, so that no thread is
// still running its exit cleanups (OpenSSL frees its per-thread state then)
// when the process's exit handlers free the state they use; only a task
// still busy after the grace period is left behind, detached.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/log_limit.h"
#include "base/thread.h"
#include "plugin/mux/session.h"
#include "plugin/netrpc/connection_serving.h"
#include "plugin/netrpc/server.h"
#include "plugin/tls/connection.h"
#include "plugin/tls/handshake_loop.h"

namespace plugin {
namespace {

// Connections served at once once set up; the listener loop waits while
// this many are served.
constexpr size_t kMaxConnections = 256;
// Connections in the stream part of their setup (the first three streams)
// at once: a new one beyond that ends the one that has waited longest, so
// that connections that never finish their setup cannot keep a host out.
constexpr size_t kMaxSettingUp = 64;
// How long a connection's setup may take, from its accept.
constexpr auto kSetupTimeout = std::chrono::seconds(10);
// How long the end of serving waits for closed connections to finish.
constexpr auto kConnectionsGrace = std::chrono::seconds(5);

// What begins the log line of a connection whose multiplexed connection
// could not be made (its TLS handshake failed, for one).
constexpr std::string_view kMuxErrorPrefix = "[ERR] plugin: error creating the multiplexed connection: ";

// What the server and its connection tasks share.
class ServerState {
 public:
  explicit ServerState(netrpc::ConnectionContext context) : context_(std::move(context)) {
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
      cv_.notify_all();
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
    cv_.wait(lock, [&] { return HasRoomLocked(); });
    ++live_;
  }

  // Waits until fewer than kMaxConnections are served (or serving ends):
  // with TLS the loop accepts only then, and the handshakes are bounded by
  // the handshake loop.
  void AwaitRoomToAccept() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return quitting_ || established_.size() < kMaxConnections; });
  }

  // Counts a connection whose handshake succeeded when there is room for
  // its task (as AddConnection, without waiting); false otherwise.
  bool TryAddConnection() {
    std::lock_guard lock(mu_);
    if (!HasRoomLocked()) return false;
    ++live_;
    return true;
  }

  // Gives back the count taken by AddConnection for a connection that
  // never came, or ended.
  void DropConnection() {
    std::lock_guard lock(mu_);
    --live_;
    cv_.notify_all();
  }

  // Serves a connection (plain, or after its TLS handshake) whose setup
  // must end by `deadline`, until it ends; then gives back its count.
  void Serve(std::unique_ptr<mux::Conn> conn, mux::Clock::time_point deadline) {
    if (std::optional<uint64_t> seq = BeginSetup()) {
      // Shared with the registry, so that a Quit that is closing it keeps
      // it alive until then.
      std::shared_ptr<mux::Session> session = mux::Session::Start(std::move(conn), mux::Role::kServer);
      if (AttachSession(*seq, session)) {
        netrpc::ServeConnection(*session, context_,
                                {deadline, [this, id = *seq] { Established(id); },
                                 [this, id = *seq](const std::string& line) { SetupFailed(id, line); }});
        DetachSession(session);
      }
      session->Close();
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

  // Waits `pause`, or less if serving ends meanwhile; true once it ends.
  bool PauseUnlessQuitting(std::chrono::milliseconds pause) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, pause, [&] { return quitting_; });
  }

  ServingEndedEvent& ended() { return ended_; }
  // For the failures that may come by the thousand.
  base::LimitedLog& log() { return log_; }

 private:
  // A connection in the stream part of its setup.
  struct Setup {
    bool ended = false;    // made to end: by a newer connection (`evicted`), or by Quit
    bool evicted = false;
    std::shared_ptr<mux::Session> session;
  };

  // REQUIRES: mu_ held.
  bool HasRoomLocked() const { return established_.size() < kMaxConnections && live_ < kMaxConnections + kMaxSettingUp; }

  // Files a connection whose setup begins; when kMaxSettingUp are being set
  // up, ends the one that began first. Empty when serving is ending.
  std::optional<uint64_t> BeginSetup() {
    std::shared_ptr<mux::Session> evicted;
    uint64_t seq;
    {
      std::lock_guard lock(mu_);
      if (quitting_) return std::nullopt;
      if (setting_up_.size() >= kMaxSettingUp) {
        for (auto& [oldest, setup] : setting_up_) {
          if (setup.ended) continue;
          setup.evicted = true;
          evicted = EndSetupLocked(setup);
          break;
        }
      }
      seq = next_seq_++;
      setting_up_[seq];
    }
    if (evicted) evicted->Close();
    return seq;
  }

  // Makes the connection of `setup` end and returns its session, for the
  // caller to close outside the lock. REQUIRES: mu_ held.
  static std::shared_ptr<mux::Session> EndSetupLocked(Setup& setup) {
    setup.ended = true;
    return setup.session;
  }

  // Files the session of a connection in its setup; false when the
  // connection has been made to end meanwhile.
  bool AttachSession(uint64_t seq, const std::shared_ptr<mux::Session>& s) {
    std::lock_guard lock(mu_);
    auto it = setting_up_.find(seq);
    if (quitting_ || it == setting_up_.end() || it->second.ended) return false;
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

  // The setup of `seq` failed with the log line `line`: said in its own
  // words when a newer connection ended it; nothing when serving is ending.
  void SetupFailed(uint64_t seq, const std::string& line) {
    bool evicted = false;
    {
      std::lock_guard lock(mu_);
      if (quitting_) return;
      auto it = setting_up_.find(seq);
      evicted = it != setting_up_.end() && it->second.evicted;
    }
    if (evicted) {
      log_.Write("setup evicted",
                 "[ERR] plugin: error accepting control connection: closed before its setup finished, to make room "
                 "for other connections (" +
                     std::to_string(kMaxSettingUp) + " in their setup)");
    } else {
      log_.Write("setup failed", line);
    }
  }

  void EndConnection(uint64_t seq) {
    std::lock_guard lock(mu_);
    setting_up_.erase(seq);
    established_.erase(seq);
    cv_.notify_all();
  }

  netrpc::ConnectionContext context_;
  ServingEndedEvent ended_;
  base::LimitedLog log_;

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
                                      {}})),
        wrap_(std::move(options.wrap_connection)) {}

  void Init() override {}

  void Serve(platform::Listener& listener) override {
    state_->SetListener(&listener);
    if (wrap_.tls()) {
      auto handshakes = HandshakeLoop::Start(
          wrap_.tls(),
          [this](std::unique_ptr<mux::Conn> conn, HandshakeLoop::Clock::time_point deadline) {
            Handshaken(std::move(conn), deadline);
          },
          std::string(kMuxErrorPrefix));
      if (handshakes.ok()) {
        handshakes_ = std::move(handshakes).value();
      } else {
        // No connection could ever be served, so none could end serving
        // with Control.Quit: serving ends here.
        base::LogLine("[ERR] plugin: plugin server: " + handshakes.error().message());
        state_->Quit();
      }
    }
    auto backoff = std::chrono::milliseconds(0);
    for (;;) {
      if (handshakes_) {
        state_->AwaitRoomToAccept();
      } else {
        state_->AddConnection();
      }
      bool transient = false;
      base::Result<platform::Socket> socket = listener.Accept(&transient);
      if (!socket.ok()) {
        if (!handshakes_) state_->DropConnection();
        if (listener.closed() || state_->quitting()) break;
        if (!transient) {
          base::LogLine("[ERR] plugin: plugin server: " + socket.error().message());
          break;
        }
        // Out of descriptors and the like: connections that hold them end
        // (made room for, past their deadline), so accepting waits a little
        // and goes on instead of keeping every later host out for good.
        state_->log().Write("accept", "[ERR] plugin: plugin server: " + socket.error().message());
        backoff = std::min(std::max(backoff * 2, std::chrono::milliseconds(5)), std::chrono::milliseconds(200));
        if (state_->PauseUnlessQuitting(backoff)) break;
        continue;
      }
      backoff = std::chrono::milliseconds(0);
      const mux::Clock::time_point deadline = mux::Clock::now() + kSetupTimeout;
      if (handshakes_) {
        // (The handshake loop turns Nagle's delay off with the rest.)
        handshakes_->Add(std::move(socket).value(), deadline);
        continue;
      }
      // Calls and replies are small writes that must not wait for the
      // peer's acknowledgement of the previous one.
      socket->SetNoDelay();
      StartTask(NewSocketConn(std::move(socket).value()), deadline);
    }
    // Serving ends only with "Control.Quit"; connections already open are
    // served until then.
    state_->ended().Wait();
    state_->Quit();
    if (handshakes_) handshakes_->Stop();  // no connection comes from it after this
    std::lock_guard lock(tasks_mu_);
    if (state_->AwaitConnections()) {
      // Every task has returned from its connection; each thread is ending.
      for (Task& t : tasks_) t.thread.join();
    } else {
      JoinEndedLocked();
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

  // A connection whose TLS handshake succeeded (on the handshake loop's
  // thread): served on a task of its own when there is room.
  void Handshaken(std::unique_ptr<mux::Conn> conn, mux::Clock::time_point deadline) {
    if (!state_->TryAddConnection()) {
      state_->log().Write("full", std::string(kMuxErrorPrefix) + "too many connections (" +
                                      std::to_string(kMaxConnections) + " served)");
      return;  // `conn` closes here
    }
    StartTask(std::move(conn), deadline);
  }

  // Serves `conn` on a task of its own. REQUIRES: its count was taken.
  void StartTask(std::unique_ptr<mux::Conn> conn, mux::Clock::time_point deadline) {
    std::lock_guard lock(tasks_mu_);
    JoinEndedLocked();
    auto done = std::make_shared<std::atomic<bool>>(false);
    base::Result<std::thread> task = base::StartThread(
        [state = state_, c = std::make_shared<std::unique_ptr<mux::Conn>>(std::move(conn)), deadline, done] {
          state->Serve(std::move(*c), deadline);
          done->store(true);
        });
    if (!task.ok()) {
      // The connection went with the task that did not start: closed.
      state_->log().Write("thread", "[ERR] plugin: cannot serve a connection: " + task.error().message());
      state_->DropConnection();
      return;
    }
    tasks_.push_back({std::move(task).value(), done});
  }

  // Joins the tasks whose connection has ended and forgets them.
  // REQUIRES: tasks_mu_ held.
  void JoinEndedLocked() {
    std::erase_if(tasks_, [](Task& t) {
      if (!t.done->load()) return false;
      t.thread.join();
      return true;
    });
  }

  const std::shared_ptr<ServerState> state_;
  const ConnectionWrapper wrap_;
  std::mutex tasks_mu_;
  std::vector<Task> tasks_;  // guarded by tasks_mu_
  // With TLS; set by Serve before accepting. Last, so that it stops (and
  // starts no more tasks) before the tasks' list goes.
  std::unique_ptr<HandshakeLoop> handshakes_;
};

}  // namespace

std::unique_ptr<ProtocolServer> NewNetRPCServer(NetRPCOptions options) {
  return std::make_unique<NetRPCServer>(std::move(options));
}

}  // namespace plugin
