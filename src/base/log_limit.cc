/*
 * Write and Flush share one record per kind under mu_: lines that come too soon only raise its
 * count and replace its latest text, and WriteHeld later logs both. The interval runs from the
 * last line written, not the last one held, so steady repeats cannot postpone the report.
 */
#include "base/log_limit.h"

#include "base/log.h"

namespace base {

// REQUIRES: mu_ held. The seconds are cut to whole ones: 3 lines held and 12.9 s gone give
// "(repeated 3 times in the last 12 s)".
void LimitedLog::WriteHeld(Kind& k, Clock::time_point now) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - k.written).count();
  LogLine(k.latest + " (repeated " + std::to_string(k.held) + (k.held == 1 ? " time" : " times") + " in the last " +
          std::to_string(seconds) + " s)");
  k.written = now;
  k.held = 0;
  k.latest.clear();
}

void LimitedLog::Write(std::string_view kind, std::string line, Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = kinds_.find(kind);
  if (it == kinds_.end()) {
    kinds_.emplace(std::string(kind), Kind{now, 0, {}});
    LogLine(line);
    return;
  }
  Kind& k = it->second;
  // `now` may have been taken before another thread's write; the negative difference then counts
  // as within the interval.
  if (now - k.written < interval_) {
    ++k.held;
    k.latest = std::move(line);
    return;
  }
  if (k.held == 0) {
    k.written = now;
    LogLine(line);
    return;
  }
  // The interval has passed with lines held: this one is written with them.
  ++k.held;
  k.latest = std::move(line);
  WriteHeld(k, now);
}

void LimitedLog::Flush(Clock::time_point now) {
  std::lock_guard lock(mu_);
  for (auto& [name, k] : kinds_) {
    if (k.held > 0 && now - k.written >= interval_) WriteHeld(k, now);
  }
}

std::optional<LimitedLog::Clock::time_point> LimitedLog::NextFlush() const {
  std::lock_guard lock(mu_);
  std::optional<Clock::time_point> next;
  for (const auto& [name, k] : kinds_) {
    if (k.held > 0 && (!next || k.written + interval_ < *next)) next = k.written + interval_;
  }
  return next;
}

}  // namespace base
