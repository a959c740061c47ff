/*
 * Checks that text handed to the log cannot break out of its line. A table covers the escaping
 * function alone, then a whole LogLine call is captured through a replacement writer and its
 * timestamp, level and escaped text are examined.
 */
#include "base/log.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace {

TEST(EscapeLogTextTest, EscapesEveryControlByteAndNothingElse) {
  // The control-byte input gives its length, 9, because a string built from the bare literal would
  // end at its leading NUL.
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"", ""},
      {"plain text: 123", "plain text: 123"},
      {"a\nb", "a\\nb"},
      {"a\r\nb", "a\\r\\nb"},
      {"tab\there", "tab\\there"},
      {std::string("\0\x01\x1b[31m\x1f\x7f", 9), "\\x00\\x01\\x1b[31m\\x1f\\x7f"},
      {"back\\slash \"quoted\"", "back\\slash \"quoted\""},
      {"caf\xc3\xa9 \xe2\x82\xac \xff", "caf\xc3\xa9 \xe2\x82\xac \xff"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::EscapeLogText(c.in), c.out) << c.out;
}

// What a configured name could hold to forge a JSON log entry of its own.
TEST(LogLineTest, OneCallIsOneLineWhateverTheTextHolds) {
  std::string written;
  base::SetLogWriter([&](std::string_view bytes) { written += bytes; });
  base::LogLine(
      "[DEBUG] Creating new StatusCake Test: site\n{\"@level\":\"error\",\"@message\":\"plugin init error\"}\r\n"
      "\x1b[2K");
  // The first writer refers to the local string, so it must be replaced before the test returns.
  base::SetLogWriter([](std::string_view) {});

  ASSERT_FALSE(written.empty());
  // The first newline found is also the last byte, so there is exactly one.
  EXPECT_EQ(written.find('\n'), written.size() - 1) << written;
  EXPECT_EQ(written.find('\r'), std::string::npos) << written;
  EXPECT_TRUE(std::regex_match(written, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[DEBUG\] .*\n)"))) << written;
  EXPECT_NE(written.find("site\\n{\"@level\":\"error\",\"@message\":\"plugin init error\"}\\r\\n\\x1b[2K\n"),
            std::string::npos)
      << written;
}

}  // namespace
