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
// Until StartLogQueue, each entry is written before the call that logs it
// returns. From then on entries go through one bounded queue to a writer
// thread (base/log_queue.h) that runs only while entries wait: logging never
// waits for the log's reader, and when the reader stops reading, entries
// beyond the bound are dropped and counted, the count written once it reads
// again.
//
// Thread safety: safe for concurrent use.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace base {

// Where log output goes: a function that writes the bytes it is given and
// flushes them. It is called with the log lock held.
using LogWriter = std::function<void(std::string_view bytes)>;

// Replaces the destination of all log output (plain lines and JSON entries).
void SetLogWriter(LogWriter writer);

// Writes `bytes` (one or more whole lines) to the log destination as one
// entry: at once, or once StartLogQueue has run, through the queue.
void WriteLogRaw(std::string_view bytes);

// From now on log entries go through the queue (of `max_bytes`) to the
// destination. Fails, the log staying as it was, when the system refuses
// the first writer thread (a later refusal keeps the entry queued until a
// writer starts). Once started, the queue lasts until the process ends.
Status StartLogQueue(size_t max_bytes = size_t{1} << 20);

// Waits until every entry queued so far has been written, for at most
// `wait`; true when it has (at once without a queue).
bool FlushLog(std::chrono::milliseconds wait);

// Writes one plain log line: the local date and time, a blank, `text` with
// its control characters escaped (EscapeLogText, base/quote.h), "\n". `text` starts with
// its level, e.g. "[DEBUG] Creating new StatusCake Test: x".
void LogLine(std::string_view text);

// For a process about to end at once: waits until what is queued has been
// written and no log write is in progress (for at most `wait` in all), then
// holds the log for good, so that the output ends with whole lines; later
// entries are queued and never written, and later writers without a queue
// wait until the end.
void HoldLogForExit(std::chrono::milliseconds wait);

// The local-time prefix of a plain log line for the current moment,
// "YYYY/MM/DD HH:MM:SS " (with the trailing blank).
std::string LogTimePrefix();

}  // namespace base
