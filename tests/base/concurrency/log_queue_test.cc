// The log's queue: entries keep their order and stay whole, a writer that
// cannot write (an unread pipe) never holds up the threads that log, entries
// beyond the bound are dropped and counted, the count is written where they
// were once the writer gets on, and a flush writes what is queued. The
// writer thread ends once the queue has stayed empty for its linger and the
// next entry starts another, one at a time; a writer the system refuses
// loses no entry.
#include "base/log_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/thread.h"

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

// Checks `entries`, each "T I\n" pushed by thread T as its I-th: every one
// whole, and each thread's in the order it pushed them.
void ExpectWholeAndInOrder(const std::vector<std::string>& entries, int threads) {
  std::vector<int> next(threads, 0);
  for (const std::string& e : entries) {
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(e.c_str(), "%d %d\n", &t, &i), 2) << e;
    ASSERT_TRUE(t >= 0 && t < threads) << e;
    EXPECT_EQ(i, next[t]++) << "out of order: " << e;
    EXPECT_EQ(e, std::to_string(t) + " " + std::to_string(i) + "\n");
  }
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
  ExpectWholeAndInOrder(entries, kThreads);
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

// Waits until the queue's writer has ended (its linger passed), for at most
// 30 s; true when it has.
bool AwaitWriterEnd(const LogQueue& queue) {
  const auto deadline = std::chrono::steady_clock::now() + seconds(30);
  while (queue.writer_running()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(milliseconds(1));
  }
  return true;
}

// Thread starts refused for the time of a test, whatever its outcome.
class Refusals {
 public:
  explicit Refusals(int count) { RefuseNextThreadStarts(count); }
  ~Refusals() { RefuseNextThreadStarts(0); }
  Refusals(const Refusals&) = delete;
  Refusals& operator=(const Refusals&) = delete;
};
constexpr int kAlways = 1 << 30;

TEST(LogQueueTest, TheWriterEndsAfterItsLingerAndTheNextEntryStartsAnotherInOrder) {
  GatedWriter dest;
  dest.Open();
  {
    auto queue = LogQueue::Start(dest.Writer(), LogQueue::kDefaultMaxBytes, milliseconds(5)).value();
    ASSERT_TRUE(AwaitWriterEnd(*queue)) << "the first writer, with nothing queued, ends";
    queue->Push("one\n");
    ASSERT_TRUE(AwaitWriterEnd(*queue));
    EXPECT_EQ(dest.written(), "one\n") << "written before the writer ended";
    EXPECT_TRUE(queue->Flush(milliseconds(0))) << "nothing waits";
    EXPECT_FALSE(queue->writer_running()) << "a flush with nothing queued starts no writer";
    EXPECT_EQ(queue->writers_started(), 2u);

    queue->Push("two\n");
    queue->Push("three\n");
    ASSERT_TRUE(queue->Flush(milliseconds(30000)));
    EXPECT_EQ(dest.written(), "one\ntwo\nthree\n");
    EXPECT_EQ(queue->writers_started(), 3u);
    ASSERT_TRUE(AwaitWriterEnd(*queue));
  }  // the end of a queue whose writer has ended
  EXPECT_EQ(dest.written(), "one\ntwo\nthree\n");
}

TEST(LogQueueTest, ATrickleOfEntriesWithinTheLingerKeepsOneWriter) {
  GatedWriter dest;
  dest.Open();
  auto queue = LogQueue::Start(dest.Writer(), LogQueue::kDefaultMaxBytes, seconds(3600)).value();
  // The first writer only shows that a thread can be had: with nothing
  // queued it ends at once instead of waiting out the linger, so a quiet
  // process keeps no writer.
  ASSERT_TRUE(AwaitWriterEnd(*queue)) << "the first writer waited for entries that never came";
  std::string expected;
  for (int i = 0; i < 100; ++i) {
    queue->Push(std::to_string(i) + "\n");
    expected += std::to_string(i) + "\n";
    ASSERT_TRUE(queue->Flush(milliseconds(30000)));
  }
  EXPECT_EQ(dest.written(), expected);
  EXPECT_EQ(queue->writers_started(), 2u);
  EXPECT_TRUE(queue->writer_running());
}

// With no linger the writer ends whenever it has emptied the queue, so
// pushes from many threads keep meeting a writer's end: each thread's
// entries still arrive whole and in order, and no two writers ever write at
// once.
TEST(LogQueueTest, EntriesPushedAcrossWritersEndsKeepTheirOrderWithOneWriterAtATime) {
  std::mutex mu;
  std::vector<std::string> entries;
  std::atomic<int> in_write{0};
  std::atomic<int> overlaps{0};
  auto queue = LogQueue::Start(
                   [&](std::string_view bytes) {
                     if (in_write.fetch_add(1) != 0) overlaps.fetch_add(1);
                     {
                       std::lock_guard lock(mu);
                       entries.emplace_back(bytes);
                     }
                     in_write.fetch_sub(1);
                   },
                   LogQueue::kDefaultMaxBytes, milliseconds(0))
                   .value();
  constexpr int kThreads = 6, kEach = 300, kMinWriters = 10;
  const auto deadline = std::chrono::steady_clock::now() + seconds(30);
  int rounds = 0;
  while (queue->writers_started() < kMinWriters && std::chrono::steady_clock::now() < deadline) {
    std::vector<std::thread> threads;
    threads.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          queue->Push(std::to_string(t) + " " + std::to_string(rounds * kEach + i) + "\n");
          if (i % 16 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
      });
    }
    for (std::thread& th : threads) th.join();
    ASSERT_TRUE(queue->Flush(milliseconds(30000)));
    ++rounds;
  }
  EXPECT_GE(queue->writers_started(), uint64_t{kMinWriters}) << "the pushes never met a writer's end";
  EXPECT_EQ(overlaps.load(), 0) << "two writers wrote at once";
  std::lock_guard lock(mu);
  ASSERT_EQ(entries.size(), size_t{kThreads} * kEach * rounds);
  ExpectWholeAndInOrder(entries, kThreads);
  EXPECT_EQ(queue->dropped(), 0u);
}

TEST(LogQueueTest, AQueueWhoseFirstWriterIsRefusedDoesNotStart) {
  Refusals refused(1);
  auto queue = LogQueue::Start([](std::string_view) {});
  ASSERT_FALSE(queue.ok());
  EXPECT_EQ(queue.error().message(), "cannot start a thread: refused for a test");
}

// A writer the system refuses: the entry stays queued, the pushing thread
// goes on, and the next push (even one that is dropped) or a flush starts
// the writer, which writes everything in order with the count of what did
// not fit where it was.
TEST(LogQueueTest, AnEntryWhoseWriterIsRefusedWaitsForTheNextPushOrFlush) {
  GatedWriter dest;
  dest.Open();
  auto queue = LogQueue::Start(dest.Writer(), 12, milliseconds(0)).value();
  ASSERT_TRUE(AwaitWriterEnd(*queue));
  {
    Refusals refused(1);
    queue->Push("first\n");
  }
  EXPECT_FALSE(queue->writer_running());
  EXPECT_EQ(dest.written(), "");
  queue->Push("second\n");  // does not fit beside the first: dropped, and starts the writer
  ASSERT_TRUE(dest.AwaitCalls(1)) << "the dropped push started no writer";
  ASSERT_TRUE(queue->Flush(milliseconds(30000)));
  EXPECT_EQ(WithoutTimes(dest.written()), "first\n" + DroppedText(1));
  ASSERT_TRUE(AwaitWriterEnd(*queue));

  // A flush tries again while the system refuses.
  {
    Refusals refused(kAlways);
    queue->Push("third\n");
    EXPECT_FALSE(queue->Flush(milliseconds(30))) << "no writer can start";
    RefuseNextThreadStarts(3);
    EXPECT_TRUE(queue->Flush(milliseconds(30000))) << "the fourth start succeeds";
  }
  EXPECT_EQ(WithoutTimes(dest.written()), "first\n" + DroppedText(1) + "third\n");
  EXPECT_EQ(queue->writers_started(), 3u);
}

TEST(LogQueueTest, TheEndOfTheQueueWritesWhatNoRefusedWriterCouldTake) {
  GatedWriter dest;
  dest.Open();
  {
    auto queue = LogQueue::Start(dest.Writer(), LogQueue::kDefaultMaxBytes, milliseconds(0)).value();
    ASSERT_TRUE(AwaitWriterEnd(*queue));
    Refusals refused(kAlways);
    queue->Push("one\n");
    queue->Push("two\n");
    EXPECT_EQ(dest.written(), "");
  }
  EXPECT_EQ(dest.written(), "one\ntwo\n");
}

}  // namespace
}  // namespace base
