// The protocol-5 connections of the plug-in on one event loop: the loop
// accepts on the plug-in's listener, serves every connection as an
// h2::Connection over its transport (transport.h), and runs on the thread
// that calls Serve(); it has no thread of its own. With mutual TLS every
// accepted connection first goes through its handshake on the same loop
// (tls/pending_handshakes.h: non-blocking, within the handshake time, the
// failures logged as "[ERR] plugin: error accepting a connection: tls
// handshake: ...", at most once an interval per kind), and is served once
// the handshake is done. Handlers run on the loop
// (inside Receive); the methods that block hand their work to a
// BlockingCalls of the owner's and answer from there, through the
// connection's reply queue, whose wake-up marks the connection and wakes
// the poller.
//
// The loop waits on a platform::Poller for the listener, every connection,
// every pending handshake and those wake-ups, at most until the earliest
// timer of a connection (call deadlines, the setup time) or a handshake. Per connection it reads while the
// connection wants input, writes while the socket takes the output (and
// waits for the socket to become writable only while output waits), and
// closes it when the connection is done, when the peer has ended it, or on
// an error (after trying to send what is pending). It keeps reading while
// no output waits, even when the connection's reply bounds are half used:
// replies held against a client's flow-control window wait for the
// client's WINDOW_UPDATE, which only reading brings (the reply budgets
// still refuse what would pass them). Nothing on the loop waits: sockets
// are non-blocking and log lines go through the log's queue.
//
// Accepting: every connection waiting is taken when the listener is
// readable. A failure that may pass (out of descriptors and the like) stops
// the loop looking at the listener for a while (5 ms, doubling up to 1 s,
// back to none after a success), so that it does not spin; any other
// failure ends serving with the error. A connection's failure only ever
// ends that connection.
//
// Stopping: Stop() (from any thread; the controller's Shutdown calls it on
// the loop) closes the listener, sends GOAWAY on every connection and calls
// `on_stopped`. Open streams then run to their end for at most the grace
// period, and Serve() returns as soon as nothing is left in progress: no
// connection has output to send or replies on their way, and `busy` (the
// owner's blocking work) says none runs; then the connections still open
// (streams that only wait for their client: a health Watch, the broker's
// stream, the unanswered Shutdown) are closed at once, cancelling their
// calls.
//
// Thread safety: Serve() is called once, on the loop's thread; Stop() and
// counters() are safe from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "base/result.h"
#include "platform/platform.h"
#include "plugin/h2/call.h"
#include "plugin/h2/connection.h"
#include "plugin/tls/pending_handshakes.h"
#include "plugin/tls/tls_conn.h"

namespace plugin::h2server {

struct ServerOptions {
  // Every connection's limits; `wake` and `shared_replies` are the server's.
  h2::ConnectionOptions connection;
  // The reply bytes of all connections together.
  size_t shared_reply_bytes = size_t{64} << 20;
  // How long open streams may run after Stop().
  std::chrono::milliseconds stop_grace{250};
  // Whether the owner's blocking work still runs (for the stop); may be
  // empty. Called on the loop.
  std::function<bool()> busy;
  // Mutual TLS: the server side of every connection's handshake (none:
  // plain connections), the time a handshake may take, and the bounds on
  // the handshakes pending at once.
  std::shared_ptr<const TlsServer> tls;
  std::chrono::milliseconds handshake_time{10000};
  PendingHandshakes::Limits handshake_limits = PendingHandshakes::DefaultLimits();
  // The pause after an accept failure that may pass: from `min`, doubling
  // up to `max`.
  std::chrono::milliseconds min_accept_backoff{5};
  std::chrono::milliseconds max_accept_backoff{1000};
};

// Figures for tests and probes.
struct ServerCounters {
  size_t connections = 0;         // open now
  uint64_t accepted = 0;          // connections accepted so far
  uint64_t closed_on_error = 0;   // connections ended by an error (theirs or the socket's)
  uint64_t accept_backoffs = 0;   // pauses after an accept failure that may pass
  PendingHandshakes::Counts handshakes;  // with mutual TLS
};

class Server {
 public:
  // `methods` serve every connection. Fails when the poller cannot be made.
  // What begins the log line of a connection that could not be served.
  static constexpr std::string_view kLogPrefix = "[ERR] plugin: error accepting a connection: ";

  static base::Result<std::unique_ptr<Server>> Create(std::shared_ptr<const h2::Methods> methods,
                                                      ServerOptions options = {});
  ~Server();  // closes the connections still open
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves on `listener` until the stop has run its course, then returns;
  // `on_stopped` is called on this thread once the stop has closed the
  // listener and sent GOAWAY. An error when accepting fails for good or the
  // poller fails: the listener and every connection are closed then, and
  // `on_stopped` is not called. `listener` is closed when this returns.
  // REQUIRES: called once.
  base::Status Serve(platform::Listener& listener, const std::function<void()>& on_stopped = {});

  // Asks the loop to stop (see above); idempotent, also before Serve().
  void Stop();

  ServerCounters counters() const;

  struct Loop;  // server.cc

 private:
  explicit Server(std::unique_ptr<Loop> loop);
  std::unique_ptr<Loop> loop_;
};

}  // namespace plugin::h2server
