// A bounded queue of log output in front of one writer thread, so that a
// thread that logs never waits for the log's reader: when the reader stops
// reading (the host no longer reads standard error), the writer blocks in
// its write and entries gather in the queue, up to a bound in bytes; an entry
// beyond the bound is dropped and counted. Once the writer gets on again and
// there is room, one plain line says how many entries were dropped, in the
// place where they would have been:
//   "YYYY/MM/DD HH:MM:SS [WARN] plugin: N log entries dropped while standard error was not read"
// Entries are written one at a time, whole, in the order in which they were
// pushed.
//
// Thread safety: safe for concurrent use. The writer function runs on the
// writer thread only, one call at a time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/log.h"
#include "base/result.h"

namespace base {

class LogQueue {
 public:
  // The bytes of entries that may wait. An entry that finds the queue
  // empty is taken whatever its size, so that none is too long to be logged.
  static constexpr size_t kDefaultMaxBytes = size_t{1} << 20;

  // Starts the writer thread, which writes each entry with `writer`. Fails
  // with "cannot start a thread: ..." when the system refuses it.
  static Result<std::unique_ptr<LogQueue>> Start(LogWriter writer, size_t max_bytes = kDefaultMaxBytes);

  // Writes what is still queued, then ends the writer thread.
  // REQUIRES: the writer function returns (its reader reads again).
  ~LogQueue();
  LogQueue(const LogQueue&) = delete;
  LogQueue& operator=(const LogQueue&) = delete;

  // Queues `bytes` (one entry: one or more whole lines) and returns at
  // once; drops and counts it when it does not fit.
  void Push(std::string_view bytes);

  // Waits until everything pushed so far (and the count of what was
  // dropped) has been written, for at most `wait`; true when it has.
  bool Flush(std::chrono::milliseconds wait);

  // Entries dropped since the start.
  uint64_t dropped() const;

  // The line that reports `count` dropped entries (with its time prefix).
  static std::string DroppedLine(uint64_t count);

 private:
  LogQueue(LogWriter writer, size_t max_bytes) : writer_(std::move(writer)), max_bytes_(max_bytes) {}
  void WriteLoop();

  const LogWriter writer_;
  const size_t max_bytes_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;  // guarded by mu_
  size_t queued_bytes_ = 0;        // guarded by mu_
  uint64_t unreported_ = 0;        // dropped and not yet reported; guarded by mu_
  uint64_t dropped_ = 0;           // guarded by mu_
  bool writing_ = false;           // the writer is in a write; guarded by mu_
  bool stopping_ = false;          // guarded by mu_
  std::thread thread_;
};

}  // namespace base
