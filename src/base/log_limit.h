// Log lines about events that can repeat thousands of times a second (a
// local process opening connections and dropping them): each kind of line
// is written at most once per interval. The first line of a kind is written
// at once; the ones that follow within the interval are counted, and once
// the interval has passed the latest of them is written with the count,
// either with the next line of that kind or by Flush() (for an owner that
// has a timer, so that a burst that stops is still reported).
//
// Thread safety: safe for concurrent use.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace base {

class LimitedLog {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kInterval{10};

  explicit LimitedLog(Clock::duration interval = kInterval) : interval_(interval) {}

  // Writes the plain log line `line` (LogLine) unless a line of `kind` was
  // written less than the interval ago; then it is counted. A count written
  // later reads "LINE (repeated N times in the last S s)", with the latest
  // line of the kind.
  void Write(std::string_view kind, std::string line, Clock::time_point now = Clock::now());

  // Writes the counts of the kinds whose interval has passed.
  void Flush(Clock::time_point now = Clock::now());

  // When Flush() next has a count to write, if any is waiting.
  std::optional<Clock::time_point> NextFlush() const;

 private:
  struct Kind {
    Clock::time_point written;  // when the last line of this kind was written
    uint64_t held = 0;          // lines counted since
    std::string latest;         // the latest of them
  };
  void WriteHeld(Kind& k, Clock::time_point now);

  const Clock::duration interval_;
  mutable std::mutex mu_;
  std::map<std::string, Kind, std::less<>> kinds_;  // guarded by mu_
};

}  // namespace base
