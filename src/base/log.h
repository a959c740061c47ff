// The process-wide plain logger and the one locked writer of log output.
//
// Plain log lines ("[DEBUG] ...", "[WARN] ...", "[ERR] ...") are written as
// "YYYY/MM/DD HH:MM:SS " (local time), the text, and a line feed. Until the
// serve routine points the log elsewhere, output goes to the process's
// standard error. Every write goes through one lock, so lines from different
// threads never interleave.
//
// Thread safety: safe for concurrent use.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace base {

// Where log output goes: a function that writes the bytes it is given and
// flushes them. It is called with the log lock held.
using LogWriter = std::function<void(std::string_view bytes)>;

// Replaces the destination of all log output (plain lines and JSON entries).
void SetLogWriter(LogWriter writer);

// Writes `bytes` (one or more whole lines) to the log destination at once.
void WriteLogRaw(std::string_view bytes);

// Writes one plain log line: the local date and time, a blank, `text`, "\n".
// `text` starts with its level, e.g. "[DEBUG] Creating new StatusCake Test: x".
void LogLine(std::string_view text);

// The local-time prefix of a plain log line for the current moment,
// "YYYY/MM/DD HH:MM:SS " (with the trailing blank).
std::string LogTimePrefix();

}  // namespace base
