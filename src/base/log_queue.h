// A bounded queue of log output in front of a writer thread, so that a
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
// The writer thread runs only while there is something to write: it ends
// once the queue has stayed empty for the linger (so that a steady trickle
// of entries does not start a thread for each), and the next entry starts a
// new one. At most one writer runs at a time, so the order holds across a
// writer's end and the next one's start. When the system refuses a new
// writer, the entry stays queued (within the bound) and the next Push or
// Flush tries again; a pushing thread never writes an entry itself.
//
// Thread safety: safe for concurrent use. The writer function runs on one
// writer thread at a time, one call at a time (and, for what no writer
// could take, in the destructor).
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

#include "base/log.h"
#include "base/result.h"

namespace base {

class LogQueue {
 public:
  // The bytes of entries that may wait. An entry that finds the queue
  // empty is taken whatever its size, so that none is too long to be logged.
  static constexpr size_t kDefaultMaxBytes = size_t{1} << 20;
  // How long a writer waits for the next entry before it ends.
  static constexpr std::chrono::milliseconds kDefaultLinger{1000};

  // Starts the queue and its first writer thread, which writes each entry
  // with `writer` and, like every later one, ends after `linger` without
  // entries (the first one at once when nothing is queued by the time it
  // runs). Fails with "cannot start a thread: ..." when the system refuses
  // that first thread (the queue could not work at all then).
  static Result<std::unique_ptr<LogQueue>> Start(LogWriter writer, size_t max_bytes = kDefaultMaxBytes,
                                                 std::chrono::milliseconds linger = kDefaultLinger);

  // Writes what is still queued (through the running writer, or on this
  // thread when none runs), and waits for the writer thread to end.
  // REQUIRES: the writer function returns (its reader reads again); no
  // other call is in progress or follows.
  ~LogQueue();
  LogQueue(const LogQueue&) = delete;
  LogQueue& operator=(const LogQueue&) = delete;

  // Queues `bytes` (one entry: one or more whole lines) and returns at
  // once, starting a writer when none runs; drops and counts it when it
  // does not fit.
  void Push(std::string_view bytes);

  // Waits until everything pushed so far (and the count of what was
  // dropped) has been written, for at most `wait`; true when it has.
  // Starts a writer when entries wait and none runs, and while the system
  // refuses one, tries again every few milliseconds within `wait`.
  bool Flush(std::chrono::milliseconds wait);

  // Entries dropped since the start.
  uint64_t dropped() const;

  // Whether a writer thread runs now, and how many have started since the
  // start (for tests and figures).
  bool writer_running() const;
  uint64_t writers_started() const;

  // The line that reports `count` dropped entries (with its time prefix).
  static std::string DroppedLine(uint64_t count);

 private:
  LogQueue(LogWriter writer, size_t max_bytes, std::chrono::milliseconds linger)
      : writer_(std::move(writer)), max_bytes_(max_bytes), linger_(linger) {}
  // The writer's loop; it waits `first_wait` for its first entry, then the
  // linger for each next one.
  void WriteLoop(std::chrono::milliseconds first_wait);
  // REQUIRES: mu_ held. Whether an entry or an unreported count waits.
  bool HasWork() const { return !queue_.empty() || unreported_ > 0; }
  // REQUIRES: mu_ held, HasWork(). Takes the next entry to write.
  std::string TakeNext();
  // REQUIRES: mu_ held. Starts a writer when something waits and none
  // runs.
  void StartWriterIfNeeded();

  const LogWriter writer_;
  const size_t max_bytes_;
  const std::chrono::milliseconds linger_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;  // guarded by mu_
  size_t queued_bytes_ = 0;        // guarded by mu_
  uint64_t unreported_ = 0;        // dropped and not yet reported; guarded by mu_
  uint64_t dropped_ = 0;           // guarded by mu_
  bool writing_ = false;           // the writer is in a write; guarded by mu_
  bool running_ = false;           // a writer thread runs its loop; guarded by mu_
  uint64_t started_ = 0;           // writer threads started; guarded by mu_
  bool stopping_ = false;          // guarded by mu_
};

}  // namespace base
