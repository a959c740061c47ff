#include <gtest/gtest.h>

#include <string>

#include "plugin/text_escape.h"

namespace plugin {
namespace {

TEST(QuoteTextTest, EscapesWhatIsNotPrintable) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"", "\"\""},
      {"abc 123", "\"abc 123\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {std::string("\0\x01\x1f\x7f", 4), "\"\\x00\\x01\\x1f\\x7f\""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"\xc2\xa0", "\"\\u00a0\""},              // no-break space: a separator, not printable
      {"\xc2\x85", "\"\\u0085\""},              // a C1 control
      {"\xe2\x80\x8b", "\"\\u200b\""},          // zero width space (format)
      {"\xf3\xa0\x80\x81", "\"\\U000e0001\""},  // language tag (format, beyond the BMP)
      {"\xef\xbf\xbf", "\"\\uffff\""},          // a non-character
      {"\xff\xfe", "\"\\xff\\xfe\""},
      {"\xc0\xaf", "\"\\xc0\\xaf\""},          // overlong "/"
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},  // an encoded surrogate
      {"\xe2\x82", "\"\\xe2\\x82\""},          // truncated
  };
  for (const auto& c : cases) EXPECT_EQ(QuoteText(c.in), c.out) << c.out;
}

TEST(JsonStringTest, EscapesForLogs) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", "\"plain\""},
      {"<a href=\"x\">&</a>", "\"\\u003ca href=\\\"x\\\"\\u003e\\u0026\\u003c/a\\u003e\""},
      {"back\\slash\n\r\t", "\"back\\\\slash\\n\\r\\t\""},
      {std::string("\0\x01\x1f", 3), "\"\\u0000\\u0001\\u001f\""},
      {"\x7f", "\"\x7f\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", "\"\\u2028\\u2029\""},
      {"\xc3\xa9\xf0\x9f\x98\x80", "\"\xc3\xa9\xf0\x9f\x98\x80\""},
      {"a\xff" "b\xc3", "\"a\\ufffdb\\ufffd\""},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendJsonString(out, c.in);
    EXPECT_EQ(out, c.out);
  }
}

}  // namespace
}  // namespace plugin
