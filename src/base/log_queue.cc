#include "base/log_queue.h"

#include <utility>

#include "base/thread.h"

namespace base {

Result<std::unique_ptr<LogQueue>> LogQueue::Start(LogWriter writer, size_t max_bytes) {
  std::unique_ptr<LogQueue> queue(new LogQueue(std::move(writer), max_bytes));
  LogQueue* q = queue.get();
  ASSIGN_OR_RETURN(queue->thread_, StartThread([q] { q->WriteLoop(); }));
  return queue;
}

LogQueue::~LogQueue() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  thread_.join();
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
    return;
  }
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

bool LogQueue::Flush(std::chrono::milliseconds wait) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, wait, [&] { return queue_.empty() && unreported_ == 0 && !writing_; });
}

uint64_t LogQueue::dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

void LogQueue::WriteLoop() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return stopping_ || !queue_.empty() || unreported_ > 0; });
    std::string entry;
    if (!queue_.empty()) {
      entry = std::move(queue_.front());
      queue_.pop_front();
      queued_bytes_ -= entry.size();
    } else if (unreported_ > 0) {
      // The writer got on again and nothing has been logged since: the
      // count is written now rather than with the next entry.
      entry = DroppedLine(unreported_);
      unreported_ = 0;
    } else {
      return;  // stopping, and everything is written
    }
    writing_ = true;
    lock.unlock();
    writer_(entry);
    lock.lock();
    writing_ = false;
    cv_.notify_all();
  }
}

}  // namespace base
