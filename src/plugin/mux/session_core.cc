/*
 * Runs a session: one loop reads frames and hands them to their streams, another writes what has
 * been queued. Streams, pings and the recorded errors are guarded by mu_, the outgoing queue by
 * out_mu_; the code here does not hold both at once. Frames to send are appended to out_frames_,
 * and the thread that sets writing_ swaps the queue out and writes it without the lock. End
 * finishes the session: its first call records the error that later calls return, wakes the
 * waiters and tells the streams.
 */
#include "plugin/mux/session_core.h"

#include <algorithm>
#include <cstring>
#include <span>

#include "base/log.h"
#include "plugin/mux/errors.h"
#include "plugin/mux/stream.h"

namespace mux {
namespace {

// Headers are read through a small buffer, which also takes along the first
// bytes of a body and any small frames behind; the rest of a larger body is
// read straight into its chunk, so that large transfers are copied once, with
// the buffer taking what follows in the same system call.
constexpr size_t kReadBufferSize = size_t{4} * 1024;

// How many batches queued by others a thread that writes for itself (and may
// wait without limit) writes after its own, before it leaves the rest to the
// sender thread.
constexpr int kMoreBatches = 2;

std::string U32(uint32_t v) { return std::to_string(v); }

}  // namespace

SessionCore::SessionCore(std::unique_ptr<Conn> conn, Role role, SessionOptions options)
    : conn_(std::move(conn)),
      role_(role),
      options_(options),
      next_id_(role == Role::kClient ? 1 : 2),
      rbuf_(kReadBufferSize) {}

// --- The end of the session ---

void SessionCore::End(std::string reason, bool clean, std::optional<GoAwayCode> goaway) {
  // These copies keep the streams alive once streams_ is cleared, so that they can be told at the
  // end with neither lock held.
  std::vector<std::shared_ptr<Stream>> streams;
  base::Error stream_error = base::Error::Of(SessionClosed{std::move(reason)});
  {
    std::lock_guard lock(mu_);
    // The first reason wins. A later End, such as the one for the read that fails because the
    // connection was shut, changes nothing and queues no second go away.
    if (stream_error_) return;
    stream_error_ = stream_error;
    // Accept reports the end of data when the peer closed the connection
    // cleanly, and also when it had said with a normal go away that it opens
    // no more streams: however the connection ends after that (a write of
    // ours failing because the peer has already shut it, say), no stream was
    // lost to it.
    accept_error_ = clean || remote_goaway_ ? base::Error::Of(EndOfData{}) : stream_error;
    closed_ = true;
    for (auto& [id, s] : streams_) streams.push_back(s);
    streams_.clear();
    backlog_.clear();
    cv_.notify_all();
  }
  {
    std::lock_guard lock(out_mu_);
    // A normal go away is left out when GoAway has already queued one, but an error code is still
    // sent after it. SendLoop stops only on an empty queue, so a frame added together with
    // out_stop_ still gets its turn.
    if (goaway && !(*goaway == GoAwayCode::kNormal && normal_goaway_sent_)) {
      AppendHeader(GoAwayHeader(*goaway), out_frames_);
    }
    out_stop_ = true;
    out_cv_.notify_all();
    space_cv_.notify_all();
  }
  for (auto& s : streams) s->OnSessionClosed(stream_error);
}

bool SessionCore::Fail(std::string text) {
  base::LogLine("[ERR] mux: " + text);
  // The connection stays open here so that the go away can be written. The false result travels up
  // through the frame handlers to ReadLoop, which then flushes and shuts.
  End(std::move(text), false, GoAwayCode::kProtocolError);
  return false;
}

void SessionCore::FlushAndShut() {
  {
    std::unique_lock lock(out_mu_);
    // SendLoop sets sender_done_ when the queue is written or a write has failed. If the peer
    // takes nothing, the timeout ends the wait and the Close below unblocks the sender's write.
    done_cv_.wait_for(lock, options_.close_flush_timeout, [&] { return sender_done_; });
  }
  conn_->Close();
}

void SessionCore::EndUnstarted(std::string reason, bool no_sender) {
  End(std::move(reason), false, std::nullopt);
  // With no SendLoop to set sender_done_, a later Shutdown would otherwise sit out the whole
  // close_flush_timeout.
  if (no_sender) {
    std::lock_guard lock(out_mu_);
    sender_done_ = true;
    done_cv_.notify_all();
  }
  conn_->Close();
}

void SessionCore::Shutdown() {
  End("closed by this side", false, GoAwayCode::kNormal);
  FlushAndShut();
}

void SessionCore::Wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return stream_error_.has_value(); });
}

// --- Writing ---

void SessionCore::SendControl(const Header& h, bool may_write) {
  {
    std::unique_lock lock(out_mu_);
    if (out_stop_) return;
    // Control frames do not wait for room, since the reader thread queues them too; they are
    // limited by number instead. WriteBatch sets the count back to 0 when it takes the queue, so
    // frames already being written do not count.
    if (out_control_ < options_.max_pending_control) {
      AppendHeader(h, out_frames_);
      ++out_control_;
      // No wake-up is needed: the writing thread looks at the queue again before it leaves, and
      // either writes this frame or wakes the sender.
      if (writing_) return;
      if (may_write) {
        WriteBatch(lock, nullptr, {}, kMoreBatches);
      } else {
        out_cv_.notify_one();
      }
      return;
    }
  }
  // Reached only at the limit, and after the lock's scope has ended, because End takes out_mu_
  // itself.
  base::LogLine("[ERR] mux: the peer is not reading; ending the session");
  End("the peer is not reading", false, std::nullopt);
  conn_->Close();
}

base::Status SessionCore::SendData(const Header& h, std::string_view body,
                                   const Deadline& deadline,
                                   const std::atomic<bool>& last_queued) {
  std::unique_lock lock(out_mu_);
  // The size is tested before the frame is added, so the queue can pass the limit by one frame: at
  // one byte below max_queued_bytes, a full frame still goes in.
  bool room = WaitUntil(space_cv_, lock, deadline, [&] {
    return out_frames_.size() < options_.max_queued_bytes || out_stop_;
  });
  if (out_stop_) {
    // End sets stream_error_ before out_stop_, so the error is there to return. The queue lock is
    // released before mu_ is taken.
    lock.unlock();
    std::lock_guard state_lock(mu_);
    return *stream_error_;
  }
  if (!room) return base::Error::Of(Timeout{});
  // SendLast sets this flag under the same lock, so no data frame can be queued behind the
  // stream's last one.
  if (last_queued) return base::Error::Of(StreamClosed{});
  if (writing_ || deadline) {
    // The writing thread or the sender takes a copy of it along.
    AppendHeader(h, out_frames_);
    out_frames_.append(body);
    if (!writing_) out_cv_.notify_one();
    return base::Status::Ok();
  }
  // Write what is queued and this frame here, then leave whatever comes
  // meanwhile to the sender.
  if (WriteBatch(lock, &h, body, kMoreBatches)) return base::Status::Ok();
  // WriteBatch comes back with the lock held. It returns false only after a failed write, for
  // which it has called End, so stream_error_ is set.
  lock.unlock();
  std::lock_guard state_lock(mu_);
  return *stream_error_;
}

void SessionCore::SendLast(const Header& h, std::atomic<bool>& last_queued) {
  std::lock_guard lock(out_mu_);
  // A second FIN is dropped, but a reset still goes out after a FIN, since a stream that has
  // finished writing may yet have to be cut off.
  if (out_stop_ || (last_queued && !(h.flags & kRst))) return;
  last_queued = true;
  AppendHeader(h, out_frames_);
  if (!writing_) out_cv_.notify_one();
}

// Must be entered with out_mu_ held and writing_ false, and returns in the same state. The lock is
// released during each write, so callers must look at the shared state afresh afterwards.
bool SessionCore::WriteBatch(std::unique_lock<std::mutex>& lock, const Header* h,
                             std::string_view body, int more_batches) {
  writing_ = true;
  for (;;) {
    // The swap takes the whole queue without copying and leaves an empty one for others to fill.
    // While writing_ is set, write_buf_ belongs to this thread alone, so it can be read without
    // the lock.
    write_buf_.swap(out_frames_);
    out_control_ = 0;
    // The caller's header goes behind everything queued earlier, which keeps the frame order and
    // lets its body follow directly as the second part.
    if (h) AppendHeader(*h, write_buf_);
    lock.unlock();
    // Writers waiting for room are woken after the lock is released, so that
    // they do not wake only to wait for it.
    space_cv_.notify_all();
    const std::string_view parts[] = {write_buf_, body};
    base::Status st = body.empty() ? conn_->Write(write_buf_) : conn_->WriteParts(parts);
    write_buf_.clear();
    if (!st.ok()) {
      // End locks both mutexes, so it has to run before out_mu_ is taken again.
      End("write: " + st.error().message(), false, std::nullopt);
      conn_->Close();
    }
    lock.lock();
    // The caller's own frame belongs to the first round only; later rounds write just what others
    // queued.
    h = nullptr;
    body = {};
    // What was queued meanwhile goes out from here too, a few batches at
    // most, rather than waking the sender thread for it.
    if (!st.ok() || out_frames_.empty() || out_stop_ || more_batches-- <= 0) {
      writing_ = false;
      // The sender's wait condition includes !writing_, so it may have slept through earlier
      // wake-ups. Without this one, the remaining frames or the stop could go unnoticed.
      if (!out_frames_.empty() || out_stop_) out_cv_.notify_one();
      return st.ok();
    }
  }
}

void SessionCore::ResetAfterCloseTimeout(uint32_t id) {
  std::lock_guard lock(out_mu_);
  if (out_stop_) return;
  lingering_.emplace_back(Clock::now() + options_.close_timeout, id);
  // Every entry gets the same timeout, so the queue is ordered by due time and its front is next.
  // Only the first entry needs a wake-up, to turn the sender's unlimited wait into a timed one.
  if (lingering_.size() == 1) out_cv_.notify_one();
}

void SessionCore::ResetLingering(std::unique_lock<std::mutex>& lock) {
  std::vector<uint32_t> due;
  const Clock::time_point now = Clock::now();
  while (!lingering_.empty() && lingering_.front().first <= now) {
    due.push_back(lingering_.front().second);
    lingering_.pop_front();
  }
  if (due.empty()) return;
  // The due entries are already removed, so none is handled twice. The lock is dropped before mu_
  // is taken and before the stream's own code runs.
  lock.unlock();
  for (uint32_t id : due) {
    std::shared_ptr<Stream> s;
    {
      std::lock_guard state_lock(mu_);
      auto it = streams_.find(id);
      if (it != streams_.end()) s = it->second;
    }
    // Ids are never reused: a stream still filed under `id` is the one that
    // was closed. One the peer has closed meanwhile is gone already.
    if (s) s->Reset();
  }
  lock.lock();
}

void SessionCore::SendLoop() {
  std::unique_lock lock(out_mu_);
  auto ready = [&] { return !writing_ && (!out_frames_.empty() || out_stop_); };
  for (;;) {
    if (lingering_.empty() || out_stop_) {
      out_cv_.wait(lock, [&] { return ready() || (!lingering_.empty() && !out_stop_); });
    } else {
      out_cv_.wait_until(lock, lingering_.front().first, ready);
    }
    if (!out_stop_) ResetLingering(lock);
    // The wake-up may have been for the timer alone, and ResetLingering may have released the
    // lock, so the state is tested again. When a first stream starts to linger, the sender wakes
    // above, finds nothing due or queued, and comes round to the timed wait.
    if (!ready()) continue;
    if (out_frames_.empty()) break;  // stopped, and everything is written
    if (!WriteBatch(lock)) break;     // the session has ended
  }
  sender_done_ = true;
  done_cv_.notify_all();
}

// --- Reading ---

base::Result<size_t> SessionCore::ReadFull(char* dst, size_t n) {
  // Fewer than n bytes come back only when the data ends, and callers tell a clean end from a cut
  // frame by that count.
  size_t got = 0;
  while (got < n) {
    if (rpos_ < rend_) {
      size_t k = std::min(n - got, rend_ - rpos_);
      std::memcpy(dst + got, rbuf_.data() + rpos_, k);
      rpos_ += k;
      got += k;
      continue;
    }
    // The buffer is empty at this point, so it can be refilled. With 4096 bytes of buffer, 2048 or
    // more missing bytes are read in place; a 12-byte header takes the path below.
    if (n - got >= rbuf_.size() / 2) {
      // Most of a body: read it in place, and whatever follows it (the next
      // headers, small frames) into the buffer in the same call.
      const std::span<char> parts[] = {{dst + got, n - got}, {rbuf_.data(), rbuf_.size()}};
      ASSIGN_OR_RETURN(size_t r, conn_->ReadParts(parts));
      if (r == 0) return got;
      // If 10000 bytes were missing and 10012 arrived, the last 12 lie in the buffer: rend_
      // becomes 12 and r is cut to 10000. rend_ must be computed before r changes.
      if (r > n - got) {
        rpos_ = 0;
        rend_ = r - (n - got);
        r = n - got;
      }
      got += r;
      continue;
    }
    ASSIGN_OR_RETURN(size_t r, conn_->Read(rbuf_.data(), rbuf_.size()));
    if (r == 0) return got;
    rpos_ = 0;
    rend_ = r;
  }
  return got;
}

void SessionCore::ReadLoop() {
  char raw[kHeaderSize];
  for (;;) {
    base::Result<size_t> got = ReadFull(raw, kHeaderSize);
    if (!got.ok()) {
      End("read: " + got.error().message(), false, std::nullopt);
      break;
    }
    // No byte at all means the data ended between two frames, the one case treated as a clean end;
    // 1 to 11 bytes are a broken header.
    if (*got == 0) {
      End("the peer closed the connection", true, std::nullopt);
      break;
    }
    if (*got < kHeaderSize) {
      End("the connection ended inside a frame header", false, std::nullopt);
      break;
    }
    if (!HandleFrame(DecodeHeader(std::string_view(raw, kHeaderSize)))) break;
  }
  // Each way out of the loop has been through End, so the sender is already stopping and gets time
  // here to write a final go away.
  FlushAndShut();
}

bool SessionCore::HandleFrame(const Header& h) {
  if (h.version != kVersion) return Fail("invalid protocol version " + U32(h.version));
  switch (static_cast<FrameType>(h.type)) {
    case FrameType::kData:
      return HandleData(h);
    case FrameType::kWindowUpdate:
      return HandleWindowUpdate(h);
    case FrameType::kPing:
      return HandlePing(h);
    case FrameType::kGoAway:
      return HandleGoAway(h);
  }
  return Fail("invalid frame type " + U32(h.type));
}

std::shared_ptr<Stream> SessionCore::StreamFor(const Header& h, bool* ok) {
  *ok = true;
  // A null stream with *ok true means the frame is to be dropped and reading goes on; with *ok
  // false the session has been ended and the reader must stop.
  if (!(h.flags & kSyn)) {
    std::lock_guard lock(mu_);
    auto it = streams_.find(h.stream_id);
    return it == streams_.end() ? nullptr : it->second;
  }
  // The peer opens ids of the other parity than ours.
  bool peer_parity = (h.stream_id % 2 == 1) == (role_ == Role::kServer);
  // On a server, id 3 passes and id 4 fails; on a client it is the reverse. Id 0 does not get
  // here, as both callers reject it first.
  if (!peer_parity) {
    *ok = Fail("the peer opened stream " + U32(h.stream_id) + ", an id of this side");
    return nullptr;
  }
  bool refuse = false;
  std::string warning;
  {
    std::lock_guard lock(mu_);
    if (stream_error_) return nullptr;
    // Tested before the limits, so that a duplicate SYN counts as a protocol error even when the
    // backlog is full.
    if (streams_.count(h.stream_id)) {
      // A protocol error: Fail below, outside the lock.
    } else if (local_goaway_) {
      refuse = true;
    } else if (backlog_.size() >= options_.accept_backlog) {
      warning = "[WARN] mux: accept backlog full, resetting stream ";
      refuse = true;
    } else if (streams_.size() >= options_.max_streams) {
      warning = "[WARN] mux: too many open streams, resetting stream ";
      refuse = true;
    } else {
      auto s = std::make_shared<Stream>(shared_from_this(), h.stream_id);
      streams_.emplace(h.stream_id, s);
      backlog_.push_back(s);
      // Accept, Ping and Wait share this condition variable, so waking a single waiter could pick
      // one that has no use for the stream.
      cv_.notify_all();
      return s;
    }
  }
  if (!refuse) {
    *ok = Fail("duplicate stream " + U32(h.stream_id));
    return nullptr;
  }
  if (!warning.empty()) base::LogLine(warning + U32(h.stream_id));
  // Sent after mu_ is released, since SendControl may call End, which locks it.
  SendControl(WindowUpdateHeader(h.stream_id, kRst, 0));
  return nullptr;
}

bool SessionCore::HandleData(const Header& h) {
  // Checked before the buffer is taken, so the peer's length field cannot ask for more than 256
  // KiB at a time.
  if (h.length > kInitialWindow) {
    return Fail("data frame of " + U32(h.length) + " bytes on stream " + U32(h.stream_id) +
                " exceeds the receive window of " + U32(kInitialWindow));
  }
  Chunk body{bodies_.Take(h.length), h.length};
  if (h.length > 0) {
    // The body is read before its stream is looked up: even when the frame is dropped, its bytes
    // must be consumed or the next header would be read from the middle of them.
    base::Result<size_t> got = ReadFull(body.buffer.bytes.get(), body.size);
    if (!got.ok()) {
      End("read: " + got.error().message(), false, std::nullopt);
      return false;
    }
    if (*got < body.size) {
      End("the connection ended inside a data frame", false, std::nullopt);
      return false;
    }
  }
  if (h.stream_id == 0) return Fail("data frame for stream 0");
  bool ok;
  std::shared_ptr<Stream> s = StreamFor(h, &ok);
  if (!ok) return false;
  if (!s) {
    if (h.length > 0) {
      base::LogLine("[DEBUG] mux: discarding " + U32(h.length) + " bytes for stream " +
                    U32(h.stream_id));
    }
    bodies_.Give(std::move(body.buffer));
    return true;
  }
  if (h.flags & kAck) s->OnFlags(kAck);
  if (h.length > 0) {
    switch (s->OnData(std::move(body))) {
      case Stream::DataOutcome::kOk:
        break;
      case Stream::DataOutcome::kWindowExceeded:
        return Fail("stream " + U32(h.stream_id) + " exceeded its receive window");
      case Stream::DataOutcome::kAfterFin:
        base::LogLine("[ERR] mux: data after FIN on stream " + U32(h.stream_id) +
                      "; resetting it");
        s->Reset();
        return true;
    }
  }
  // FIN and RST are applied after the body, so that data in the same frame as a FIN does not count
  // as data after it.
  if (h.flags & (kFin | kRst)) s->OnFlags(h.flags & (kFin | kRst));
  return true;
}

bool SessionCore::HandleWindowUpdate(const Header& h) {
  if (h.stream_id == 0) return Fail("window update for stream 0");
  bool ok;
  std::shared_ptr<Stream> s = StreamFor(h, &ok);
  if (!ok) return false;
  if (!s) return true;
  if (h.flags & kAck) s->OnFlags(kAck);
  if (!s->OnWindowUpdate(h.length)) {
    return Fail("window update overflows the send window of stream " + U32(h.stream_id));
  }
  if (h.flags & (kFin | kRst)) s->OnFlags(h.flags & (kFin | kRst));
  return true;
}

bool SessionCore::HandlePing(const Header& h) {
  if (h.flags & kSyn) {
    SendControl(PingHeader(kAck, h.length));
  } else if (h.flags & kAck) {
    std::lock_guard lock(mu_);
    auto it = pings_.find(h.length);
    // An answer that comes after its Ping has given up finds no entry and is ignored.
    if (it != pings_.end()) {
      it->second = true;
      cv_.notify_all();
    }
  }
  return true;
}

bool SessionCore::HandleGoAway(const Header& h) {
  switch (static_cast<GoAwayCode>(h.length)) {
    case GoAwayCode::kNormal: {
      std::lock_guard lock(mu_);
      // This only takes note: open streams go on, while Open fails from now on and End will make
      // Accept report the end of data.
      remote_goaway_ = true;
      return true;
    }
    case GoAwayCode::kProtocolError:
      base::LogLine("[ERR] mux: the peer went away reporting a protocol error");
      End("the peer reported a protocol error", false, std::nullopt);
      return false;
    case GoAwayCode::kInternalError:
      base::LogLine("[ERR] mux: the peer went away reporting an internal error");
      End("the peer reported an internal error", false, std::nullopt);
      return false;
  }
  base::LogLine("[ERR] mux: the peer went away with the unknown code " + U32(h.length));
  End("the peer went away with code " + U32(h.length), false, std::nullopt);
  return false;
}

// --- The calls of Session ---

base::Result<std::shared_ptr<Stream>> SessionCore::Accept(Deadline deadline) {
  std::shared_ptr<Stream> s;
  {
    std::unique_lock lock(mu_);
    // The result is not needed, because the tests below sort out why the wait ended. Waiting
    // streams come first, so they are still handed out after a local go away; End empties the
    // backlog, so an ended session hands out none.
    WaitUntil(cv_, lock, deadline,
              [&] { return !backlog_.empty() || stream_error_ || local_goaway_; });
    if (!backlog_.empty()) {
      s = backlog_.front();
      backlog_.pop_front();
    } else if (accept_error_) {
      return *accept_error_;
    } else if (local_goaway_) {
      return base::Error::Of(SessionClosed{"this side accepts no more streams"});
    } else {
      return base::Error::Of(Timeout{});
    }
  }
  SendControl(WindowUpdateHeader(s->id(), kAck, 0), !deadline);
  return s;
}

base::Result<std::shared_ptr<Stream>> SessionCore::Open() {
  std::shared_ptr<Stream> s;
  {
    std::lock_guard lock(mu_);
    if (stream_error_) return *stream_error_;
    if (remote_goaway_) return base::Error("the peer accepts no more streams");
    // Ids go up by two and are not used again. A client that has used 4294967295 has none left, as
    // the next would not fit the 32-bit header field.
    if (next_id_ > UINT32_MAX) return base::Error("stream ids exhausted");
    if (streams_.size() >= options_.max_streams) return base::Error("too many open streams");
    uint32_t id = static_cast<uint32_t>(next_id_);
    next_id_ += 2;
    s = std::make_shared<Stream>(shared_from_this(), id);
    streams_.emplace(id, s);
  }
  // The stream is filed before its SYN is queued, so the peer's first frame for it finds it.
  SendControl(WindowUpdateHeader(s->id(), kSyn, 0));
  return s;
}

base::Result<Clock::duration> SessionCore::Ping(Deadline deadline) {
  uint32_t value;
  {
    std::lock_guard lock(mu_);
    if (stream_error_) return *stream_error_;
    value = next_ping_++;
    // The entry must exist before the ping goes out, or a quick answer would be ignored and the
    // call would keep waiting.
    pings_[value] = false;
  }
  Clock::time_point start = Clock::now();
  SendControl(PingHeader(kSyn, value), !deadline);
  std::unique_lock lock(mu_);
  WaitUntil(cv_, lock, deadline, [&] { return pings_[value] || stream_error_; });
  bool answered = pings_[value];
  pings_.erase(value);
  // Tested before the error, so an answer that arrived just before the session ended still counts.
  if (answered) return Clock::now() - start;
  if (stream_error_) return *stream_error_;
  return base::Error::Of(Timeout{});
}

base::Status SessionCore::GoAway() {
  {
    std::lock_guard lock(mu_);
    if (stream_error_) return *stream_error_;
    local_goaway_ = true;
    // Wakes blocked Accept calls, which return an error if no stream is waiting.
    cv_.notify_all();
  }
  std::lock_guard lock(out_mu_);
  if (out_stop_ || normal_goaway_sent_) return base::Status::Ok();
  AppendHeader(GoAwayHeader(GoAwayCode::kNormal), out_frames_);
  normal_goaway_sent_ = true;
  out_cv_.notify_one();
  return base::Status::Ok();
}

void SessionCore::Remove(uint32_t id, const Stream* stream) {
  std::lock_guard lock(mu_);
  auto it = streams_.find(id);
  // Comparing the pointer makes sure that a stream removes only its own entry. After End has
  // cleared the map, this does nothing.
  if (it != streams_.end() && it->second.get() == stream) streams_.erase(it);
}

}  // namespace mux
