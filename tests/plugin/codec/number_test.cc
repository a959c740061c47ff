#include "plugin/codec/number.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace plugin {
namespace {

Number P(std::string_view s) {
  auto r = Number::Parse(s);
  EXPECT_TRUE(r.ok()) << s;
  return r.ok() ? r.value() : Number();
}

TEST(NumberTest, TextOfParsedDecimals) {
  struct Case {
    std::string in;
    std::string text;
  } cases[] = {
      {"0", "0"},
      {"-0", "0"},
      {"300", "300"},
      {"+40", "40"},
      {"-1", "-1"},
      {"0.1", "0.1"},
      {"99.98", "99.98"},
      {"99.5", "99.5"},
      {"1e3", "1000"},
      {"1.5E-3", "0.0015"},
      {".5", "0.5"},
      {"5.", "5"},
      {"007", "7"},
      {"18446744073709551617", "18446744073709551617"},
      {"-9223372036854775809", "-9223372036854775809"},
      {"123456789012345678901234567890.25", "123456789012345678901234567890.25"},
      {"1e40", "10000000000000000000000000000000000000000"},
      {"0.000000000000000000001", "0.000000000000000000001"},
      {"Inf", "+Inf"},
      {"-inf", "-Inf"},
      // Exponent forms, zeros around the digits, signs.
      {"9998e-2", "99.98"},
      {"-0.009998E+4", "-99.98"},
      {"+000.00123000e-27", "0.00000000000000000000000000000123"},
      {"10.05", "10.05"},
      {"1.25e400", "125" + std::string(398, '0')},
      // 153 significant digits are kept as given; the 154th is beyond what
      // 512 bits tell apart, so its text is worked out from the value.
      {"0." + std::string(152, '3') + "4", "0." + std::string(152, '3') + "4"},
  };
  for (const auto& c : cases) {
    Number n = P(c.in);
    EXPECT_EQ(n.Text(), c.text) << c.in;
    // Text reads back as the same number.
    EXPECT_EQ(P(n.Text()), n) << c.in;
  }
}

TEST(NumberTest, TextBeyondWhat512BitsTellApart) {
  // 160 digits: the value keeps only about 154 of them, and the text is the
  // shortest that reads back as that value.
  const std::string long_text = "0." + std::string(159, '3') + "4";
  Number n = P(long_text);
  EXPECT_LT(n.Text().size(), long_text.size());
  EXPECT_GT(n.Text().size(), 2 + 150u);
  EXPECT_EQ(P(n.Text()), n);
  EXPECT_EQ(n.Text().rfind("0." + std::string(150, '3'), 0), 0u);
}

TEST(NumberTest, ParseRefusesOtherText) {
  for (const char* s : {"", "abc", "1x", "0x10", " 1", "1 ", "--1", "1e", "1e+", ".", "+",
                        "nan", "NaN", "1_000", "1e400000", "1e-400000", "@inf@"}) {
    auto r = Number::Parse(s);
    ASSERT_FALSE(r.ok()) << s;
    EXPECT_EQ(r.error().message(), "number is required") << s;
  }
}

TEST(NumberTest, ExactDoubleAndInt64) {
  EXPECT_EQ(P("0.5").ToExactDouble(), 0.5);
  EXPECT_EQ(P("99.5").ToExactDouble(), 99.5);
  EXPECT_FALSE(P("0.1").ToExactDouble().has_value());
  EXPECT_FALSE(P("99.98").ToExactDouble().has_value());
  EXPECT_EQ(Number::FromDouble(0.1).ToExactDouble(), 0.1);
  EXPECT_EQ(P("9223372036854775808").ToExactDouble(), 9223372036854775808.0);
  EXPECT_FALSE(P("9223372036854775808").ToInt64().has_value());
  EXPECT_EQ(P("9223372036854775807").ToInt64(), std::numeric_limits<int64_t>::max());
  EXPECT_FALSE(Number::FromInt64(std::numeric_limits<int64_t>::max()).ToExactDouble().has_value());
  EXPECT_EQ(Number::FromUint64(uint64_t{1} << 63).ToExactDouble(), 9223372036854775808.0);
  EXPECT_FALSE(Number::FromUint64(~uint64_t{0}).ToExactDouble().has_value());
  EXPECT_EQ(Number::FromDouble(300.0).ToInt64(), 300);
  EXPECT_EQ(Number::FromDouble(-0.0).ToInt64(), 0);
  EXPECT_FALSE(Number::FromDouble(1.5).ToInt64().has_value());
  EXPECT_EQ(Number::FromDouble(std::numeric_limits<double>::infinity()).ToExactDouble(),
            std::numeric_limits<double>::infinity());
}

TEST(NumberTest, WholeZeroInfinite) {
  EXPECT_TRUE(P("1e30").IsWhole());
  EXPECT_TRUE(Number::FromDouble(1e300).IsWhole());
  EXPECT_FALSE(P("0.1").IsWhole());
  EXPECT_FALSE(Number::FromDouble(1.5).IsWhole());
  EXPECT_FALSE(P("inf").IsWhole());
  EXPECT_TRUE(P("inf").IsInfinite());
  EXPECT_FALSE(P("1e30").IsInfinite());
  EXPECT_TRUE(P("0.0").IsZero());
  EXPECT_TRUE(Number().IsZero());
  EXPECT_FALSE(P("0.000001").IsZero());
}

TEST(NumberTest, DoubleText) {
  EXPECT_EQ(Number::FromDouble(0.1).Text(), "0.1");
  EXPECT_EQ(Number::FromDouble(1.5).Text(), "1.5");
  EXPECT_EQ(Number::FromDouble(1e21).Text(), "1000000000000000000000");
  EXPECT_EQ(Number::FromDouble(-2.5e-7).Text(), "-0.00000025");
  EXPECT_EQ(Number::FromUint64(~uint64_t{0}).Text(), "18446744073709551615");
}

TEST(NumberTest, ComparesAcrossRepresentations) {
  const Number inf = P("inf"), ninf = P("-inf");
  // Ascending; each must compare below the next.
  std::vector<Number> ordered = {
      ninf,
      P("-1e30"),
      Number::FromDouble(-9223372036854775808.0 * 2),
      Number::FromInt64(std::numeric_limits<int64_t>::min()),
      Number::FromDouble(-1.5),
      Number::FromInt64(-1),
      Number(),
      P("0.1"),
      Number::FromDouble(0.1),  // the double 0.1 lies above the decimal 0.1
      Number::FromDouble(0.5),
      Number::FromInt64(1),
      P("99.98"),
      Number::FromDouble(99.98),  // 99.98000000000000397...
      Number::FromInt64(std::numeric_limits<int64_t>::max()),
      Number::FromUint64(uint64_t{1} << 63),
      P("18446744073709551615.5"),
      P("18446744073709551617"),
      Number::FromDouble(1e30),
      inf,
  };
  for (size_t i = 0; i < ordered.size(); ++i) {
    EXPECT_EQ(ordered[i].Compare(ordered[i]), 0) << i;
    for (size_t j = i + 1; j < ordered.size(); ++j) {
      EXPECT_EQ(ordered[i].Compare(ordered[j]), -1) << i << " vs " << j;
      EXPECT_EQ(ordered[j].Compare(ordered[i]), 1) << j << " vs " << i;
    }
  }
  EXPECT_EQ(P("300"), Number::FromDouble(300.0));
  EXPECT_EQ(P("0.5"), Number::FromDouble(0.5));
  EXPECT_EQ(P("9223372036854775808"), Number::FromUint64(uint64_t{1} << 63));
  EXPECT_EQ(P("9223372036854775808"), Number::FromDouble(9223372036854775808.0));
}

// k * 2^-e as exact decimal text "0.ddd...": k * 5^e shifted by e places.
std::string FractionOfPow2(int k, int e) {
  std::string digits = std::to_string(k);
  for (int i = 0; i < e; ++i) {
    int carry = 0;
    for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
      int d = (*it - '0') * 5 + carry;
      *it = static_cast<char>('0' + d % 10);
      carry = d / 10;
    }
    while (carry) {
      digits.insert(digits.begin(), static_cast<char>('0' + carry % 10));
      carry /= 10;
    }
  }
  return std::string(static_cast<size_t>(e) - digits.size(), '0') + digits;
}

// A short decimal (at most 18 digits, 1 to 9 after the point) is read as
// its digits divided by a power of ten; the same text with an exponent
// takes the general conversion: both give the same 512-bit value and text,
// at the edges of the short form and for random decimals.
TEST(NumberTest, ShortDecimalsAsTheGeneralConversion) {
  std::vector<std::string> texts = {
      "99.98", "-99.98", "+0.1", "0.000000001", "-0.0", "1.0", "007.50", "123456789.123456789",
      "12345678901234567.8", "-99999999999999999.9", "0.999999999", "1234567890.1234567890", "5.0000000001",
      "0.3", "2.675", "1.005"};
  std::mt19937_64 rng(3);
  for (int i = 0; i < 3000; ++i) {
    const size_t after = 1 + rng() % 10;  // one beyond the short form too
    const size_t before = rng() % (20 - after);
    std::string t = rng() % 2 ? "-" : "";
    for (size_t d = 0; d < before; ++d) t += static_cast<char>('0' + rng() % 10);
    t += '.';
    for (size_t d = 0; d < after; ++d) t += static_cast<char>('0' + rng() % 10);
    texts.push_back(t);
  }
  for (const std::string& t : texts) {
    const Number n = P(t);
    const Number general = P(t + "e0");
    EXPECT_EQ(n.Compare(general), 0) << t;
    EXPECT_EQ(n.Text(), general.Text()) << t;
  }
}

TEST(NumberTest, RoundsToNearestEvenAt512Bits) {
  // At 512 bits the spacing of values just above 1 is 2^-511.
  const Number one = P("1");
  const Number up1 = P("1." + FractionOfPow2(1, 511));  // exact
  const Number up2 = P("1." + FractionOfPow2(1, 510));  // exact
  EXPECT_EQ(up1.Compare(one), 1);
  EXPECT_EQ(up2.Compare(up1), 1);
  // 1 + 2^-512 lies halfway between 1 and up1: ties go to the even 1.
  EXPECT_EQ(P("1." + FractionOfPow2(1, 512)), one);
  // 1 + 3 * 2^-512 lies halfway between up1 and up2: ties go to the even up2.
  EXPECT_EQ(P("1." + FractionOfPow2(3, 512)), up2);
  // Just above the first midpoint rounds up.
  EXPECT_EQ(P("1." + FractionOfPow2(1, 512) + "1"), up1);
  // The shortest text of up1 identifies it and nothing else.
  EXPECT_EQ(P(up1.Text()), up1);
  EXPECT_LT(up1.Text().size(), 2 + 511u);
}

}  // namespace
}  // namespace plugin
