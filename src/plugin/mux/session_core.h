// The inside of a `Session`: the state its threads and its streams share.
// Only session.cc and stream.cc use it; see session.h for the behaviour and
// the threading model.
//
// Thread safety: safe for concurrent use. Lock order: a stream's locks are
// never held while calling in here; mu_ and out_mu_ are leaves.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/result.h"
#include "plugin/mux/body_pool.h"
#include "plugin/mux/conn.h"
#include "plugin/mux/deadline.h"
#include "plugin/mux/frame.h"
#include "plugin/mux/session.h"

namespace mux {

class Stream;

class SessionCore : public std::enable_shared_from_this<SessionCore> {
 public:
  SessionCore(std::unique_ptr<Conn> conn, Role role, SessionOptions options);
  SessionCore(const SessionCore&) = delete;
  SessionCore& operator=(const SessionCore&) = delete;

  // The bodies of the reader and sender threads.
  void ReadLoop();
  void SendLoop();
  // The reader thread could not be started: the session ends with `reason`
  // and the connection is shut. `no_sender` when the sender thread was not
  // started either.
  void EndUnstarted(std::string reason, bool no_sender);

  // The calls of Session.
  base::Result<std::shared_ptr<Stream>> Accept(Deadline deadline);
  base::Result<std::shared_ptr<Stream>> Open();
  base::Result<Clock::duration> Ping(Deadline deadline);
  base::Status GoAway();
  void Shutdown();
  bool closed() const { return closed_.load(); }
  void Wait() const;

  // For streams: queues one data frame, blocking while the outgoing queue is
  // full (the peer does not take what was queued). Without a deadline, and
  // when no write is in progress, the calling thread writes the queue itself.
  // Once `last_queued` is set the frame is dropped with StreamClosed.
  base::Status SendData(const Header& h, std::string_view body, const Deadline& deadline,
                        const std::atomic<bool>& last_queued);
  // For streams: queues the FIN or RST `h` and sets `last_queued`, both under
  // the queue's lock, so that no data frame of the stream can follow it. An
  // RST may still follow a FIN.
  void SendLast(const Header& h, std::atomic<bool>& last_queued);
  // For streams: stream `id` has been closed here but the peer has not closed
  // its side; unless it is gone by then, reset it after the close timeout.
  void ResetAfterCloseTimeout(uint32_t id);
  // Queues a control frame. With `may_write` (for threads that may block
  // without limit: never the reader) the calling thread writes the queue
  // itself when no write is in progress, saving the sender's wake-up.
  void SendControl(const Header& h, bool may_write = false);
  // Forgets `stream` (registered under `id`) once both sides are done with it.
  void Remove(uint32_t id, const Stream* stream);
  // For streams: a data frame's body buffer, read to the end, for reuse.
  void GiveBack(BodyBuffer buffer) { bodies_.Give(std::move(buffer)); }

 private:
  // The session ends: `reason` for the streams, a clean end of data or not
  // for Accept. A go away with `goaway` is queued as the last frame. Wakes
  // every waiter. Only the first call counts.
  void End(std::string reason, bool clean, std::optional<GoAwayCode> goaway);
  // Logs a protocol error, ends the session with a protocol-error go away and
  // returns false.
  bool Fail(std::string text);
  // Writes what is queued, as the one writing thread, followed by the data
  // frame `h` with `body` when given (written from where it is, uncopied);
  // then, up to `more_batches` times, what was queued meanwhile. Returns
  // false when the write failed (and ended the session).
  // REQUIRES: `lock` holds out_mu_, and writing_ is false.
  bool WriteBatch(std::unique_lock<std::mutex>& lock, const Header* h = nullptr,
                  std::string_view body = {}, int more_batches = 0);
  // Lets the sender write what is queued (for a bounded time), then shuts the
  // connection.
  void FlushAndShut();
  // Resets the streams whose close timeout has passed, with out_mu_
  // released meanwhile. REQUIRES: `lock` holds out_mu_.
  void ResetLingering(std::unique_lock<std::mutex>& lock);

  base::Result<size_t> ReadFull(char* dst, size_t n);
  bool HandleFrame(const Header& h);
  bool HandleData(const Header& h);
  bool HandleWindowUpdate(const Header& h);
  bool HandlePing(const Header& h);
  bool HandleGoAway(const Header& h);
  // The stream a data or window-update frame is for: with SYN a new incoming
  // stream (or none when it was refused), else a known one or none. Sets
  // `*ok` to false when the frame ended the session.
  std::shared_ptr<Stream> StreamFor(const Header& h, bool* ok);

  const std::unique_ptr<Conn> conn_;
  const Role role_;
  const SessionOptions options_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;  // backlog, ping answers, the end
  std::unordered_map<uint32_t, std::shared_ptr<Stream>> streams_;  // guarded by mu_
  std::deque<std::shared_ptr<Stream>> backlog_;                    // guarded by mu_
  uint64_t next_id_;                                               // guarded by mu_
  uint32_t next_ping_ = 0;                                         // guarded by mu_
  std::unordered_map<uint32_t, bool> pings_;  // value -> answered; guarded by mu_
  bool local_goaway_ = false;                 // guarded by mu_
  bool remote_goaway_ = false;                // guarded by mu_
  std::optional<base::Error> accept_error_;   // set at the end; guarded by mu_
  std::optional<base::Error> stream_error_;   // set at the end; guarded by mu_
  std::atomic<bool> closed_{false};

  // The outgoing queue: encoded frames in the order they are to be written.
  std::mutex out_mu_;
  std::condition_variable out_cv_;    // frames for the sender, or the stop
  std::condition_variable space_cv_;  // the sender took the queue
  std::condition_variable done_cv_;   // the sender finished
  std::string out_frames_;            // guarded by out_mu_
  size_t out_control_ = 0;            // control frames in out_frames_; guarded by out_mu_
  bool out_stop_ = false;             // no more frames; guarded by out_mu_
  bool writing_ = false;              // a thread writes to conn_; guarded by out_mu_
  std::string write_buf_;             // the batch being written; owned by the writing thread
  bool sender_done_ = false;          // guarded by out_mu_
  bool normal_goaway_sent_ = false;   // guarded by out_mu_
  // Streams closed here that wait for the peer's FIN, by the moment they are
  // reset (in that order: the timeout is the same for all); guarded by out_mu_.
  std::deque<std::pair<Clock::time_point, uint32_t>> lingering_;

  // Buffers for the bodies of incoming data frames.
  BodyPool bodies_;

  // The reader thread's buffer.
  std::vector<char> rbuf_;
  size_t rpos_ = 0;
  size_t rend_ = 0;
};

}  // namespace mux
