// The server side of the TLS handshakes of accepted connections, for the
// owner of a readiness loop (platform::Poller) to run on that loop beside
// its own sockets: no thread of its own. A pending handshake costs memory,
// never a thread: its socket in non-blocking mode on the owner's poller,
// the bytes of the client's first record as they come, and only once that
// record is whole the TLS library's state. So a connection that sends
// nothing, or only part of a record, holds a few hundred bytes.
//
// Every pending handshake has its deadline (given with it), after which the
// connection is closed. At most `max_pending` are pending at once, and their
// memory stays below `max_memory`: to make room (for a new connection, or
// for one whose handshake needs more memory), the connection that has made
// the least progress is closed first: one still without its whole first
// record before one whose TLS state exists, and among those the one whose
// client last sent anything longest ago (a connection just added counts
// from then). A client that completes its handshake promptly therefore
// cannot be pushed out by idle or trickling connections unless they keep
// `max_pending` connections sending more recently than it did, which one
// read per event rules out for the default limits.
//
// A completed handshake is handed, with the deadline it was added with, to
// `ready` as a TlsStream (its socket taken off the poller, still in
// non-blocking mode). Handshakes that fail, run out of time or are closed
// to make room are written to the log, each kind at most once per interval
// with a count (base/log_limit.h); CloseAll is not.
//
// The owner's loop: registers its own sockets with tokens without kTokenTag,
// passes every event whose token has it to OnEvent, calls OnTimer once
// NextTimer() has come (it ends the handshakes whose deadline passed and
// writes held log counts), and Add for each accepted socket.
//
// Thread safety: every member runs on the owner's thread (the one that
// waits on the poller) only, except log(). `ready` runs inside Add and
// OnEvent; it may call Add, CloseAll and counts(), and must not destroy
// this object.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "base/log_limit.h"
#include "base/result.h"
#include "platform/platform.h"
#include "plugin/tls/tls_conn.h"
#include "plugin/tls/tls_stream.h"

namespace plugin {

class PendingHandshakes {
 public:
  using Clock = std::chrono::steady_clock;

  struct Limits {
    size_t max_pending = 4096;
    size_t max_memory = size_t{32} << 20;
  };
  // kMaxPending, but no more than the open-file limit leaves room for
  // (descriptors for established connections, the service's connections,
  // pipes and the rest are kept free, so that accepting never fails for
  // want of a descriptor because of pending handshakes).
  static Limits DefaultLimits();
  static constexpr size_t kMaxPending = 4096;

  // What the handshakes have come to so far; for tests and probes.
  struct Counts {
    uint64_t completed = 0;
    uint64_t failed = 0;    // refused by TLS, or the client closed or broke the connection
    uint64_t expired = 0;   // the deadline passed
    uint64_t evicted = 0;   // closed to make room
    uint64_t received = 0;  // bytes of clients' first records read
    size_t pending = 0;     // now
    size_t queued = 0;      // added by another thread and not yet here (HandshakeLoop's; 0 here)
    size_t memory = 0;      // what the pending ones are counted at now
  };

  // Takes each connection whose handshake succeeded, with its deadline.
  // It must not block (the owner's loop waits while it runs).
  using Ready = std::function<void(std::unique_ptr<TlsStream> stream, Clock::time_point deadline)>;

  // Every socket registered on the poller gets a token with this bit set.
  static constexpr uint64_t kTokenTag = uint64_t{1} << 63;
  static bool Owns(uint64_t token) { return (token & kTokenTag) != 0; }

  // `log_prefix` begins every log line about a failed handshake (e.g.
  // "[ERR] plugin: error creating the multiplexed connection: "), and is
  // followed by the error ("tls handshake: timed out", ...).
  // REQUIRES: `poller` outlives the result.
  static base::Result<std::unique_ptr<PendingHandshakes>> Create(std::shared_ptr<const TlsServer> tls,
                                                                  platform::Poller& poller, Ready ready,
                                                                  std::string log_prefix,
                                                                  Limits limits = DefaultLimits());
  ~PendingHandshakes();  // CloseAll()
  PendingHandshakes(const PendingHandshakes&) = delete;
  PendingHandshakes& operator=(const PendingHandshakes&) = delete;

  // Starts the handshake of `accepted` (a socket as accepted, blocking or
  // not), to end by `deadline`; `now` is the time it counts from. What the
  // client has sent already is read at once.
  void Add(platform::Socket accepted, Clock::time_point deadline, Clock::time_point now);

  // Moves on the handshake of an event's socket (one whose token Owns());
  // an event for a handshake that ended already is passed over.
  void OnEvent(const platform::Poller::Event& event, Clock::time_point now);

  // Ends the handshakes whose deadline is `now` or earlier, and writes the
  // log counts that are due.
  void OnTimer(Clock::time_point now);

  // When OnTimer next has work (the earliest deadline, or a log count to
  // write); nullopt when nothing is pending or held.
  std::optional<Clock::time_point> NextTimer() const;

  // Closes every pending handshake; nothing is logged.
  void CloseAll();

  Counts counts() const;

  // The log its lines go through, for an owner's lines of the same kinds
  // ("failed", "expired", "evicted"), which then share the interval. Safe
  // from any thread.
  base::LimitedLog& log() { return log_; }

  struct Pending;  // in the .cc

 private:
  enum class Outcome { kFailed, kExpired, kEvicted, kStopped };
  using ProgressKey = std::tuple<bool, Clock::time_point, uint64_t>;  // least progress first

  PendingHandshakes(std::shared_ptr<const TlsServer> tls, platform::Poller& poller, Ready ready,
                    std::string log_prefix, Limits limits);

  static ProgressKey KeyOf(const Pending& p);
  void Step(Pending& p, Clock::time_point now);
  bool ReadFirstRecord(Pending& p, Clock::time_point now);
  bool StartTls(Pending& p);
  void Drive(Pending& p, Clock::time_point now);
  void WaitFor(Pending& p, uint32_t events);
  void Complete(Pending& p);
  void Progressed(Pending& p, Clock::time_point now);
  bool Recost(Pending& p, size_t before, size_t after);
  void MakeRoom(size_t extra, const Pending* keep, bool for_one_more);
  std::string EvictedText() const;
  void Close(Pending& p, Outcome outcome, const std::string& text);
  void Report(Outcome outcome, const std::string& text);
  void Forget(Pending& p);

  const std::shared_ptr<const TlsServer> tls_;
  platform::Poller& poller_;
  const Ready ready_;
  const std::string log_prefix_;
  const Limits limits_;
  base::LimitedLog log_;

  std::unordered_map<uint64_t, std::unique_ptr<Pending>> by_id_;
  std::set<std::pair<Clock::time_point, uint64_t>> by_deadline_;
  std::set<ProgressKey> by_progress_;
  size_t memory_ = 0;
  uint64_t next_id_ = 0;
  Counts counts_;  // but for pending, queued and memory
};

}  // namespace plugin
