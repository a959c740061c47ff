// The log's queue: entries keep their order and stay whole, a writer that
// cannot write (an unread pipe) never holds up the threads that log, entries
// beyond the bound are dropped and counted, the count is written where they
// were once the writer gets on, and a flush writes what is queued.
#include "base/log_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"

namespace base {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A destination whose writes wait for permits, as a write to a pipe that
// nobody reads waits; it keeps what it was given.
class GatedWriter {
 public:
  LogWriter Writer() {
    return [this](std::string_view bytes) {
      std::unique_lock lock(mu_);
      ++calls_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return open_ || permits_ > 0; });
      if (!open_) --permits_;
      written_ += bytes;
    };
  }
  void Permit(int n) {
    std::lock_guard lock(mu_);
    permits_ += n;
    cv_.notify_all();
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Waits until the writer has been called `n` times.
  bool AwaitCalls(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, seconds(30), [&] { return calls_ >= n; });
  }
  std::string written() {
    std::lock_guard lock(mu_);
    return written_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int calls_ = 0;
  int permits_ = 0;
  bool open_ = false;
  std::string written_;
};

// What DroppedLine writes after its time prefix.
std::string DroppedText(uint64_t n) {
  return "[WARN] plugin: " + std::to_string(n) + " log entries dropped while standard error was not read\n";
}

// `text` with the time prefix of every dropped-count line taken out, so
// that it can be compared whole.
std::string WithoutTimes(std::string text) {
  const std::string marker = " [WARN] plugin: ";
  for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at)) {
    const size_t start = at - 19;  // "YYYY/MM/DD HH:MM:SS"
    text.erase(start, 20);
    at = start + 1;
  }
  return text;
}

TEST(LogQueueTest, EntriesFromManyThreadsArriveWholeAndInTheOrderEachThreadLoggedThem) {
  std::mutex mu;
  std::vector<std::string> entries;
  auto queue = LogQueue::Start([&](std::string_view bytes) {
                 std::lock_guard lock(mu);
                 entries.emplace_back(bytes);
               }).value();
  constexpr int kThreads = 6, kEach = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) queue->Push(std::to_string(t) + " " + std::to_string(i) + "\n");
    });
  }
  for (std::thread& th : threads) th.join();
  ASSERT_TRUE(queue->Flush(milliseconds(30000)));
  std::lock_guard lock(mu);
  ASSERT_EQ(entries.size(), size_t{kThreads * kEach});
  std::vector<int> next(kThreads, 0);
  for (const std::string& e : entries) {
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(e.c_str(), "%d %d\n", &t, &i), 2) << e;
    ASSERT_TRUE(t >= 0 && t < kThreads) << e;
    EXPECT_EQ(i, next[t]++) << "out of order: " << e;
    EXPECT_EQ(e, std::to_string(t) + " " + std::to_string(i) + "\n");
  }
  EXPECT_EQ(queue->dropped(), 0u);
}

TEST(LogQueueTest, BeyondTheBoundEntriesAreDroppedAndTheCountIsWrittenWhereTheyWere) {
  GatedWriter dest;
  auto queue = LogQueue::Start(dest.Writer(), 30).value();
  queue->Push("first\n");
  ASSERT_TRUE(dest.AwaitCalls(1));  // the writer holds it, stuck
  // The pushes return at once: three fit the bound, seven do not.
  for (int i = 0; i < 10; ++i) queue->Push("entry " + std::to_string(i) + "..\n");  // 10 bytes each
  EXPECT_EQ(queue->dropped(), 7u);

  // The writer gets one write done and takes the next entry: room for one.
  dest.Permit(1);
  ASSERT_TRUE(dest.AwaitCalls(2));
  queue->Push("after\n");
  queue->Push("entry 99..\n");  // no room again
  EXPECT_EQ(queue->dropped(), 8u);
  dest.Open();
  ASSERT_TRUE(queue->Flush(milliseconds(30000)));
  EXPECT_EQ(WithoutTimes(dest.written()), "first\nentry 0..\nentry 1..\nentry 2..\n" + DroppedText(7) +
                                              "after\n" + DroppedText(1));
}

TEST(LogQueueTest, AFlushWaitsNoLongerThanAskedAndLaterWritesWhatIsQueued) {
  GatedWriter dest;
  auto queue = LogQueue::Start(dest.Writer()).value();
  queue->Push("one\n");
  queue->Push("two\n");
  ASSERT_TRUE(dest.AwaitCalls(1));
  EXPECT_FALSE(queue->Flush(milliseconds(20))) << "the writer cannot write";
  dest.Open();
  EXPECT_TRUE(queue->Flush(milliseconds(30000)));
  EXPECT_EQ(dest.written(), "one\ntwo\n");
  EXPECT_TRUE(queue->Flush(milliseconds(0))) << "nothing left";
}

TEST(LogQueueTest, AnEntryLongerThanTheBoundIsTakenIntoAnEmptyQueue) {
  GatedWriter dest;
  dest.Open();
  auto queue = LogQueue::Start(dest.Writer(), 8).value();
  const std::string big(1000, 'x');
  queue->Push(big + "\n");
  ASSERT_TRUE(queue->Flush(milliseconds(30000)));
  EXPECT_EQ(dest.written(), big + "\n");
  EXPECT_EQ(queue->dropped(), 0u);
}

TEST(LogQueueTest, TheEndOfTheQueueWritesWhatIsStillQueued) {
  GatedWriter dest;
  std::string written;
  {
    auto queue = LogQueue::Start(dest.Writer()).value();
    for (int i = 0; i < 50; ++i) queue->Push(std::to_string(i) + "\n");
    dest.Open();
  }
  std::string expected;
  for (int i = 0; i < 50; ++i) expected += std::to_string(i) + "\n";
  EXPECT_EQ(dest.written(), expected);
}

// The process's log: before the queue starts each entry is written before
// the call returns; after, a destination that cannot write holds up no
// thread that logs, and FlushLog writes what is queued, in order.
TEST(LogQueueTest, TheProcessLogGoesThroughTheQueueOnceItStarts) {
  GatedWriter dest;
  SetLogWriter(dest.Writer());
  dest.Permit(1);
  WriteLogRaw("direct\n");
  EXPECT_EQ(dest.written(), "direct\n") << "written before the call returned";
  ASSERT_TRUE(StartLogQueue(1 << 16).ok());
  ASSERT_TRUE(StartLogQueue().ok()) << "a second start changes nothing";
  for (int i = 0; i < 10000; ++i) LogLine("[DEBUG] line " + std::to_string(i));  // far beyond the bound
  EXPECT_FALSE(FlushLog(milliseconds(20)));
  dest.Open();
  ASSERT_TRUE(FlushLog(milliseconds(30000)));
  const std::string out = dest.written();
  EXPECT_NE(out.find("[DEBUG] line 0\n"), std::string::npos);
  EXPECT_NE(out.find(" log entries dropped while standard error was not read\n"), std::string::npos);
  EXPECT_LT(out.find("[DEBUG] line 0\n"), out.find(" log entries dropped"));
  LogLine("[DEBUG] after");
  ASSERT_TRUE(FlushLog(milliseconds(30000)));
  EXPECT_EQ(dest.written().substr(dest.written().size() - 14), "[DEBUG] after\n");
  SetLogWriter([](std::string_view) {});
}

}  // namespace
}  // namespace base
