/*
 * Moves bytes between application threads and the session's reader under credit-based flow
 * control. OnData queues incoming payloads and Read copies them out, handing the consumed credit
 * back as window updates; Write spends the peer's credit in frames passed to the session, and
 * OnWindowUpdate refills it. One mutex guards both directions, with separate conditions for
 * readers and writers, and it is released before calls into the session, as the lock order there
 * demands. FIN and RST from either side meet in MaybeRemove, which drops the stream once.
 */
#include "plugin/mux/stream.h"

#include <algorithm>
#include <cstring>

#include "plugin/mux/errors.h"
#include "plugin/mux/frame.h"
#include "plugin/mux/session_core.h"

namespace mux {
namespace {

// The largest data frame this side sends.
constexpr uint64_t kMaxDataFrame = kInitialWindow;

}  // namespace

Stream::Stream(std::shared_ptr<SessionCore> session, uint32_t id)
    : session_(std::move(session)),
      id_(id),
      recv_window_(kInitialWindow),
      send_window_(kInitialWindow) {}

// Until the peer's FIN or a reset, recv_window_ + buffered_ + consumed_ stays at kInitialWindow,
// so the 32-bit sums cannot overflow. With a window of 256 KiB, 100 KiB consumed grants nothing
// yet, while 130 KiB is granted whole and counting restarts at zero.
uint32_t Stream::TakeGrantLocked() {
  if (remote_fin_ || reset_ || consumed_ < kInitialWindow / 2) return 0;
  uint32_t grant = consumed_;
  consumed_ = 0;
  recv_window_ += grant;
  return grant;
}

base::Result<size_t> Stream::Read(char* buf, size_t n, Deadline deadline) {
  if (n == 0) return size_t{0};
  size_t k = 0;
  uint32_t grant = 0;
  // Buffers read to the end, given back to the session after the lock.
  constexpr size_t kMaxSpent = 4;
  BodyBuffer spent[kMaxSpent];
  size_t n_spent = 0;
  {
    std::unique_lock lock(mu_);
    WaitUntil(read_cv_, lock, deadline, [&] {
      return buffered_ > 0 || remote_fin_ || reset_ || app_closed_ || session_error_;
    });
    if (reset_) return base::Error::Of(StreamReset{});
    if (app_closed_) return base::Error::Of(StreamClosed{});
    // Buffered bytes come before any ending: they are delivered first, then the peer's FIN reads
    // as 0, even if the session has failed since.
    if (buffered_ == 0) {
      if (remote_fin_) return size_t{0};
      if (session_error_) return *session_error_;
      return base::Error::Of(Timeout{});
    }
    // A chunk may outlast a read: with 10 bytes queued, a read of 4 leaves head_offset_ at 4, and
    // the next takes the other 6 and pops the chunk.
    while (k < n && !chunks_.empty()) {
      Chunk& front = chunks_.front();
      size_t take = std::min(n - k, front.size - head_offset_);
      std::memcpy(buf + k, front.buffer.bytes.get() + head_offset_, take);
      k += take;
      head_offset_ += take;
      if (head_offset_ == front.size) {
        // Buffers past kMaxSpent are not recycled; they are freed when their chunk is popped.
        if (n_spent < kMaxSpent) spent[n_spent++] = std::move(front.buffer);
        chunks_.pop_front();
        head_offset_ = 0;
      }
    }
    buffered_ -= k;
    consumed_ += static_cast<uint32_t>(k);
    grant = TakeGrantLocked();
  }
  // A read that may wait without limit may also write the grant itself.
  if (grant > 0) session_->SendControl(WindowUpdateHeader(id_, 0, grant), !deadline);
  for (size_t i = 0; i < n_spent; ++i) session_->GiveBack(std::move(spent[i]));
  return k;
}

base::Status Stream::ReadFull(char* buf, size_t n, Deadline deadline) {
  size_t got = 0;
  while (got < n) {
    ASSIGN_OR_RETURN(size_t k, Read(buf + got, n - got, deadline));
    // A FIN after 3 of 8 bytes gives the error below; those 3 bytes are already taken from the
    // stream.
    if (k == 0) {
      if (got == 0) return base::Error::Of(EndOfData{});
      return base::Error("the stream ended after " + std::to_string(got) + " of " +
                         std::to_string(n) + " bytes");
    }
    got += k;
  }
  return base::Status::Ok();
}

base::Status Stream::Write(std::string_view data, Deadline deadline) {
  {
    std::unique_lock lock(mu_);
    bool turn = WaitUntil(write_cv_, lock, deadline, [&] {
      return !writer_active_ || reset_ || local_fin_ || app_closed_ || session_error_;
    });
    if (reset_) return base::Error::Of(StreamReset{});
    if (app_closed_ || local_fin_) return base::Error::Of(StreamClosed{});
    if (session_error_) return *session_error_;
    if (!turn) return base::Error::Of(Timeout{});
    writer_active_ = true;
  }
  // The turn is held across all frames of `data`, which keeps concurrent writes from interleaving.
  // The status is kept rather than returned at once, because a failed write must also clear
  // writer_active_, or later writers and CloseWrite would wait for ever.
  base::Status st = WriteFrames(data, deadline);
  std::lock_guard lock(mu_);
  writer_active_ = false;
  write_cv_.notify_all();
  return st;
}

base::Status Stream::WriteFrames(std::string_view data, const Deadline& deadline) {
  while (!data.empty()) {
    size_t n;
    {
      std::unique_lock lock(mu_);
      bool ready = WaitUntil(write_cv_, lock, deadline, [&] {
        return send_window_ > 0 || reset_ || app_closed_ || session_error_;
      });
      if (reset_) return base::Error::Of(StreamReset{});
      if (app_closed_) return base::Error::Of(StreamClosed{});
      if (session_error_) return *session_error_;
      if (!ready) return base::Error::Of(Timeout{});
      // The credit is reserved before mu_ is released. With 256 KiB of window, a write of 600 KiB
      // sends 256 KiB and blocks; an update of 128 KiB then allows a frame of that size.
      n = static_cast<size_t>(std::min<uint64_t>({data.size(), send_window_, kMaxDataFrame}));
      send_window_ -= n;
    }
    base::Status queued = session_->SendData(DataHeader(id_, 0, static_cast<uint32_t>(n)),
                                             data.substr(0, n), deadline, last_queued_);
    if (!queued.ok()) {
      if (queued.error().As<Timeout>()) {  // not queued: the window is still ours
        std::lock_guard lock(mu_);
        // Added back rather than set to the old value, since OnWindowUpdate may have raised the
        // window meanwhile.
        send_window_ += n;
      }
      return queued;
    }
    data.remove_prefix(n);
  }
  return base::Status::Ok();
}

void Stream::SendFin() { session_->SendLast(WindowUpdateHeader(id_, kFin, 0), last_queued_); }

base::Status Stream::CloseWrite() {
  {
    std::unique_lock lock(mu_);
    // The FIN goes after the data of a Write in progress.
    write_cv_.wait(lock, [&] { return !writer_active_ || reset_ || app_closed_ || session_error_; });
    if (reset_) return base::Error::Of(StreamReset{});
    if (local_fin_) return base::Status::Ok();
    if (session_error_) return *session_error_;
    if (writer_active_) return base::Status::Ok();  // Close is sending the FIN
    // Set under the same lock as the checks, so that a second CloseWrite returns Ok without
    // another FIN and later writes are refused.
    local_fin_ = true;
    write_cv_.notify_all();
  }
  SendFin();
  MaybeRemove();
  return base::Status::Ok();
}

void Stream::Close() {
  uint32_t grant = 0;
  bool fin = false;
  {
    std::unique_lock lock(mu_);
    if (app_closed_) return;
    app_closed_ = true;
    if (!remote_fin_ && !reset_) {
      // Discarded data is credited back so that the peer is not left waiting.
      grant = consumed_ + static_cast<uint32_t>(buffered_);
      consumed_ = 0;
      recv_window_ += grant;
    }
    chunks_.clear();
    head_offset_ = 0;
    buffered_ = 0;
    read_cv_.notify_all();
    write_cv_.notify_all();
    // A Write in progress gives up at its next frame; one it queues after
    // the FIN is dropped (see last_queued_).
    fin = !local_fin_ && !reset_ && !session_error_;
    // Must follow the computation of `fin`, which relies on the old value to avoid a second FIN
    // after CloseWrite.
    local_fin_ = true;
  }
  if (grant > 0) session_->SendControl(WindowUpdateHeader(id_, 0, grant));
  if (fin) SendFin();
  MaybeRemove();
  bool lingering;
  {
    std::lock_guard lock(mu_);
    // Read after MaybeRemove: if the peer's FIN was already in, the stream is removed by now and
    // needs no timeout.
    lingering = !removed_ && !reset_ && !session_error_;
  }
  // Waits for the peer's FIN, but not for ever.
  if (lingering) session_->ResetAfterCloseTimeout(id_);
}

void Stream::Reset() {
  {
    std::lock_guard lock(mu_);
    if (reset_ || removed_ || session_error_) return;
    reset_ = true;
    chunks_.clear();
    head_offset_ = 0;
    buffered_ = 0;
    read_cv_.notify_all();
    write_cv_.notify_all();
  }
  session_->SendLast(WindowUpdateHeader(id_, kRst, 0), last_queued_);
  MaybeRemove();
}

void Stream::MaybeRemove() {
  {
    std::lock_guard lock(mu_);
    if (removed_ || !(reset_ || (local_fin_ && remote_fin_))) return;
    // Claimed under the lock, so that when Close and OnFlags finish the stream at the same moment
    // only one calls Remove. The session's map and session_ own each other, a cycle that removal
    // breaks.
    removed_ = true;
  }
  session_->Remove(id_, this);
}

Stream::DataOutcome Stream::OnData(Chunk body) {
  uint32_t grant = 0;
  bool wake = false;
  BodyBuffer discarded;
  {
    std::lock_guard lock(mu_);
    if (reset_) return DataOutcome::kOk;  // in flight before the reset; dropped
    // Checked before the subtraction, which would otherwise wrap the unsigned window round to a
    // huge credit.
    if (body.size > recv_window_) return DataOutcome::kWindowExceeded;
    recv_window_ -= static_cast<uint32_t>(body.size);
    if (remote_fin_) return DataOutcome::kAfterFin;
    if (app_closed_) {
      consumed_ += static_cast<uint32_t>(body.size);
      grant = TakeGrantLocked();
      discarded = std::move(body.buffer);
    } else {
      buffered_ += body.size;
      chunks_.push_back(std::move(body));
      wake = true;
    }
  }
  // Woken after the lock is released, so that the reader does not wake only
  // to wait for it.
  if (wake) read_cv_.notify_all();
  // Runs on the reader thread, so may_write stays false: the reader must not block on writing.
  if (grant > 0) session_->SendControl(WindowUpdateHeader(id_, 0, grant));
  if (discarded.bytes) session_->GiveBack(std::move(discarded));
  return DataOutcome::kOk;
}

bool Stream::OnWindowUpdate(uint32_t increment) {
  {
    std::lock_guard lock(mu_);
    send_window_ += increment;
    // The 64-bit sum cannot wrap here: 262144 plus an increment of 4294967295 gives 4295229439,
    // which is seen to be too large.
    if (send_window_ > UINT32_MAX) return false;
  }
  if (increment > 0) write_cv_.notify_all();
  return true;
}

void Stream::OnFlags(uint16_t flags) {
  {
    std::lock_guard lock(mu_);
    if (flags & kRst) {
      reset_ = true;
      chunks_.clear();
      head_offset_ = 0;
      buffered_ = 0;
    }
    // Unlike RST, a FIN leaves chunks_ alone, so Read can still drain them.
    if (flags & kFin) remote_fin_ = true;
    read_cv_.notify_all();
    write_cv_.notify_all();
  }
  if (flags & (kRst | kFin)) MaybeRemove();
}

void Stream::OnSessionClosed(const base::Error& error) {
  std::lock_guard lock(mu_);
  // The first error is kept, and buffered data stays readable, while writes fail at once.
  if (!session_error_) session_error_ = error;
  read_cv_.notify_all();
  write_cv_.notify_all();
}

}  // namespace mux
