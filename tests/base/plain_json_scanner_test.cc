#include "base/plain_json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

using base::PlainJsonScanner;
using base::PlainNumber;

// Numbers as the general parser's grammar has them, and where each ends.
TEST(PlainJsonScannerTest, NumbersFollowTheJsonGrammar) {
  struct Case {
    std::string in;
    bool read;
    std::string literal;  // when read
    bool integral;
    bool exact;
    bool negative;
    uint64_t magnitude;
  } cases[] = {
      {"0", true, "0", true, true, false, 0},
      {"-0", true, "-0", true, true, true, 0},
      {"1001,", true, "1001", true, true, false, 1001},
      {"-123456789012345678]", true, "-123456789012345678", true, true, true, 123456789012345678u},
      {"1234567890123456789", true, "1234567890123456789", true, false, false, 0},  // 19 digits
      {"01", true, "0", true, true, false, 0},  // the number ends after the zero
      {"2.5}", true, "2.5", false, false, false, 0},
      {"-1e400", true, "-1e400", false, false, true, 0},
      {"6.02E+23", true, "6.02E+23", false, false, false, 0},
      {"1E-2", true, "1E-2", false, false, false, 0},
      {"1.", false, "", false, false, false, 0},
      {".5", false, "", false, false, false, 0},
      {"1e", false, "", false, false, false, 0},
      {"1e+", false, "", false, false, false, 0},
      {"-", false, "", false, false, false, 0},
      {"+1", false, "", false, false, false, 0},
      {"", false, "", false, false, false, 0},
  };
  for (const Case& c : cases) {
    PlainJsonScanner in(c.in);
    PlainNumber n;
    ASSERT_EQ(in.Number(n), c.read) << c.in;
    if (!c.read) continue;
    EXPECT_EQ(n.literal, c.literal) << c.in;
    EXPECT_EQ(n.integral, c.integral) << c.in;
    EXPECT_EQ(n.exact, c.exact) << c.in;
    EXPECT_EQ(n.negative, c.negative) << c.in;
    if (c.exact) {
      EXPECT_EQ(n.magnitude, c.magnitude) << c.in;
    }
    EXPECT_EQ(in.Position(), c.in.data() + c.literal.size()) << c.in;
  }
}

// Integer takes exactly the exact integers; a leading zero before more
// digits, a fraction, an exponent or a 19th digit is declined.
TEST(PlainJsonScannerTest, IntegerTakesOnlyExactIntegers) {
  for (const char* t : {"0", "-7", "123456789012345678", "5,", "5]"}) {
    PlainJsonScanner in(t);
    PlainNumber n;
    EXPECT_TRUE(in.Integer(n)) << t;
  }
  for (const char* t : {"01", "-00", "1.5", "1e3", "1234567890123456789", "-", "x"}) {
    PlainJsonScanner in(t);
    PlainNumber n;
    EXPECT_FALSE(in.Integer(n)) << t;
  }
}

TEST(PlainJsonScannerTest, StringsWithAndWithoutEscapes) {
  {
    PlainJsonScanner in(R"("plain ~{}[]:," rest)");
    std::string_view v;
    ASSERT_TRUE(in.UnescapedString(v));
    EXPECT_EQ(v, "plain ~{}[]:,");
    EXPECT_EQ(in.Peek(), ' ');
  }
  {
    const std::string text = "\"del\x7f\"";
    PlainJsonScanner in(text);
    std::string_view v;
    ASSERT_TRUE(in.UnescapedString(v));
    EXPECT_EQ(v, "del\x7f");
  }
  // UnescapedString declines any escape, a control or non-ASCII byte, and
  // an unterminated string; String decodes the short escapes only.
  for (const std::string t : {"\"a\\nb\"", "\"a\tb\"", "\"caf\xc3\xa9\"", "\"open"}) {
    PlainJsonScanner in(t);
    std::string_view v;
    EXPECT_FALSE(in.UnescapedString(v)) << t;
  }
  {
    PlainJsonScanner in(R"("\"\\\/\b\f\n\r\t")");
    std::string out;
    ASSERT_TRUE(in.String(out));
    EXPECT_EQ(out, "\"\\/\b\f\n\r\t");
    EXPECT_TRUE(in.AtEnd());
  }
  {
    PlainJsonScanner in(R"("\u0041")");
    std::string out;
    EXPECT_FALSE(in.String(out));
  }
  {
    // Text: a view into the text without escapes, of `decoded` with them.
    const std::string text = R"("abc" "a\nc")";
    PlainJsonScanner in(text);
    std::string decoded;
    std::string_view v;
    ASSERT_TRUE(in.Text(decoded, v));
    EXPECT_EQ(v, "abc");
    EXPECT_EQ(v.data(), text.data() + 1);
    in.SkipSpace();
    ASSERT_TRUE(in.Text(decoded, v));
    EXPECT_EQ(v, "a\nc");
    EXPECT_EQ(v.data(), decoded.data());
  }
}

}  // namespace
