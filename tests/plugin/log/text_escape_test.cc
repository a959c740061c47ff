/*
 * Table test for the JSON string escaper, comparing the appended output, quotes included, for
 * plain text, HTML characters, control bytes and UTF-8 both valid and malformed.
 */
#include <gtest/gtest.h>

#include <string>

#include "plugin/log/text_escape.h"

namespace plugin {
namespace {

TEST(JsonStringTest, EscapesForLogs) {
  // Inputs are std::string so that one can hold a NUL byte, given with its length of 3. The
  // literal "a\xff" "b\xc3" is split because a hex escape would otherwise swallow the following b.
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
      // Overlong, surrogate, beyond U+10FFFF, truncated: each byte replaced.
      {"\xc0\xaf", "\"\\ufffd\\ufffd\""},
      {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},
      {"\xf4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},
      {"x\xe2\x82", "\"x\\ufffd\\ufffd\""},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendHtmlSafeJsonString(out, c.in);
    EXPECT_EQ(out, c.out);
  }
}

}  // namespace
}  // namespace plugin
