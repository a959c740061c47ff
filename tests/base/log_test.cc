/*
 * Sends LogLine one text holding line breaks and a terminal escape sequence, and collects the
 * output through its own log writer. One line must come out, with a time prefix and the control
 * bytes spelled as escapes.
 */
#include "base/log.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace {

// What a configured name could hold to forge a JSON log entry of its own.
TEST(LogLineTest, OneCallIsOneLineWhateverTheTextHolds) {
  std::string written;
  base::SetLogWriter([&](std::string_view bytes) { written += bytes; });
  base::LogLine(
      "[DEBUG] Creating new StatusCake Test: site\n{\"@level\":\"error\",\"@message\":\"plugin init error\"}\r\n"
      "\x1b[2K");
  base::SetLogWriter([](std::string_view) {});

  ASSERT_FALSE(written.empty());
  // The first line break found is the last byte, so there is no other.
  EXPECT_EQ(written.find('\n'), written.size() - 1) << written;
  EXPECT_EQ(written.find('\r'), std::string::npos) << written;
  EXPECT_TRUE(std::regex_match(written, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[DEBUG\] .*\n)"))) << written;
  EXPECT_NE(written.find("site\\n{\"@level\":\"error\",\"@message\":\"plugin init error\"}\\r\\n\\x1b[2K\n"),
            std::string::npos)
      << written;
}

}  // namespace
