#include "base/log_queue.h"

#include <algorithm>
#include <thread>
#include <utility>

#include "base/thread.h"

namespace base {
namespace {

// How often a flush tries again to start a writer the system refused.
constexpr std::chrono::milliseconds kRetryInterval{10};

}  // namespace

Result<std::unique_ptr<LogQueue>> LogQueue::Start(LogWriter writer, size_t max_bytes,
                                                  std::chrono::milliseconds linger) {
  std::unique_ptr<LogQueue> queue(new LogQueue(std::move(writer), max_bytes, linger));
  LogQueue* q = queue.get();
  std::lock_guard lock(q->mu_);
  // The first writer shows that a thread can be had; it ends at once when
  // nothing has been queued yet, so that a quiet process keeps no writer.
  ASSIGN_OR_RETURN(std::thread thread, StartThread([q] { q->WriteLoop(std::chrono::milliseconds(0)); }));
  thread.detach();
  q->running_ = true;
  q->started_ = 1;
  return queue;
}

LogQueue::~LogQueue() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  cv_.notify_all();
  // A running writer writes what is queued, then ends: its last touch of
  // the queue is letting go of mu_.
  cv_.wait(lock, [&] { return !running_; });
  // What is left found no writer (the system refused every one since it
  // was queued): it is written here.
  while (HasWork()) {
    std::string entry = TakeNext();
    lock.unlock();
    writer_(entry);
    lock.lock();
  }
}

std::string LogQueue::DroppedLine(uint64_t count) {
  return LogTimePrefix() + "[WARN] plugin: " + std::to_string(count) +
         " log entries dropped while standard error was not read\n";
}

void LogQueue::Push(std::string_view bytes) {
  std::lock_guard lock(mu_);
  if (!queue_.empty() && queued_bytes_ + bytes.size() > max_bytes_) {
    ++unreported_;
    ++dropped_;
  } else {
    if (unreported_ > 0) {
      // The count goes where the dropped entries would have been.
      queue_.push_back(DroppedLine(unreported_));
      queued_bytes_ += queue_.back().size();
      unreported_ = 0;
    }
    queue_.emplace_back(bytes);
    queued_bytes_ += bytes.size();
    cv_.notify_all();
  }
  // Also for a dropped entry: the writer that would make room may be one
  // the system refused.
  StartWriterIfNeeded();
}

bool LogQueue::Flush(std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  std::unique_lock lock(mu_);
  for (;;) {
    StartWriterIfNeeded();
    // With a writer running, it is waited for; without one (refused), the
    // start is tried again shortly.
    const auto until = running_ ? deadline : std::min(deadline, std::chrono::steady_clock::now() + kRetryInterval);
    if (cv_.wait_until(lock, until, [&] { return !HasWork() && !writing_; })) return true;
    if (until >= deadline) return false;
  }
}

uint64_t LogQueue::dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

bool LogQueue::writer_running() const {
  std::lock_guard lock(mu_);
  return running_;
}

uint64_t LogQueue::writers_started() const {
  std::lock_guard lock(mu_);
  return started_;
}

std::string LogQueue::TakeNext() {
  std::string entry;
  if (!queue_.empty()) {
    entry = std::move(queue_.front());
    queue_.pop_front();
    queued_bytes_ -= entry.size();
  } else {
    // The writer got on again and nothing has been logged since: the count
    // is written now rather than with the next entry.
    entry = DroppedLine(unreported_);
    unreported_ = 0;
  }
  return entry;
}

void LogQueue::StartWriterIfNeeded() {
  if (running_ || stopping_ || !HasWork()) return;
  // Started with mu_ held, so that the new writer finds itself recorded as
  // the one that runs, and no other can start beside it.
  Result<std::thread> started = StartThread([this] { WriteLoop(linger_); });
  if (!started.ok()) return;  // stays queued; the next Push or Flush tries again
  // Detached: a writer that has ended leaves nothing behind to be joined
  // while the process idles.
  started->detach();
  running_ = true;
  ++started_;
}

void LogQueue::WriteLoop(std::chrono::milliseconds first_wait) {
  std::unique_lock lock(mu_);
  for (auto wait = first_wait;; wait = linger_) {
    cv_.wait_for(lock, wait, [&] { return stopping_ || HasWork(); });
    if (!HasWork()) {
      // Nothing came within the linger, or the queue ends with everything
      // written. The next entry starts a new writer. Nothing of the queue
      // is touched once mu_ is let go.
      running_ = false;
      cv_.notify_all();
      return;
    }
    std::string entry = TakeNext();
    writing_ = true;
    lock.unlock();
    writer_(entry);
    lock.lock();
    writing_ = false;
    cv_.notify_all();
  }
}

}  // namespace base
