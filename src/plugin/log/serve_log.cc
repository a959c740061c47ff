/*
 * Turns a log call into one line of JSON and hands it to the process log in a single write. The
 * entry is collected in a sorted map first, which settles duplicate keys and fixes the key order,
 * and is then written out value by value according to each value's type.
 */
#include "plugin/log/serve_log.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <map>

#include "base/log.h"
#include "base/quote.h"

namespace plugin {
namespace {

std::string_view LevelName(LogLevel level) {
  switch (level) {
    case LogLevel::Trace: return "trace";
    case LogLevel::Debug: return "debug";
    case LogLevel::Info: return "info";
    case LogLevel::Warn: return "warn";
    case LogLevel::Error: return "error";
  }
  // Reached only by a value outside the enumeration, which is logged as an error rather than lost.
  return "error";
}

// The last branch takes whatever is left to be an Error, so a new alternative in LogValue needs
// its own branch before it; std::get would throw otherwise.
void AppendValue(std::string& out, const LogValue& v) {
  if (auto* s = std::get_if<std::string>(&v)) {
    base::AppendHtmlSafeJsonString(out, *s);
  } else if (auto* i = std::get_if<int64_t>(&v)) {
    out += std::to_string(*i);
  } else if (auto* d = std::get_if<double>(&v)) {
    if (!std::isfinite(*d)) {
      // JSON has no literal for these; write them as text.
      base::AppendHtmlSafeJsonString(out, std::isnan(*d) ? "NaN" : (*d > 0 ? "+Inf" : "-Inf"));
      return;
    }
    char buf[64];
    // Gives the shortest text that reads back as the same double, whatever the locale: 0.1 becomes
    // "0.1". No terminator is written, hence the append up to `res.ptr`.
    auto res = std::to_chars(buf, buf + sizeof buf, *d);
    out.append(buf, res.ptr);
  } else {
    base::AppendHtmlSafeJsonString(out, std::get<base::Error>(v).message());
  }
}

}  // namespace

std::string FormatTimestamp(const platform::LocalTime& t) {
  const std::tm& f = t.fields;
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06d", f.tm_year + 1900, f.tm_mon + 1,
                        f.tm_mday, f.tm_hour, f.tm_min, f.tm_sec, t.microseconds);
  std::string out(buf, static_cast<size_t>(n));
  long offset = t.utc_offset_seconds;
  if (offset == 0) {
    out += 'Z';
  } else {
    char sign = offset < 0 ? '-' : '+';
    // The sign is taken off before dividing, so that the remainder is not negative too: -12600 s
    // gives 210 minutes and "-03:30".
    long minutes = (offset < 0 ? -offset : offset) / 60;
    std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, minutes / 60, minutes % 60);
    out += buf;
  }
  return out;
}

std::string FormatLogEntry(LogLevel level, std::string_view message, const std::vector<LogField>& fields,
                           const platform::LocalTime& when) {
  // The fixed keys go in first; an extra key with the same name is dropped.
  std::map<std::string, LogValue> entry;
  entry.emplace("@level", std::string(LevelName(level)));
  entry.emplace("@message", std::string(message));
  entry.emplace("@timestamp", FormatTimestamp(when));
  // emplace leaves an existing key alone, so of two extra fields with the same name the first one
  // stays.
  for (const auto& [key, value] : fields) entry.emplace(key, value);

  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : entry) {
    if (!first) out += ',';
    first = false;
    base::AppendHtmlSafeJsonString(out, key);
    out += ':';
    AppendValue(out, value);
  }
  out += "}\n";
  return out;
}

void ServeLog::Log(LogLevel level, std::string_view message, const std::vector<LogField>& fields) const {
  base::WriteLogRaw(FormatLogEntry(level, message, fields, clock_()));
}

}  // namespace plugin
