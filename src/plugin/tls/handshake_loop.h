// The server side of the TLS handshakes of accepted connections (both
// protocols, mutual TLS), all on one thread of their own. A pending
// handshake costs memory, never a thread: its socket in non-blocking mode on
// the loop's poller (platform::Poller), the bytes of the client's first
// record as they come, and only once that record is whole the TLS library's
// state. So a connection that sends nothing, or only part of a record, holds
// a few hundred bytes.
//
// Every pending handshake has its deadline (given with it), after which the
// connection is closed. At most `max_pending` are pending at once, and their
// memory stays below `max_memory`: to make room (for a new connection, or
// for one whose handshake needs more memory), the connection that has made
// the least progress is closed first: one still without its whole first
// record before one whose TLS state exists, and among those the one whose
// client last sent anything longest ago (a connection just accepted counts
// from then). A client that completes its handshake promptly therefore
// cannot be pushed out by idle or trickling connections unless they keep
// `max_pending` connections sending more recently than it did, which the
// loop's own pace (one read per event) rules out for the default limits.
//
// A completed handshake is handed, with the deadline it was added with, to
// `ready` on the loop's thread, as a mux::Conn (blocking reads and writes, as
// TlsServer::Handshake gives). Handshakes that fail, run out of time or are
// closed to make room are written to the log, each kind at most once per
// interval with a count (base/log_limit.h); the stop is not.
//
// Thread safety: Add and Stop are safe from any thread (not from `ready`);
// `ready` runs on the loop's thread only.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "base/log_limit.h"
#include "base/result.h"
#include "platform/platform.h"
#include "plugin/mux/conn.h"
#include "plugin/tls/tls_conn.h"

namespace plugin {

class HandshakeLoop {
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

  // Takes each connection whose handshake succeeded, with its deadline.
  // Runs on the loop's thread: it must not block (it hands the connection
  // to a thread of its own, or closes it).
  using Ready = std::function<void(std::unique_ptr<mux::Conn> conn, Clock::time_point deadline)>;

  // Starts the loop's thread (through base::StartThread). `log_prefix`
  // begins every log line about a failed handshake (e.g. "[ERR] plugin:
  // error creating the multiplexed connection: "), and is followed by the
  // error ("tls handshake: timed out", ...). Fails when the poller or the
  // thread cannot be had.
  static base::Result<std::unique_ptr<HandshakeLoop>> Start(std::shared_ptr<const TlsServer> tls, Ready ready,
                                                             std::string log_prefix,
                                                             Limits limits = DefaultLimits());
  ~HandshakeLoop();  // Stop()
  HandshakeLoop(const HandshakeLoop&) = delete;
  HandshakeLoop& operator=(const HandshakeLoop&) = delete;

  // Queues the handshake of an accepted connection, to end by `deadline`.
  // After Stop() the socket is closed at once.
  void Add(platform::Socket socket, Clock::time_point deadline);

  // Closes every pending handshake (nothing is logged) and ends the loop's
  // thread; `ready` is not called once this returns. Idempotent.
  void Stop();

  // What the loop has done so far; for tests and probes.
  struct Counts {
    uint64_t completed = 0;
    uint64_t failed = 0;   // refused by TLS, or the client closed or broke the connection
    uint64_t expired = 0;  // the deadline passed
    uint64_t evicted = 0;  // closed to make room
    uint64_t received = 0;  // bytes of clients' first records read
    size_t pending = 0;    // now, in the loop's table
    size_t queued = 0;     // now, added and not yet taken by the loop
    size_t memory = 0;     // what the pending ones are counted at now
  };
  Counts counts() const;

  struct Pending;
  struct Table;

 private:
  HandshakeLoop(std::shared_ptr<const TlsServer> tls, Ready ready, std::string log_prefix, Limits limits,
                std::unique_ptr<platform::Poller> poller);
  void Run();

  const std::shared_ptr<const TlsServer> tls_;
  const Ready ready_;
  const std::string log_prefix_;
  const Limits limits_;
  const std::unique_ptr<platform::Poller> poller_;
  std::unique_ptr<Table> table_;  // the loop thread's own
  base::LimitedLog log_;

  mutable std::mutex mu_;
  std::deque<std::pair<platform::Socket, Clock::time_point>> queued_;  // guarded by mu_; oldest first
  bool stopping_ = false;                                                // guarded by mu_
  std::thread thread_;                                                   // set by Start
  std::once_flag stopped_;

  std::atomic<uint64_t> completed_{0}, failed_{0}, expired_{0}, evicted_{0}, received_{0};
  std::atomic<size_t> table_size_{0}, memory_{0};  // as the loop last left them
};

}  // namespace plugin
