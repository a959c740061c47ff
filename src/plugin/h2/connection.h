// One gRPC server connection over HTTP/2, without I/O: bytes from the client
// go in through Receive(), bytes for the client come out of PendingOutput(),
// and the owner's clock comes in through Receive() and OnTimer(). No socket,
// no thread and no timer of its own, so that an event loop (readiness on
// Linux and Windows alike) and the plug-in's TLS connections can drive it,
// and tests can drive it from memory.
//
// Design notes.
//
// Why this layer is written here. nghttp2 does HTTP/2: framing, HPACK, flow
// control, stream states, and its abuse limits (stream resets, SETTINGS and
// PING floods, CONTINUATION floods). gRPC puts a thin layer on top: the
// request's headers (":method" POST, ":path" naming the method,
// "content-type" application/grpc, "grpc-encoding", "grpc-timeout"), a
// 5-byte length prefix on every message, and the status in trailers
// ("grpc-status", "grpc-message" percent-encoded), or in the response
// headers alone ("trailers-only") when the call fails before any message.
// No Debian library serves that over nghttp2 without bringing gRPC C++'s
// whole stack with it, so this file and grpc_wire.h are that layer.
//
// Threads. The connection belongs to one thread (the owner's loop) and
// nghttp2's session is only ever touched there. Handlers run on that thread,
// inside Receive(). A handler that must wait (a request to the monitoring
// service) keeps its `Call` and answers from another thread; the answer
// goes into the connection's ReplyQueue (call.h), which calls the owner's
// `wake`, and the loop then calls DeliverReplies(). Nothing here blocks.
//
// Limits, from the first byte. The local SETTINGS (at most
// `max_concurrent_streams` streams, the windows, the header list size) are
// queued when the connection is made, before any input is read, and nghttp2
// refuses streams beyond that count with RST_STREAM REFUSED_STREAM from then
// on, whether or not the client has acknowledged the SETTINGS (it checks the
// value it sent, not only the acknowledged one). A request message is
// limited to `max_message_bytes` (RESOURCE_EXHAUSTED, decided from its
// prefix), the partly received requests of all streams to
// `max_request_bytes`, and the reply bytes waiting to be sent (against a
// client's flow-control window, or queued by handlers) to
// `max_reply_bytes`, and with all other connections to `shared_replies`: a
// reply that would pass a bound is refused and its call ends with
// RESOURCE_EXHAUSTED, and from half a bound on WantsRead() is false, so that
// the owner stops reading requests until clients have read replies. PINGs are
// answered by nghttp2 (which also bounds unread acknowledgements); more
// than `ping_burst` of them faster than one per `ping_interval`, with no
// reply (HEADERS or DATA) sent in between, end the connection with GOAWAY
// ENHANCE_YOUR_CALM; a PING that follows replies starts a full burst again
// (clients that measure a busy connection's bandwidth send one after the
// data they receive). nghttp2's limit on stream resets
// (a burst of 1,000, then 33 a second) ends a rapid-reset attack with
// GOAWAY. Closed streams are not kept.
//
// A client has `setup_timeout` from the connection's making to send its
// preface and SETTINGS; OnTimer() ends the connection after that.
//
// Ending. Shutdown() sends GOAWAY: streams already open run to their end,
// new ones are ignored; Done() turns true when nothing is left to read or
// write. A client's RST_STREAM cancels its call (the handler sees
// `Call::cancelled()` and StreamObserver::OnCancel). An expired
// "grpc-timeout" ends the call with DEADLINE_EXCEEDED.
//
// Thread safety: one thread at a time for every member function (the
// owner's loop). Call handles and the ReplyQueue are safe from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "base/result.h"
#include "plugin/h2/call.h"
#include "plugin/h2/grpc_wire.h"

namespace plugin::h2 {

struct ConnectionOptions {
  uint32_t max_concurrent_streams = 100;
  size_t max_message_bytes = kDefaultMaxMessageBytes;
  size_t max_request_bytes = size_t{32} << 20;  // partly received requests, all streams
  size_t max_reply_bytes = size_t{16} << 20;    // replies waiting to be sent, all streams
  // The reply budget of every connection of a server together, if any.
  std::shared_ptr<ReplyBudget> shared_replies;
  uint32_t ping_burst = 32;                      // PINGs accepted at once
  std::chrono::milliseconds ping_interval{250};  // and one more per interval
  // The client's connection preface and SETTINGS must arrive within this
  // time of the connection's making (TLS, if any, is the owner's, before).
  std::chrono::milliseconds setup_timeout{120000};
  // Called when handler replies wait for DeliverReplies(): from any thread,
  // the loop's own included, and never after the connection is destroyed
  // (ReplyQueue says more).
  std::function<void()> wake;
};

// Figures for tests and probes.
struct ConnectionCounters {
  size_t open_streams = 0;            // streams this connection tracks
  size_t held_reply_bytes = 0;        // reply bytes queued or waiting for the window
  size_t buffered_request_bytes = 0;  // partly received request bytes
  size_t pending_output_bytes = 0;    // made by HTTP/2, not yet consumed by the owner
};

class Connection {
 public:
  // A connection accepted at `now`. `methods` is shared by every connection.
  // Fails only when nghttp2 cannot make a session (out of memory).
  static base::Result<std::unique_ptr<Connection>> Create(std::shared_ptr<const Methods> methods,
                                                          Clock::time_point now, ConnectionOptions options = {});
  ~Connection();  // cancels every call still open
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Bytes the client sent, at `now`. Handlers run inside (they must not call
  // the connection themselves). An error means
  // the connection is over (a protocol violation, a flood): send what
  // PendingOutput() still holds, if the socket takes it, then close.
  base::Status Receive(std::span<const uint8_t> bytes, Clock::time_point now);

  // Bytes to send to the client, made on demand; valid until the next call
  // of any member. Then ConsumeOutput() with how many were written.
  std::span<const uint8_t> PendingOutput();
  void ConsumeOutput(size_t n);

  // Hands the replies queued by handlers (on any thread) to HTTP/2. The
  // owner calls it when `wake` was called; Receive() and OnTimer() do it too.
  void DeliverReplies();

  // Ends the calls whose deadline is at or before `now`, and the connection
  // when its setup time has passed without the client's SETTINGS.
  void OnTimer(Clock::time_point now);
  // The earliest of those deadlines, for the owner's timer.
  std::optional<Clock::time_point> NextTimer() const;

  // GOAWAY: no new streams; open ones run to their end.
  void Shutdown();

  // Whether the owner should read from the client now: false once the
  // connection is ending, and while replies or output pass their bounds.
  bool WantsRead() const;
  // Whether HTTP/2 has bytes to send (PendingOutput() is not empty).
  bool WantsWrite() const;
  // Nothing left to read or write: the owner closes the connection.
  bool Done() const;

  ConnectionCounters counters() const;

  class Session;  // the nghttp2 side, in connection.cc

 private:
  explicit Connection(std::unique_ptr<Session> session);
  std::unique_ptr<Session> session_;
};

}  // namespace plugin::h2
