// The process-wide plain logger and the one locked writer of log output.
//
// Plain log lines ("[DEBUG] ...", "[WARN] ...", "[ERR] ...") are written as
// "YYYY/MM/DD HH:MM:SS " (local time), the text, and a line feed. One call is
// always one line: control characters in the text (CR, LF and every other C0
// byte, and DEL) are written as escapes, so a value that a line embeds (a
// name from a configuration, a reply from a service) cannot end the line
// and forge another entry. Until the
// serve routine points the log elsewhere, output goes to the process's
// standard error. Every write goes through one lock, so lines from different
// threads never interleave.
//
// Thread safety: safe for concurrent use.
#pragma once

#include <chrono>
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

// Writes one plain log line: the local date and time, a blank, `text` with
// its control characters escaped (EscapeLogText), "\n". `text` starts with
// its level, e.g. "[DEBUG] Creating new StatusCake Test: x".
void LogLine(std::string_view text);

// `text` with \n, \r and \t for those characters and \xNN for every other
// byte below 0x20 and for 0x7f; every other byte (backslashes and UTF-8
// sequences included) as it is.
std::string EscapeLogText(std::string_view text);

// For a process about to end at once: waits until no log write is in
// progress (for at most `wait`), then holds the log for good, so that the
// output ends with whole lines; later writers wait until the end.
void HoldLogForExit(std::chrono::milliseconds wait);

// The local-time prefix of a plain log line for the current moment,
// "YYYY/MM/DD HH:MM:SS " (with the trailing blank).
std::string LogTimePrefix();

}  // namespace base
