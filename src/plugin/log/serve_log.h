// The serve routine's structured log: one JSON object per line on the real
// standard error, each entry written whole and flushed, through the same
// process-wide writer (its lock, and once started its queue) as the plain
// log lines of base/log.h, so that entries of both kinds keep their order.
//
// An entry's keys stand in ascending byte order: "@level", "@message",
// "@timestamp" (local RFC 3339 time with six fraction digits and "Z" or
// "+hh:mm"/"-hh:mm"), then the extra keys. Strings escape "<", ">" and "&".
//
// Thread safety: ServeLog is safe for concurrent use; entries never
// interleave.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.h"
#include "platform/platform.h"

namespace plugin {

enum class LogLevel { Trace, Debug, Info, Warn, Error };

// An extra value: a string, a number, or an error (written as its text).
using LogValue = std::variant<std::string, int64_t, double, base::Error>;
using LogField = std::pair<std::string, LogValue>;

// "2006-01-02T15:04:05.000000-07:00", or "...Z" when the offset is zero.
std::string FormatTimestamp(const platform::LocalTime& t);

// One entry as a line of JSON, ended by "\n".
std::string FormatLogEntry(LogLevel level, std::string_view message, const std::vector<LogField>& fields,
                           const platform::LocalTime& when);

class ServeLog {
 public:
  using Clock = platform::LocalTime (*)();
  explicit ServeLog(Clock clock = platform::LocalNow) : clock_(clock) {}
  ServeLog(const ServeLog&) = delete;
  ServeLog& operator=(const ServeLog&) = delete;

  void Log(LogLevel level, std::string_view message, const std::vector<LogField>& fields = {}) const;
  void Debug(std::string_view message, const std::vector<LogField>& fields = {}) const {
    Log(LogLevel::Debug, message, fields);
  }
  void Info(std::string_view message, const std::vector<LogField>& fields = {}) const {
    Log(LogLevel::Info, message, fields);
  }
  void Error(std::string_view message, const std::vector<LogField>& fields = {}) const {
    Log(LogLevel::Error, message, fields);
  }

 private:
  Clock clock_;
};

}  // namespace plugin
