#include "base/log.h"

#include <cstdio>
#include <ctime>
#include <mutex>

namespace base {
namespace {

std::timed_mutex& LogMutex() {
  static std::timed_mutex m;
  return m;
}

LogWriter& Writer() {
  static LogWriter w = [](std::string_view bytes) {
    std::fwrite(bytes.data(), 1, bytes.size(), stderr);
    std::fflush(stderr);
  };
  return w;
}

}  // namespace

void SetLogWriter(LogWriter writer) {
  std::lock_guard<std::timed_mutex> lock(LogMutex());
  Writer() = std::move(writer);
}

void WriteLogRaw(std::string_view bytes) {
  std::lock_guard<std::timed_mutex> lock(LogMutex());
  Writer()(bytes);
}

void HoldLogForExit(std::chrono::milliseconds wait) {
  // Never released: the process ends while the lock is held (or, when a
  // writer is stuck on a full pipe, without it).
  if (LogMutex().try_lock_for(wait)) {
    std::fflush(stderr);
  }
}

std::string LogTimePrefix() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  {
    // std::localtime fills one buffer shared by the process: copy it out
    // under a lock of our own.
    static std::mutex mu;
    std::lock_guard<std::mutex> lock(mu);
    if (const std::tm* t = std::localtime(&now)) local = *t;
  }
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &local);
  return buf;
}

std::string EscapeLogText(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c != 0x7f) {
      out += ch;
      continue;
    }
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\x";
        out += kHex[c >> 4];
        out += kHex[c & 0xf];
    }
  }
  return out;
}

void LogLine(std::string_view text) {
  std::string line = LogTimePrefix();
  line += EscapeLogText(text);
  line += '\n';
  WriteLogRaw(line);
}

}  // namespace base
