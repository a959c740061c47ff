/*
 * Pins down the exact text of JSON log lines, from the timestamp alone up to a whole line leaving
 * the logger. The formatting tests pass a hand-built local time straight to the formatter, so the
 * expected strings do not depend on the machine's clock or zone. The last test gives the logger a
 * fixed clock and collects its output through the writer set with base::SetLogWriter, which it has
 * to replace again before its local vector goes away.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/log.h"
#include "plugin/log/serve_log.h"

namespace plugin {
namespace {

// Takes calendar numbers as written and converts them to the tm convention: years count from 1900
// and months from 0, so 2024 and 1 are stored as 124 and 0. The offset is in seconds east of UTC.
platform::LocalTime At(int year, int mon, int day, int h, int m, int s, int micros, long offset) {
  platform::LocalTime t;
  t.fields.tm_year = year - 1900;
  t.fields.tm_mon = mon - 1;
  t.fields.tm_mday = day;
  t.fields.tm_hour = h;
  t.fields.tm_min = m;
  t.fields.tm_sec = s;
  t.microseconds = micros;
  t.utc_offset_seconds = offset;
  return t;
}

TEST(FormatTimestampTest, SixFractionDigitsAndTheZone) {
  EXPECT_EQ(FormatTimestamp(At(2024, 1, 2, 3, 4, 5, 6, 0)), "2024-01-02T03:04:05.000006Z");
  EXPECT_EQ(FormatTimestamp(At(2024, 12, 31, 23, 59, 59, 999999, 3600)), "2024-12-31T23:59:59.999999+01:00");
  // A negative offset that is not a whole hour: -(18000 + 1800) is -19800 seconds, which must
  // print as -05:30.
  EXPECT_EQ(FormatTimestamp(At(1999, 6, 30, 12, 0, 0, 0, -(5 * 3600 + 30 * 60))),
            "1999-06-30T12:00:00.000000-05:30");
  EXPECT_EQ(FormatTimestamp(At(2024, 3, 1, 0, 0, 0, 120000, 14 * 3600)), "2024-03-01T00:00:00.120000+14:00");
}

TEST(FormatLogEntryTest, KeysInByteOrderWithTypedValues) {
  auto when = At(2024, 5, 6, 7, 8, 9, 10, 7200);
  std::string line = FormatLogEntry(LogLevel::Debug, "plugin address",
                                    {{"network", std::string("tcp")}, {"address", std::string("127.0.0.1:1")}}, when);
  EXPECT_EQ(line,
            "{\"@level\":\"debug\",\"@message\":\"plugin address\",\"@timestamp\":\"2024-05-06T07:08:09.000010+02:00\","
            "\"address\":\"127.0.0.1:1\",\"network\":\"tcp\"}\n");

  line = FormatLogEntry(LogLevel::Error, "x <&> y",
                        {{"count", int64_t{3}}, {"error", base::Error("bad <thing>")}, {"ratio", 0.5},
                         {"Zed", std::string("caps sort first")}, {"neg", int64_t{-42}}},
                        At(2024, 1, 1, 0, 0, 0, 0, 0));
  // Byte order puts '@' (0x40) before 'Z' (0x5A) and that before the lowercase letters, so "Zed"
  // lands ahead of "count" although it was passed fourth.
  EXPECT_EQ(line,
            "{\"@level\":\"error\",\"@message\":\"x \\u003c\\u0026\\u003e y\","
            "\"@timestamp\":\"2024-01-01T00:00:00.000000Z\",\"Zed\":\"caps sort first\",\"count\":3,"
            "\"error\":\"bad \\u003cthing\\u003e\",\"neg\":-42,\"ratio\":0.5}\n");
}

TEST(FormatLogEntryTest, EveryLevelHasItsName) {
  struct Case {
    LogLevel level;
    const char* name;
  } cases[] = {{LogLevel::Trace, "trace"}, {LogLevel::Debug, "debug"}, {LogLevel::Info, "info"},
               {LogLevel::Warn, "warn"}, {LogLevel::Error, "error"}};
  for (const auto& c : cases) {
    std::string line = FormatLogEntry(c.level, "m", {}, At(2024, 1, 1, 0, 0, 0, 0, 0));
    // Searching backwards from position 0 can match only at the start, so this is a prefix check.
    EXPECT_EQ(line.rfind(std::string("{\"@level\":\"") + c.name + "\",", 0), 0u) << line;
  }
}

TEST(FormatLogEntryTest, FixedKeysWinOverExtraKeysOfTheSameName) {
  std::string line =
      FormatLogEntry(LogLevel::Info, "real", {{"@message", std::string("fake")}}, At(2024, 1, 1, 0, 0, 0, 0, 0));
  EXPECT_NE(line.find("\"@message\":\"real\""), std::string::npos);
  EXPECT_EQ(line.find("fake"), std::string::npos);
}

TEST(FormatLogEntryTest, NonFiniteNumbersStayValidJson) {
  // JSON has no literal for infinity, so the value is expected as the quoted string "+Inf".
  std::string line = FormatLogEntry(LogLevel::Info, "m", {{"n", 1.0 / 0.0}}, At(2024, 1, 1, 0, 0, 0, 0, 0));
  EXPECT_NE(line.find("\"n\":\"+Inf\""), std::string::npos) << line;
}

platform::LocalTime FixedClock() { return At(2030, 2, 3, 4, 5, 6, 7, 0); }

TEST(ServeLogTest, WritesOneFlushedLineThroughTheLogWriter) {
  std::vector<std::string> writes;
  base::SetLogWriter([&](std::string_view bytes) { writes.emplace_back(bytes); });
  ServeLog log(FixedClock);
  log.Info("configuring server automatic mTLS");
  log.Error("plugin init error", {{"error", base::Error("Couldn't bind plugin TCP listener")}});
  // The writer set above refers to the local vector, so it is replaced before the test returns; a
  // later log line would otherwise write into a destroyed object.
  base::SetLogWriter([](std::string_view) {});
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0],
            "{\"@level\":\"info\",\"@message\":\"configuring server automatic mTLS\","
            "\"@timestamp\":\"2030-02-03T04:05:06.000007Z\"}\n");
  EXPECT_EQ(writes[1],
            "{\"@level\":\"error\",\"@message\":\"plugin init error\",\"@timestamp\":\"2030-02-03T04:05:06.000007Z\","
            "\"error\":\"Couldn't bind plugin TCP listener\"}\n");
}

}  // namespace
}  // namespace plugin
