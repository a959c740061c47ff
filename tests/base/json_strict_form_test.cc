#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/json_strict_form.h"

namespace base {
namespace {

// The escape as six characters, not the character itself: as long as the escape it replaces, so
// the text keeps its size.
const std::string kFFFD = "\\ufffd";

// A one and n - 1 zeros, so Digits(400) is 1e399. n must be at least 1, or n - 1 wraps around.
std::string Digits(size_t n) { return "1" + std::string(n - 1, '0'); }

TEST(JsonStrictFormTest, LoneSurrogateEscapesBecomeTheReplacementCharacter) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;  // the strict form
  };
  // A high surrogate is kept only if a low one follows directly. In "high then high and low" the
  // first is replaced and the second keeps its partner. After an escaped backslash, ud800 is plain
  // text and stays.
  const std::vector<Case> cases = {
      {"lone high", R"(["\ud83d"])", R"([")" + kFFFD + R"("])"},
      {"lone low", R"(["\udc00"])", R"([")" + kFFFD + R"("])"},
      {"upper-case digits", R"(["\uD800x"])", R"([")" + kFFFD + R"(x"])"},
      {"high then a non-low escape", R"(["\ud83d\u0041"])", R"([")" + kFFFD + R"(\u0041"])"},
      {"high then a short escape", R"(["\ud83d\n"])", R"([")" + kFFFD + R"(\n"])"},
      {"high then high and low", R"(["\ud83d\ud83d\ude00"])", R"([")" + kFFFD + R"(\ud83d\ude00"])"},
      {"high at the end of the text", R"(["x\ud800"])", R"(["x)" + kFFFD + R"("])"},
      {"high, then the text ends", R"(["x\ud800)", R"(["x)" + kFFFD},
      {"in a member name", R"({"\udfff":1})", R"({")" + kFFFD + R"(":1})"},
      {"low then high", R"(["\ude00\ud83d"])", R"([")" + kFFFD + kFFFD + R"("])"},
      {"a pair stays", R"(["\ud83d\ude00"])", R"(["\ud83d\ude00"])"},
      {"an escaped backslash before u", R"(["\\ud800"])", R"(["\\ud800"])"},
      {"outside a string", R"([1,"a"] \ud800)", R"([1,"a"] \ud800)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const StrictForm form = MakeStrictForm(c.text);
    EXPECT_EQ(form.text, c.want);
    EXPECT_EQ(form.text.size(), c.text.size());
    EXPECT_TRUE(form.numbers.empty());
  }
  // The parser takes what it refused, with U+FFFD in the place.
  const std::string text = R"({"a":"x\ud83dy","b":["\udc00"]})";
  EXPECT_FALSE(nlohmann::json::accept(text));
  // The form is a temporary that lives to the end of this statement, long enough for the parser to
  // copy what it needs into j.
  const nlohmann::json j = nlohmann::json::parse(MakeStrictForm(text).text);
  EXPECT_EQ(j["a"], "x\xEF\xBF\xBDy");
  EXPECT_EQ(j["b"][0], "\xEF\xBF\xBD");
}

TEST(JsonStrictFormTest, NumbersBeyondTheDoubleRangeAreListedAndZeroed) {
  const std::string big = Digits(400);
  const std::string text = R"({"a":1e400,"b":[1,-1e400,{"c":)" + big + R"(}],"d":"1e400","e":-)" + big +
                           R"(,"f":1.5})";
  EXPECT_FALSE(nlohmann::json::accept(text));
  const StrictForm form = MakeStrictForm(text);
  ASSERT_EQ(form.text.size(), text.size());
  // ASSERT, since the lines below index the list. The sixth number, 1.5, is in range and not
  // listed.
  ASSERT_EQ(form.numbers.size(), 4u);
  // The place of each among all the numbers: 1e400 is the first, 1 the
  // second; the text "1e400" is no number.
  EXPECT_EQ(form.numbers[0].index, 0u);
  EXPECT_EQ(form.numbers[0].text, "1e400");
  EXPECT_EQ(form.numbers[1].index, 2u);
  EXPECT_EQ(form.numbers[1].text, "-1e400");
  EXPECT_EQ(form.numbers[2].index, 3u);
  EXPECT_EQ(form.numbers[2].text, big);
  EXPECT_EQ(form.numbers[3].index, 4u);
  EXPECT_EQ(form.numbers[3].text, "-" + big);
  const nlohmann::json j = nlohmann::json::parse(form.text);
  // Compares parsed values, so it does not matter how the rest of each replaced literal's space is
  // filled.
  EXPECT_EQ(j, nlohmann::json::parse(R"({"a":0,"b":[1,0,{"c":0}],"d":"1e400","e":0,"f":1.5})"));
  // Where the parser stops is where it stops in the text.
  const std::string bad = R"([1e400,x])";
  try {
    const nlohmann::json parsed = nlohmann::json::parse(MakeStrictForm(bad).text);
    ADD_FAILURE() << "parsed as " << parsed.dump();
  } catch (const nlohmann::json::parse_error& e) {
    // Counted from 1, the x is byte 8: the bracket, five bytes of 1e400, the comma, then x. A zero
    // that shortened the text to [0,x] would move it to byte 4.
    EXPECT_EQ(e.byte, 8u);
  }
}

TEST(JsonStrictFormTest, TheDoubleRangeEndsWhereTheParserSaysSo) {
  struct Case {
    std::string number;
    bool beyond;
  };
  // The exponent alone does not decide: 0.00000000001e319 is 1e308 and fits, while one zero fewer
  // makes it 1e309. An exponent of twenty nines does not even fit in 64 bits.
  const std::vector<Case> cases = {
      {"1e308", false},
      {"1.7976931348623157e308", false},   // the largest double
      {"1.7976931348623158e308", false},   // rounds down to it
      {"1.797693134862316e308", true},     // rounds up to infinity
      {"-1.8e308", true},
      {"179769313486231570" + std::string(291, '0'), false},
      {"18" + std::string(307, '0'), true},
      {"0.00000000001e319", false},
      {"0.0000000001e319", true},
      {"1e400", true},
      {"1E+400", true},
      {"-1e400", true},
      {"1e99999999999999999999", true},
      {Digits(400), true},
      {"1e-400", false},   // zero or denormal: the parser reads it
      {"1e-99999999999999999999", false},
      {"0e999999", false},  // zero
      {"0.000e99999", false},
      {"123", false},
      {"1e", false},       // not a number
      {"01e400", false},
      {"abc", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.number);
    EXPECT_EQ(IsBeyondDoubleRange(c.number), c.beyond);
    // The parser refuses these three for their grammar, not their range, so the comparison below
    // would not hold for them.
    if (c.number == "1e" || c.number == "01e400" || c.number == "abc") continue;
    // The parser refuses exactly the numbers beyond the range.
    EXPECT_EQ(nlohmann::json::accept("[" + c.number + "]"), !c.beyond);
  }
}

TEST(JsonStrictFormTest, WholeNumbers) {
  // The exact value decides, not the spelling: 100e-2 is 1, but 100e-3 is 0.1. The 1 after five
  // hundred zeros is at decimal place 501, and e400 still leaves it at place 101. 1e-400 is not
  // whole, though as a double it would round to zero.
  const std::pair<std::string, bool> cases[] = {
      {"1", true},       {"-0", true},      {"1.0", true},       {"2e0", true},     {"100e-2", true},
      {"0.00123e5", true}, {"1e400", true}, {"1.5e400", true},   {"-" + Digits(400), true},
      {"1.5", false},    {"100e-3", false}, {"0.001", false},    {"1." + std::string(500, '0') + "1e400", false},
      {"1e-400", false}, {"0e-5", true},    {"x", false},        {"1e", false},
  };
  for (const auto& [number, whole] : cases) {
    SCOPED_TRACE(number);
    EXPECT_EQ(IsWholeNumber(number), whole);
  }
}

TEST(JsonStrictFormTest, TextsWithNothingToReplaceAreNotCopied) {
  const std::vector<std::string> texts = {R"({"a":[1,2.5e10,-3],"b":"\u00e9\ud83d\ude00"})", "not json \\u",
                                          R"("unterminated \ud8)", "-", "",
                                          // Where the parser refuses the text, a zero put in
                                          // for 1e400 would make a number of what stands before.
                                          "[9-1e400]", "[1.-1e400]", "[1e-1e400]", "[true-1e400]",
                                          // The parser reads no further than a null byte.
                                          std::string("[1]\0[1e400,\"\\ud800\"]", 20)};
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    const StrictForm form = MakeStrictForm(text);
    // The same address, not just equal bytes: the form points into the input, which must outlive
    // it.
    EXPECT_EQ(form.text.data(), text.data());
    EXPECT_TRUE(form.copy.empty());
    EXPECT_TRUE(form.numbers.empty());
  }
}

}  // namespace
}  // namespace base
