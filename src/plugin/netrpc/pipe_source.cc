/*
 * Moves the bytes of a pipe from one detached reader thread through a short queue to the streams
 * of the attached copies. mu_ guards the queue, the copy count and the end state, and the single
 * cv_ serves both directions: a change wakes the reader and the copies alike, and each waiter
 * tests its own condition again. The pipe read and the stream write run with mu_ released, so
 * attaching, stopping and detaching stay possible while either blocks.
 */
#include "plugin/netrpc/pipe_source.h"

#include <thread>
#include <utility>

#include "base/thread.h"

namespace plugin::netrpc {

std::shared_ptr<PipeSource> PipeSource::Start(platform::FileHandle read_end) {
  auto source = std::make_shared<PipeSource>();
  std::lock_guard lock(source->mu_);
  // The handle must be in place before the thread starts, since ReadAll reads fd_ without the
  // lock.
  source->fd_ = std::move(read_end);
  (void)source->StartReaderLocked();  // else Attach tries again
  return source;
}

base::Status PipeSource::StartReaderLocked() {
  if (reading_) return base::Status::Ok();
  base::Result<std::thread> reader = base::StartThread([source = shared_from_this()] { source->ReadAll(); });
  if (!reader.ok()) return reader.error();
  reader->detach();
  reading_ = true;
  return base::Status::Ok();
}

void PipeSource::ReadAll() {
  platform::FileHandle& fd = fd_;
  std::string buf(kChunkSize, '\0');
  for (;;) {
    long n = fd.valid() ? platform::ReadSome(fd.get(), buf.data(), buf.size()) : 0;
    std::unique_lock lock(mu_);
    if (n <= 0) {
      ended_ = true;
      if (n < 0) read_error_ = base::Error("reading the pipe failed");
      cv_.notify_all();
      return;
    }
    cv_.wait(lock, [&] { return copies_ == 0 || chunks_.size() < kMaxQueuedChunks; });
    if (copies_ == 0) continue;  // nobody to hand it to: dropped
    chunks_.emplace_back(buf.data(), static_cast<size_t>(n));
    cv_.notify_all();
  }
}

base::Result<std::unique_ptr<PipeSource::Copy>> PipeSource::Attach() {
  std::lock_guard lock(mu_);
  RETURN_IF_ERROR(StartReaderLocked());
  ++copies_;
  return std::unique_ptr<Copy>(new Copy(shared_from_this()));
}

PipeSource::Copy::~Copy() {
  std::lock_guard lock(source_->mu_);
  if (--source_->copies_ == 0) source_->chunks_.clear();  // nobody left to take them
  source_->cv_.notify_all();
}

void PipeSource::Copy::Stop() {
  std::lock_guard lock(source_->mu_);
  // Set under mu_: otherwise Run could test its condition just before the change, miss the
  // notification and sleep on.
  stopped_ = true;
  source_->cv_.notify_all();
}

base::Status PipeSource::Copy::Run(mux::Stream& stream) {
  PipeSource& src = *source_;
  for (;;) {
    std::string chunk;
    {
      std::unique_lock lock(src.mu_);
      src.cv_.wait(lock, [&] { return stopped_ || !src.chunks_.empty() || src.ended_; });
      if (stopped_) return base::Status::Ok();
      // Queued chunks go out first: ended_ counts only once the queue is empty.
      if (src.chunks_.empty()) {
        if (src.read_error_) return *src.read_error_;
        (void)stream.CloseWrite();
        return base::Status::Ok();
      }
      chunk = std::move(src.chunks_.front());
      src.chunks_.pop_front();
      src.cv_.notify_all();
    }
    base::Status written = stream.Write(chunk);
    if (!written.ok()) {
      std::lock_guard lock(src.mu_);
      if (stopped_) return base::Status::Ok();
      return written.error();
    }
  }
}

}  // namespace plugin::netrpc
