#include "plugin/h2server/server.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "plugin/h2server/transport.h"

namespace plugin::h2server {
namespace {

using Clock = h2::Clock;
using std::chrono::milliseconds;

// Tokens: the listener's, then one per connection counted up from 1; those
// with bit 63 set are the pending handshakes' (PendingHandshakes::Owns).
constexpr uint64_t kListenerToken = 0;
// One read takes at most this much; one connection's turn at most
// kMaxReadPerTurn, after which the others have theirs and it comes back.
constexpr size_t kReadChunk = size_t{64} << 10;
constexpr size_t kMaxReadPerTurn = size_t{1} << 20;
// Connections taken from the listener per turn.
constexpr int kMaxAcceptsPerTurn = 64;
// Ready sockets reported per wait.
constexpr size_t kEventsPerWait = 256;
// While stopping, how often the loop looks whether anything is still in
// progress (the owner's blocking work ends without telling the loop).
constexpr milliseconds kStopPoll{10};
// The longest single wait (the loop has no reason to wake before a timer,
// but a wait is given in milliseconds as an int).
constexpr milliseconds kLongestWait{3600 * 1000};

}  // namespace

// One connection of the loop.
struct Conn {
  uint64_t token = 0;
  std::unique_ptr<Transport> transport;
  std::unique_ptr<h2::Connection> h2;  // destroyed before the transport
  uint32_t registered = 0;                 // the events the poller waits for
  std::optional<Clock::time_point> timer;  // as entered in the loop's timers
  bool write_blocked = false;              // output waits for the socket
  bool peer_closed = false;
  bool again = false;                      // in the loop's `again` list
};

struct Server::Loop {
  Loop(std::shared_ptr<const h2::Methods> m, ServerOptions o, std::unique_ptr<platform::Poller> p)
      : methods(std::move(m)),
        options(std::move(o)),
        poller(std::move(p)),
        budget(std::make_shared<h2::ReplyBudget>(options.shared_reply_bytes)),
        buf(kReadChunk) {}

  ~Loop() {
    // Before what their wake-ups use, and before the poller.
    conns.clear();
    handshakes.reset();
  }

  base::Status Serve(platform::Listener& l, const std::function<void()>& on_stopped);
  void Stop() {
    stop_requested.store(true);
    poller->Wake();
  }

  // Loop thread only, from here on.
  base::Status AcceptAll(Clock::time_point now);
  void Adopt(std::unique_ptr<Transport> transport, Clock::time_point now);
  void PublishHandshakes();
  void Service(Conn& c, Clock::time_point now, bool try_read);
  void Close(Conn& c, bool on_error);
  void CloseAll();
  void BeginStop(Clock::time_point now, const std::function<void()>& on_stopped);
  bool Quiet();
  void StopListening();
  int Timeout(Clock::time_point now) const;
  Conn* Find(uint64_t token) {
    auto it = conns.find(token);
    return it == conns.end() ? nullptr : it->second.get();
  }
  static bool WantsInput(const Conn& c) {
    return !c.peer_closed && !c.h2->Done() && (c.h2->WantsRead() || !c.write_blocked);
  }

  const std::shared_ptr<const h2::Methods> methods;
  const ServerOptions options;
  const std::unique_ptr<platform::Poller> poller;
  const std::shared_ptr<h2::ReplyBudget> budget;
  std::unique_ptr<PendingHandshakes> handshakes;  // with mutual TLS; set by Create

  // Connections whose handlers replied from another thread.
  std::mutex wake_mu;
  std::vector<uint64_t> woken;  // guarded by wake_mu
  std::atomic<bool> stop_requested{false};

  std::unordered_map<uint64_t, std::unique_ptr<Conn>> conns;
  std::set<std::pair<Clock::time_point, uint64_t>> timers;
  std::vector<uint64_t> again;  // connections with input left for another turn
  uint64_t next_token = 1;
  std::vector<uint8_t> buf;

  platform::Listener* listener = nullptr;
  bool listening = false;  // the listener is on the poller
  std::optional<Clock::time_point> accept_resume;
  milliseconds backoff{0};
  bool stopping = false;
  Clock::time_point stop_deadline;

  std::atomic<size_t> open{0};
  std::atomic<uint64_t> accepted{0}, closed_on_error{0}, accept_backoffs{0};
  mutable std::mutex counts_mu;
  PendingHandshakes::Counts handshake_counts;  // guarded by counts_mu; as the loop last left them
};

base::Status Server::Loop::Serve(platform::Listener& l, const std::function<void()>& on_stopped) {
  listener = &l;
  if (base::Status added = poller->Add(l, kListenerToken); !added.ok()) {
    l.Close();
    return added;
  }
  listening = true;
  std::vector<platform::Poller::Event> events(kEventsPerWait);
  for (;;) {
    Clock::time_point now = Clock::now();
    if (stop_requested.load() && !stopping) BeginStop(now, on_stopped);
    if (stopping && (Quiet() || now >= stop_deadline)) {
      CloseAll();
      return base::Status::Ok();
    }
    base::Result<size_t> n = poller->Wait(events, Timeout(now));
    if (!n.ok()) {
      StopListening();
      CloseAll();
      return n.error();
    }
    now = Clock::now();
    for (size_t i = 0; i < *n; ++i) {
      if (events[i].token == kListenerToken) {
        if (!listening) continue;
        if (base::Status accepting = AcceptAll(now); !accepting.ok()) {
          StopListening();
          CloseAll();
          return accepting;
        }
      } else if (PendingHandshakes::Owns(events[i].token)) {
        if (handshakes) handshakes->OnEvent(events[i], now);
      } else if (Conn* c = Find(events[i].token)) {
        Service(*c, now, true);
      }
    }
    std::vector<uint64_t> replied;
    {
      const std::lock_guard lock(wake_mu);
      replied.swap(woken);
    }
    for (uint64_t token : replied) {
      if (Conn* c = Find(token)) {
        c->h2->DeliverReplies();
        Service(*c, now, false);
      }
    }
    std::vector<uint64_t> more;
    more.swap(again);
    for (uint64_t token : more) {
      if (Conn* c = Find(token)) {
        c->again = false;
        Service(*c, now, true);
      }
    }
    std::vector<uint64_t> due;
    for (auto it = timers.begin(); it != timers.end() && it->first <= now; ++it) due.push_back(it->second);
    for (uint64_t token : due) {
      if (Conn* c = Find(token)) {
        c->h2->OnTimer(now);
        Service(*c, now, false);
      }
    }
    if (handshakes) {
      if (const auto next = handshakes->NextTimer(); next && *next <= now) handshakes->OnTimer(now);
      PublishHandshakes();
    }
    if (accept_resume && now >= *accept_resume && !stopping) {
      accept_resume.reset();
      if (base::Status added = poller->Add(*listener, kListenerToken); !added.ok()) {
        listener->Close();
        CloseAll();
        return added;
      }
      listening = true;
    }
  }
}

int Server::Loop::Timeout(Clock::time_point now) const {
  if (!again.empty()) return 0;
  std::optional<Clock::time_point> next;
  auto earliest = [&next](Clock::time_point t) {
    if (!next || t < *next) next = t;
  };
  if (!timers.empty()) earliest(timers.begin()->first);
  if (handshakes) {
    if (const auto next = handshakes->NextTimer()) earliest(*next);
  }
  if (accept_resume) earliest(*accept_resume);
  if (stopping) earliest(std::min(stop_deadline, now + kStopPoll));
  if (!next) return -1;
  if (*next <= now) return 0;
  // Rounded up, so that the loop does not wake just before the time and
  // wait again for nothing.
  auto wait = std::chrono::ceil<milliseconds>(*next - now);
  return static_cast<int>(std::min(wait, kLongestWait).count());
}

base::Status Server::Loop::AcceptAll(Clock::time_point now) {
  for (int i = 0; i < kMaxAcceptsPerTurn; ++i) {
    bool transient = false;
    base::Result<platform::Socket> taken = listener->TryAccept(&transient);
    if (!taken.ok()) {
      if (listener->closed()) return base::Status::Ok();
      if (!transient) return taken.error();
      // Out of descriptors and the like: the listener stays readable, so it
      // is left off the poller for a while instead of being tried in a spin.
      backoff = std::clamp(backoff * 2, options.min_accept_backoff, options.max_accept_backoff);
      StopListening();
      accept_resume = now + backoff;
      accept_backoffs.fetch_add(1);
      return base::Status::Ok();
    }
    if (!taken->valid()) break;
    backoff = milliseconds(0);
    accepted.fetch_add(1);
    platform::Socket socket = std::move(taken).value();
    if (handshakes) {
      handshakes->Add(std::move(socket), now + options.handshake_time, now);
      continue;
    }
    if (!socket.PrepareForEventLoop().ok()) {
      closed_on_error.fetch_add(1);
      continue;  // closed here, as if the client had reset it
    }
    Adopt(NewSocketTransport(std::move(socket)), now);
  }
  return base::Status::Ok();
}

void Server::Loop::PublishHandshakes() {
  const PendingHandshakes::Counts counts = handshakes->counts();
  const std::lock_guard lock(counts_mu);
  handshake_counts = counts;
}

void Server::Loop::Adopt(std::unique_ptr<Transport> transport, Clock::time_point now) {
  auto c = std::make_unique<Conn>();
  c->token = next_token++;
  c->transport = std::move(transport);
  h2::ConnectionOptions connection = options.connection;
  connection.shared_replies = budget;
  connection.wake = [this, token = c->token] {
    {
      const std::lock_guard lock(wake_mu);
      woken.push_back(token);
    }
    poller->Wake();
  };
  base::Result<std::unique_ptr<h2::Connection>> made = h2::Connection::Create(methods, now, std::move(connection));
  if (!made.ok() || !poller->Add(c->transport->socket(), platform::Poller::kReadable, c->token).ok()) {
    closed_on_error.fetch_add(1);
    return;
  }
  c->h2 = std::move(made).value();
  c->registered = platform::Poller::kReadable;
  Conn& conn = *c;
  conns.emplace(conn.token, std::move(c));
  open.store(conns.size());
  if (stopping) conn.h2->Shutdown();
  // The server's SETTINGS go out at once.
  Service(conn, now, false);
}

void Server::Loop::Service(Conn& c, Clock::time_point now, bool try_read) {
  bool failed = false;
  bool more_input = false;  // a full turn was read; the socket may hold more
  if (try_read) {
    size_t taken = 0;
    while (WantsInput(c)) {
      if (taken >= kMaxReadPerTurn) {
        more_input = true;  // the rest in another turn (below)
        break;
      }
      const TransportIo r = c.transport->Read(buf);
      if (r.kind == TransportIo::kDone) {
        taken += r.bytes;
        if (!c.h2->Receive({buf.data(), r.bytes}, now).ok()) {
          failed = true;
          break;
        }
      } else if (r.kind == TransportIo::kWouldBlock) {
        break;
      } else if (r.kind == TransportIo::kClosed) {
        c.peer_closed = true;
      } else {
        return Close(c, true);
      }
    }
  }
  // What HTTP/2 has to send, while the socket takes it.
  c.write_blocked = false;
  for (;;) {
    const std::span<const uint8_t> out = c.h2->PendingOutput();
    if (out.empty()) break;
    const TransportIo w = c.transport->Write(out);
    if (w.kind == TransportIo::kDone) {
      c.h2->ConsumeOutput(w.bytes);
    } else if (w.kind == TransportIo::kWouldBlock) {
      c.write_blocked = true;
      break;
    } else {
      return Close(c, true);
    }
  }
  if (failed) return Close(c, true);
  if (c.peer_closed || c.h2->Done()) return Close(c, false);

  uint32_t wanted = 0;
  const bool input = WantsInput(c);
  if (input) wanted |= c.transport->read_wants();
  if (c.write_blocked) wanted |= c.transport->write_wants();
  if (wanted != c.registered) {
    if (!poller->Modify(c.transport->socket(), wanted, c.token).ok()) return Close(c, true);
    c.registered = wanted;
  }
  // Input left after a full turn, and bytes the transport holds already
  // (which the poller does not report), are read in the next round.
  if (input && !c.again && (more_input || c.transport->has_buffered_input())) {
    c.again = true;
    again.push_back(c.token);
  }

  const std::optional<Clock::time_point> next = c.h2->NextTimer();
  if (next != c.timer) {
    if (c.timer) timers.erase({*c.timer, c.token});
    if (next) timers.insert({*next, c.token});
    c.timer = next;
  }
}

void Server::Loop::Close(Conn& c, bool on_error) {
  if (on_error) closed_on_error.fetch_add(1);
  poller->Remove(c.transport->socket());
  c.transport->Shutdown();
  if (c.timer) timers.erase({*c.timer, c.token});
  conns.erase(c.token);  // the calls still open are cancelled, then the socket is closed
  open.store(conns.size());
}

void Server::Loop::CloseAll() {
  if (handshakes) handshakes->CloseAll();
  for (auto& [token, c] : conns) {
    poller->Remove(c->transport->socket());
    c->transport->Shutdown();
  }
  conns.clear();
  timers.clear();
  again.clear();
  open.store(0);
}

void Server::Loop::StopListening() {
  if (listening) poller->Remove(*listener);
  listening = false;
}

void Server::Loop::BeginStop(Clock::time_point now, const std::function<void()>& on_stopped) {
  stopping = true;
  stop_deadline = now + options.stop_grace;
  StopListening();
  accept_resume.reset();
  listener->Close();
  if (handshakes) handshakes->CloseAll();
  std::vector<uint64_t> tokens;
  tokens.reserve(conns.size());
  for (const auto& [token, c] : conns) tokens.push_back(token);
  for (uint64_t token : tokens) {
    if (Conn* c = Find(token)) {
      c->h2->Shutdown();
      Service(*c, now, false);
    }
  }
  if (on_stopped) on_stopped();
}

bool Server::Loop::Quiet() {
  if (options.busy && options.busy()) return false;
  {
    // Replies handed in since the last round (the owner's work counts as
    // done once it has returned, which may be after its last reply).
    const std::lock_guard lock(wake_mu);
    if (!woken.empty()) return false;
  }
  return std::none_of(conns.begin(), conns.end(), [](const auto& entry) {
    const Conn& c = *entry.second;
    return c.write_blocked || c.h2->counters().held_reply_bytes > 0;
  });
}

Server::Server(std::unique_ptr<Loop> loop) : loop_(std::move(loop)) {}
Server::~Server() = default;

base::Result<std::unique_ptr<Server>> Server::Create(std::shared_ptr<const h2::Methods> methods,
                                                     ServerOptions options) {
  ASSIGN_OR_RETURN(std::unique_ptr<platform::Poller> poller, platform::Poller::Create());
  std::shared_ptr<const TlsServer> tls = options.tls;
  const PendingHandshakes::Limits limits = options.handshake_limits;
  auto loop = std::make_unique<Loop>(std::move(methods), std::move(options), std::move(poller));
  if (tls) {
    Loop* raw = loop.get();
    ASSIGN_OR_RETURN(loop->handshakes,
                     PendingHandshakes::Create(
                         std::move(tls), *loop->poller,
                         [raw](std::unique_ptr<TlsStream> stream, PendingHandshakes::Clock::time_point) {
                           raw->Adopt(NewTlsTransport(std::move(stream)), Clock::now());
                         },
                         std::string(kLogPrefix), limits));
  }
  return std::unique_ptr<Server>(new Server(std::move(loop)));
}

base::Status Server::Serve(platform::Listener& listener, const std::function<void()>& on_stopped) {
  base::Status served = loop_->Serve(listener, on_stopped);
  listener.Close();
  return served;
}

void Server::Stop() { loop_->Stop(); }

ServerCounters Server::counters() const {
  ServerCounters c;
  c.connections = loop_->open.load();
  c.accepted = loop_->accepted.load();
  c.closed_on_error = loop_->closed_on_error.load();
  c.accept_backoffs = loop_->accept_backoffs.load();
  const std::lock_guard lock(loop_->counts_mu);
  c.handshakes = loop_->handshake_counts;
  return c;
}

}  // namespace plugin::h2server
