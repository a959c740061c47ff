// One multiplexed stream: a two-way byte stream inside a `Session`.
//
// Reading: data the peer sends is buffered here until read; the peer may send
// at most one receive window (256 KiB) ahead of what has been read, and Read
// grants more with window updates once half of the window is consumed. Writing: Write sends
// data frames no larger than the window the peer has granted and blocks
// while that window is used up. CloseWrite half-closes (FIN), Reset aborts
// (RST), Close does both ends' bookkeeping: it half-closes and discards
// whatever the peer still sends.
//
// A stream stays registered with its session until both sides have closed it,
// either side has reset it, or the session ends; call Close (or Reset) when
// done with it.
//
// Thread safety: safe for concurrent use. Reads may run at the same time as
// writes; concurrent Write calls are serialised, each one's bytes staying
// contiguous on the stream.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "plugin/mux/body_pool.h"
#include "plugin/mux/deadline.h"

namespace mux {

class SessionCore;

// A data frame's payload, as the session's reader hands it to its stream:
// the first `size` bytes of `buffer`.
struct Chunk {
  BodyBuffer buffer;
  size_t size = 0;
};

class Stream {
 public:
  // Made by the session only.
  Stream(std::shared_ptr<SessionCore> session, uint32_t id);
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  uint32_t id() const { return id_; }

  // Reads at most `n` bytes, blocking until some data is there. Returns the
  // number of bytes read, 0 once the peer has half-closed and everything was
  // read, or an error: Timeout when the deadline passes first, StreamReset,
  // StreamClosed after Close, SessionClosed when the session ended (after
  // the data buffered before that was read).
  base::Result<size_t> Read(char* buf, size_t n, Deadline deadline = std::nullopt);

  // Reads exactly `n` bytes; the end of data before that is an error (an
  // EndOfData error when no byte was read).
  base::Status ReadFull(char* buf, size_t n, Deadline deadline = std::nullopt);

  // Writes all of `data`, blocking while the peer's window is used up. On an
  // error (Timeout, StreamReset, StreamClosed, SessionClosed) a prefix of
  // `data` may have been sent.
  base::Status Write(std::string_view data, Deadline deadline = std::nullopt);

  // Half-closes: tells the peer that no more data follows, after waiting for
  // a Write in progress to finish. Reading goes on. Idempotent.
  base::Status CloseWrite();

  // Aborts the stream in both directions and tells the peer (RST). Blocked
  // calls return StreamReset. Idempotent.
  void Reset();

  // Done with the stream: blocked calls (a Write in progress too) return
  // StreamClosed, buffered and later incoming data is discarded (and credited
  // back to the peer), and the peer is told that no more data follows. Does
  // not wait for the peer. Idempotent.
  void Close();

  // --- Called by the session's reader thread. ---

  enum class DataOutcome {
    kOk,
    kWindowExceeded,  // more data than the granted window: a protocol error
    kAfterFin,        // data after the peer's FIN: the stream is reset
  };
  // Takes `body`, a data frame's payload.
  DataOutcome OnData(Chunk body);
  // Adds a window increment; returns false when the window would exceed
  // the largest value a frame can express (a protocol error).
  bool OnWindowUpdate(uint32_t increment);
  // Applies the ACK, FIN and RST flags of a frame from the peer.
  void OnFlags(uint16_t flags);
  // The session ended; blocked and later calls fail with `error`.
  void OnSessionClosed(const base::Error& error);

 private:
  // Returns the window increment to grant now (and counts it as granted), or
  // 0 while less than half of the window has been consumed.
  // REQUIRES: mu_ held.
  uint32_t TakeGrantLocked();
  // Sends `data` as data frames. REQUIRES: this thread set writer_active_.
  base::Status WriteFrames(std::string_view data, const Deadline& deadline);
  // Queues the FIN. REQUIRES: mu_ not held.
  void SendFin();
  // Drops the stream from the session when both sides are done with it.
  void MaybeRemove();

  const std::shared_ptr<SessionCore> session_;
  const uint32_t id_;

  std::mutex mu_;
  std::condition_variable read_cv_;   // data, FIN, reset, close
  std::condition_variable write_cv_;  // window, reset, close
  // Receive side, guarded by mu_.
  std::deque<Chunk> chunks_;
  size_t head_offset_ = 0;            // bytes of chunks_.front() already read
  size_t buffered_ = 0;               // unread bytes in chunks_
  uint32_t recv_window_;              // what the peer may still send
  uint32_t consumed_ = 0;             // read but not yet granted back
  bool remote_fin_ = false;
  // Send side, guarded by mu_.
  bool writer_active_ = false;  // a Write is sending; others and the FIN wait
  uint64_t send_window_;
  bool local_fin_ = false;
  // Both, guarded by mu_.
  bool app_closed_ = false;
  bool reset_ = false;
  bool removed_ = false;
  std::optional<base::Error> session_error_;
  // Set, under the session's queue lock, once this stream's FIN or RST is
  // queued: a data frame coming later is dropped rather than sent after it.
  std::atomic<bool> last_queued_{false};
};

}  // namespace mux
