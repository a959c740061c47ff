#include "base/log_limit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/log.h"

namespace {

using Clock = base::LimitedLog::Clock;

// The log lines written while it lives, without their time prefix.
class CapturedLog {
 public:
  CapturedLog() {
    base::SetLogWriter([this](std::string_view bytes) {
      std::string line(bytes);
      line = line.substr(base::LogTimePrefix().size());
      if (!line.empty() && line.back() == '\n') line.pop_back();
      lines.push_back(line);
    });
  }
  ~CapturedLog() { base::SetLogWriter([](std::string_view) {}); }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;
  std::vector<std::string> lines;
};

// Each kind is written at once, then at most once an interval with the
// count of the lines held and the latest of them; a kind that goes quiet is
// written out by Flush; kinds do not hold each other up.
TEST(LimitedLogTest, EachKindIsWrittenAtMostOncePerIntervalWithItsCount) {
  CapturedLog log;
  base::LimitedLog limited(std::chrono::seconds(10));
  const Clock::time_point t0 = Clock::now();
  using std::chrono::seconds;
  limited.Write("expired", "[ERR] x: timed out 1", t0);
  limited.Write("evicted", "[ERR] x: closed to make room", t0);
  for (int i = 2; i <= 500; ++i) limited.Write("expired", "[ERR] x: timed out " + std::to_string(i), t0 + seconds(1));
  EXPECT_EQ(limited.NextFlush(), t0 + seconds(10));
  limited.Flush(t0 + seconds(9));  // not yet
  ASSERT_EQ(log.lines, (std::vector<std::string>{"[ERR] x: timed out 1", "[ERR] x: closed to make room"}));

  // The next line after the interval carries the count, itself included.
  limited.Write("expired", "[ERR] x: timed out 501", t0 + seconds(12));
  ASSERT_EQ(log.lines.size(), 3u);
  EXPECT_EQ(log.lines[2], "[ERR] x: timed out 501 (repeated 500 times in the last 12 s)");
  EXPECT_EQ(limited.NextFlush(), std::nullopt);

  // Held lines and then quiet: Flush writes them once the interval is over.
  limited.Write("expired", "[ERR] x: timed out 502", t0 + seconds(13));
  EXPECT_EQ(limited.NextFlush(), t0 + seconds(22));
  limited.Flush(t0 + seconds(22));
  ASSERT_EQ(log.lines.size(), 4u);
  EXPECT_EQ(log.lines[3], "[ERR] x: timed out 502 (repeated 1 time in the last 10 s)");
  limited.Flush(t0 + seconds(60));
  EXPECT_EQ(log.lines.size(), 4u);

  // Quiet for longer than the interval: the next line is written as it is.
  limited.Write("expired", "[ERR] x: timed out 503", t0 + seconds(40));
  limited.Write("evicted", "[ERR] x: closed again", t0 + seconds(40));
  ASSERT_EQ(log.lines.size(), 6u);
  EXPECT_EQ(log.lines[4], "[ERR] x: timed out 503");
  EXPECT_EQ(log.lines[5], "[ERR] x: closed again");
}

}  // namespace
