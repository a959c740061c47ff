// The handler's side of a call, and the hand-off of its replies to the
// connection. A handler runs on the connection's loop thread; it may answer
// there at once, or keep its `Call` and answer later from any thread. Every
// reply goes through the connection's `ReplyQueue`: a short lock around a
// list of events, and a wake-up the owner of the connection gives (for an
// event loop, a write to its wake-up descriptor). The owner's loop then calls
// `Connection::DeliverReplies()`, and only that thread touches the HTTP/2
// session. Reply bytes count against the connection's bound from the moment
// they are queued until HTTP/2 has taken them for sending (or they are
// dropped), so a client that reads slowly holds at most that much.
//
// Thread safety: Call and ReplyQueue are safe for concurrent use. Handlers
// and StreamObserver callbacks are called on the loop thread only.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plugin/h2/grpc_wire.h"

namespace plugin::h2 {

using Clock = std::chrono::steady_clock;

// One reply of a handler, on its way to the loop.
struct ReplyEvent {
  enum class Kind { kMessage, kFinish };
  int32_t stream_id = 0;
  Kind kind = Kind::kMessage;
  std::string message;  // kMessage: the message, framed (length prefix included)
  GrpcStatus status;    // kFinish
};

// A count of reply bytes with a bound: one per connection, and optionally
// one that every connection of a server shares. A take that would pass the
// bound is refused while other bytes are held (one larger than the bound
// passes alone).
class ReplyBudget {
 public:
  // REQUIRES: max_bytes > 0.
  explicit ReplyBudget(size_t max_bytes);
  ReplyBudget(const ReplyBudget&) = delete;
  ReplyBudget& operator=(const ReplyBudget&) = delete;

  [[nodiscard]] bool Take(size_t bytes);
  void Give(size_t bytes);
  size_t held() const { return held_.load(std::memory_order_relaxed); }
  size_t max() const { return max_; }
  // Whether a reader should stop taking requests: half the bound is held.
  bool Crowded() const { return held() >= max_ / 2; }

 private:
  const size_t max_;
  std::atomic<size_t> held_{0};
};

class ReplyQueue {
 public:
  // `wake` is called on the replying thread (the loop's own, too, for a
  // reply made inside a handler) when the queue goes from empty to not
  // empty, under the queue's lock: it must be quick and must not call into
  // the queue, and it is never called once Close() has returned.
  // REQUIRES: max_bytes > 0. `shared`, when set, is the budget of every
  // connection together; a message must fit in both.
  ReplyQueue(size_t max_bytes, std::function<void()> wake, std::shared_ptr<ReplyBudget> shared = nullptr);
  ReplyQueue(const ReplyQueue&) = delete;
  ReplyQueue& operator=(const ReplyQueue&) = delete;

  // Queues a message; false, and nothing queued, when the queue is closed or
  // when either budget refuses its bytes.
  bool PushMessage(int32_t stream_id, std::string framed);
  // Queues the end of a call; false only when the queue is closed.
  bool PushFinish(int32_t stream_id, GrpcStatus status);

  // Loop thread: the events queued so far, oldest first.
  std::vector<ReplyEvent> Take();
  // Loop thread: `bytes` of queued messages have left (taken for sending,
  // or dropped with their stream).
  void Release(size_t bytes);
  // Reply bytes held, from queueing until released.
  size_t held_bytes() const { return own_.held(); }
  // Whether the connection's or the shared budget is half used.
  bool Crowded() const { return own_.Crowded() || (shared_ && shared_->Crowded()); }

  // The connection is gone: what is queued is dropped and nothing more is
  // taken.
  void Close();

 private:
  bool Push(ReplyEvent e);

  ReplyBudget own_;
  const std::shared_ptr<ReplyBudget> shared_;
  const std::function<void()> wake_;
  mutable std::mutex mu_;
  std::vector<ReplyEvent> events_;  // guarded by mu_
  bool closed_ = false;             // guarded by mu_
};

// What a call shares between the connection and its handler.
struct CallState {
  int32_t stream_id = 0;
  std::string method;                        // the full path, "/package.Service/Method"
  std::optional<Clock::time_point> deadline;  // from "grpc-timeout"
  // kOk while the call runs; set by the loop when it ends the call for the
  // handler: kCancelled (client reset, connection gone) or kDeadlineExceeded.
  std::atomic<StatusCode> ended_by{StatusCode::kOk};
  std::atomic<bool> finished{false};          // set by the first Finish
  std::shared_ptr<ReplyQueue> replies;
};

// A handle on one call, copied freely; all copies name the same call.
class Call {
 public:
  explicit Call(std::shared_ptr<CallState> state) : state_(std::move(state)) {}

  // Sends one message (server streaming). False when the call has ended or
  // the connection's reply bound is reached (the message is not sent; the
  // caller may Finish with RESOURCE_EXHAUSTED or try again later).
  bool Write(std::string_view message) const;
  // Ends the call with `status` (trailers). Only the first Finish counts.
  void Finish(GrpcStatus status) const;
  // A unary call's answer: the message, then status OK; when the reply
  // bound refuses the message, RESOURCE_EXHAUSTED instead.
  void Reply(std::string_view message) const;

  // True once the client reset the stream, the deadline passed or the
  // connection went away: nothing written after that reaches the client.
  bool cancelled() const { return cancellation() != StatusCode::kOk; }
  // Why: kCancelled (a reset, or the connection gone), kDeadlineExceeded, or
  // kOk while the call runs.
  StatusCode cancellation() const { return state_->ended_by.load(std::memory_order_acquire); }
  std::optional<Clock::time_point> deadline() const { return state_->deadline; }
  const std::string& method() const { return state_->method; }

 private:
  std::shared_ptr<CallState> state_;
};

// The callbacks of one streaming call (client, server or bidirectional
// streaming), made by its StreamHandler. Called on the loop thread, never
// after OnCancel, and never after the stream has closed.
class StreamObserver {
 public:
  virtual ~StreamObserver() = default;
  // One complete request message.
  virtual void OnMessage(std::string message) = 0;
  // The client has sent everything (its END_STREAM).
  virtual void OnHalfClose() = 0;
  // The call ended before the handler finished it: client reset, deadline,
  // or the connection closing.
  virtual void OnCancel() = 0;
};

// A unary method: one request message, answered through `call`.
using UnaryHandler = std::function<void(std::string request, Call call)>;
// A streaming method: the observer that receives the call's messages. The
// handler may write and finish through `call` at any time.
using StreamHandler = std::function<std::unique_ptr<StreamObserver>(Call call)>;

// The methods a server offers, by full path ("/package.Service/Method").
// Thread safety: built before serving, then only read (safe for concurrent
// reads).
class Methods {
 public:
  struct Method {
    UnaryHandler unary;       // set for a unary method
    StreamHandler streaming;  // set for a streaming one
  };
  // REQUIRES: `path` starts with "/" and is not registered yet.
  void AddUnary(std::string path, UnaryHandler handler);
  void AddStreaming(std::string path, StreamHandler handler);
  const Method* Find(std::string_view path) const;

 private:
  std::vector<std::pair<std::string, Method>> methods_;  // few; looked up in order
};

}  // namespace plugin::h2
