// The server side of the TLS handshakes of accepted connections (both
// protocols, mutual TLS), all on one thread of their own: a poller with the
// pending handshakes (pending_handshakes.h, which says what a pending one
// costs, how its deadline ends it and which are closed first to keep the
// bounds) and nothing else.
//
// A completed handshake is handed, with the deadline it was added with, to
// `ready` on the loop's thread, as a mux::Conn (blocking reads and writes, as
// TlsServer::Handshake gives). Handshakes that fail, run out of time or are
// closed to make room are written to the log, each kind at most once per
// interval with a count (base/log_limit.h); the stop is not. Connections
// added faster than the loop takes them wait in a queue of at most
// `max_pending`, beyond which the one that waited longest is closed.
//
// Thread safety: Add, Stop and counts are safe from any thread (not from
// `ready`); `ready` runs on the loop's thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "base/result.h"
#include "platform/platform.h"
#include "plugin/mux/conn.h"
#include "plugin/tls/pending_handshakes.h"
#include "plugin/tls/tls_conn.h"

namespace plugin {

class HandshakeLoop {
 public:
  using Clock = PendingHandshakes::Clock;
  using Limits = PendingHandshakes::Limits;
  static Limits DefaultLimits() { return PendingHandshakes::DefaultLimits(); }
  static constexpr size_t kMaxPending = PendingHandshakes::kMaxPending;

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

  // What the loop has done so far, as it last published it (at the end of
  // each round, and before each hand-over); for tests and probes. `queued`
  // is now; `evicted` counts the connections closed in the queue too.
  using Counts = PendingHandshakes::Counts;
  Counts counts() const;

 private:
  HandshakeLoop(Ready ready, std::string log_prefix, Limits limits, std::unique_ptr<platform::Poller> poller);
  void Run();
  void Publish();

  const Ready ready_;
  const std::string log_prefix_;
  const Limits limits_;
  const std::unique_ptr<platform::Poller> poller_;
  std::unique_ptr<PendingHandshakes> pending_;  // the loop thread's own but for log(); set by Start

  mutable std::mutex mu_;
  std::deque<std::pair<platform::Socket, Clock::time_point>> queued_;  // guarded by mu_; oldest first
  bool stopping_ = false;                                                // guarded by mu_
  Counts published_;                                                     // guarded by mu_
  uint64_t dropped_ = 0;  // guarded by mu_; closed in the queue
  std::thread thread_;    // set by Start
  std::once_flag stopped_;
};

}  // namespace plugin
