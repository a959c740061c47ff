/*
 * Runs a table of texts through ParseInt32Text and compares both the error and the value of each
 * result. A row pairs its text with a PlusSign, since "+7" gives 7 under kAllowed and a syntax
 * error under kRefused. Rows with an error expect the value 0, so no digits read before the
 * failure may show in the result.
 */
#include "base/int_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

using base::IntTextError;
using base::PlusSign;

TEST(ParseInt32TextTest, SyntaxAndRange) {
  struct Case {
    // A std::string, so that the row built with an explicit length of 2 keeps its null byte; as a
    // plain literal it would end after the "1" and parse as 1.
    std::string in;
    PlusSign plus;
    IntTextError error;
    // The sign counts in the range check: 2147483648 is out of range, yet with a minus it is
    // INT32_MIN.
    int32_t value;
  } cases[] = {
      {"0", PlusSign::kRefused, IntTextError::kNone, 0},
      {"-0", PlusSign::kRefused, IntTextError::kNone, 0},
      {"1001", PlusSign::kRefused, IntTextError::kNone, 1001},
      {"000000000000000000000042", PlusSign::kRefused, IntTextError::kNone, 42},
      {"2147483647", PlusSign::kRefused, IntTextError::kNone, INT32_MAX},
      {"-2147483648", PlusSign::kRefused, IntTextError::kNone, INT32_MIN},
      {"+7", PlusSign::kAllowed, IntTextError::kNone, 7},
      {"+7", PlusSign::kRefused, IntTextError::kSyntax, 0},
      {"2147483648", PlusSign::kAllowed, IntTextError::kRange, 0},
      {"-2147483649", PlusSign::kAllowed, IntTextError::kRange, 0},
      {"+2147483648", PlusSign::kAllowed, IntTextError::kRange, 0},
      {"99999999999999999999999999", PlusSign::kRefused, IntTextError::kRange, 0},
      // A syntax error anywhere wins over the range.
      {"99999999999999999999999999x", PlusSign::kRefused, IntTextError::kSyntax, 0},
      {"", PlusSign::kAllowed, IntTextError::kSyntax, 0},
      {"-", PlusSign::kAllowed, IntTextError::kSyntax, 0},
      {"+", PlusSign::kAllowed, IntTextError::kSyntax, 0},
      {"+-5", PlusSign::kAllowed, IntTextError::kSyntax, 0},
      {"-+5", PlusSign::kAllowed, IntTextError::kSyntax, 0},
      {"--5", PlusSign::kAllowed, IntTextError::kSyntax, 0},
      {" 5", PlusSign::kAllowed, IntTextError::kSyntax, 0},
      {"5 ", PlusSign::kAllowed, IntTextError::kSyntax, 0},
      {"0x10", PlusSign::kAllowed, IntTextError::kSyntax, 0},
      {"1e3", PlusSign::kAllowed, IntTextError::kSyntax, 0},
      {std::string("1\0", 2), PlusSign::kAllowed, IntTextError::kSyntax, 0},
      {"\xd9\xa1", PlusSign::kAllowed, IntTextError::kSyntax, 0},  // a digit, but not ASCII
  };
  for (const Case& c : cases) {
    const base::Int32Text got = base::ParseInt32Text(c.in, c.plus);
    EXPECT_EQ(got.error, c.error) << c.in;
    EXPECT_EQ(got.value, c.value) << c.in;
  }
}

}  // namespace
