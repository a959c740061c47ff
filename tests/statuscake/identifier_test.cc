/*
 * Pins the two conversions between a test number and its text: ParseTestID turns text into an
 * int32_t or an error that quotes the input, and FormatTestID writes a number as text. Parsing
 * accepts more spellings than formatting produces, so text may change on a round trip: "042"
 * parses to 42, which formats as "42".
 */
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "statuscake/test_identifier.h"

namespace statuscake {
namespace {

TEST(ParseTestID, AcceptsSignedDecimalInThe32BitRange) {
  struct Case {
    const char* text;
    int32_t value;
  };
  // A leading zero does not mean octal, and the range is judged by value, not by length: the 13
  // digits of "0002147483647" still fit.
  const Case cases[] = {
      {"42", 42},          {"+42", 42},           {"042", 42},
      {"-1", -1},          {"0", 0},              {"-0", 0},
      {"+0", 0},           {"2147483647", INT32_MAX}, {"-2147483648", INT32_MIN},
      {"0002147483647", INT32_MAX}, {"1234", 1234},
  };
  for (const Case& c : cases) {
    base::Result<int32_t> r = ParseTestID(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().message();
    EXPECT_EQ(r.value(), c.value) << c.text;
  }
}

TEST(ParseTestID, RejectsEverythingElseWithAReadableReason) {
  struct Case {
    std::string text;
    std::string message;
  };
  // Range errors start exactly one past each limit. The entry with a NUL byte needs the explicit
  // length 3, or the string would end after the 4. Its literal is split so that the 2 is not taken
  // into the escape, and the message shows the byte as \x00.
  const Case cases[] = {
      {"abc", R"(parsing test identifier "abc": invalid syntax)"},
      {" 42", R"(parsing test identifier " 42": invalid syntax)"},
      {"42 ", R"(parsing test identifier "42 ": invalid syntax)"},
      {"4 2", R"(parsing test identifier "4 2": invalid syntax)"},
      {"0x2A", R"(parsing test identifier "0x2A": invalid syntax)"},
      {"", R"(parsing test identifier "": invalid syntax)"},
      {"+", R"(parsing test identifier "+": invalid syntax)"},
      {"-", R"(parsing test identifier "-": invalid syntax)"},
      {"+-1", R"(parsing test identifier "+-1": invalid syntax)"},
      {"1,000", R"(parsing test identifier "1,000": invalid syntax)"},
      {"1.0", R"(parsing test identifier "1.0": invalid syntax)"},
      {"\xD9\xA4\xD9\xA2", "parsing test identifier \"\xD9\xA4\xD9\xA2\": invalid syntax"},
      {std::string("4\0" "2", 3), R"(parsing test identifier "4\x002": invalid syntax)"},
      {"2147483648", R"(parsing test identifier "2147483648": value out of range)"},
      {"-2147483649", R"(parsing test identifier "-2147483649": value out of range)"},
      {"99999999999", R"(parsing test identifier "99999999999": value out of range)"},
      {std::string(400, '9'),
       "parsing test identifier \"" + std::string(400, '9') + "\": value out of range"},
  };
  for (const Case& c : cases) {
    base::Result<int32_t> r = ParseTestID(c.text);
    ASSERT_FALSE(r.ok()) << c.text << " parsed as " << r.value();
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(FormatTestID, IsPlainDecimal) {
  EXPECT_EQ(FormatTestID(1234), "1234");
  EXPECT_EQ(FormatTestID(0), "0");
  EXPECT_EQ(FormatTestID(-7), "-7");
  // The lowest value has no positive int32_t counterpart, so formatting it by negation would
  // overflow.
  EXPECT_EQ(FormatTestID(INT32_MIN), "-2147483648");
}

}  // namespace
}  // namespace statuscake
