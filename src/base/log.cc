#include "base/log.h"

#include <atomic>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "base/log_queue.h"
#include "base/quote.h"

namespace base {
namespace {

// The destination. Never destroyed: the writer thread and threads still
// running at the end of the process may write while exit handlers run.
struct Destination {
  std::timed_mutex mu;
  LogWriter writer = [](std::string_view bytes) {
    std::fwrite(bytes.data(), 1, bytes.size(), stderr);
    std::fflush(stderr);
  };  // guarded by mu
};

Destination& Dest() {
  static auto* d = new Destination;
  return *d;
}

void WriteToDestination(std::string_view bytes) {
  Destination& d = Dest();
  std::lock_guard<std::timed_mutex> lock(d.mu);
  d.writer(bytes);
}

// Set once by StartLogQueue, never destroyed (as the destination).
std::atomic<LogQueue*> g_queue{nullptr};
std::mutex g_starting;

}  // namespace

void SetLogWriter(LogWriter writer) {
  Destination& d = Dest();
  std::lock_guard<std::timed_mutex> lock(d.mu);
  d.writer = std::move(writer);
}

void WriteLogRaw(std::string_view bytes) {
  if (LogQueue* q = g_queue.load(std::memory_order_acquire)) {
    q->Push(bytes);
  } else {
    WriteToDestination(bytes);
  }
}

Status StartLogQueue(size_t max_bytes) {
  std::lock_guard lock(g_starting);
  if (g_queue.load() != nullptr) return Status::Ok();
  ASSIGN_OR_RETURN(std::unique_ptr<LogQueue> q, LogQueue::Start(WriteToDestination, max_bytes));
  g_queue.store(q.release(), std::memory_order_release);
  return Status::Ok();
}

bool FlushLog(std::chrono::milliseconds wait) {
  LogQueue* q = g_queue.load(std::memory_order_acquire);
  return q == nullptr || q->Flush(wait);
}

void HoldLogForExit(std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  (void)FlushLog(wait);
  // Never released: the process ends while the lock is held (or, when a
  // write is stuck on a full pipe, without it). The writer thread cannot
  // start another write then.
  if (Dest().mu.try_lock_until(deadline)) {
    std::fflush(stderr);
  }
}

std::string LogTimePrefix() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  {
    // std::localtime fills one buffer shared by the process: copy it out
    // under a lock of our own.
    static std::mutex mu;
    std::lock_guard<std::mutex> lock(mu);
    if (const std::tm* t = std::localtime(&now)) local = *t;
  }
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &local);
  return buf;
}

void LogLine(std::string_view text) {
  std::string line = LogTimePrefix();
  line += EscapeLogText(text);
  line += '\n';
  WriteLogRaw(line);
}

}  // namespace base
