#include "plugin/rpc/plain_json.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace mux {
namespace {

using nlohmann::json;

constexpr size_t kDepth = 128;

// Same tree: same kinds at every place (unsigned, signed and floating
// numbers told apart) and the same text.
void ExpectSameTree(const json& a, const json& b, const std::string& where) {
  ASSERT_EQ(a.type(), b.type()) << where;
  if (a.is_object()) {
    ASSERT_EQ(a.size(), b.size()) << where;
    for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
      ASSERT_EQ(ia.key(), ib.key()) << where;
      ExpectSameTree(ia.value(), ib.value(), where + "." + ia.key());
    }
  } else if (a.is_array()) {
    ASSERT_EQ(a.size(), b.size()) << where;
    for (size_t i = 0; i < a.size(); ++i) ExpectSameTree(a[i], b[i], where + "[" + std::to_string(i) + "]");
  } else {
    EXPECT_EQ(a.dump(), b.dump()) << where;
  }
}

// Whatever the reader accepts, the general parser reads as the same tree.
void ExpectAgrees(const std::string& text) {
  std::optional<json> plain = ParsePlainJSON(text, kDepth);
  if (!plain) return;
  json general;
  try {
    general = json::parse(text);
  } catch (const json::exception& e) {
    ADD_FAILURE() << "accepted what the general parser refuses: " << text << " (" << e.what() << ")";
    return;
  }
  ExpectSameTree(*plain, general, text);
}

TEST(PlainJsonTest, ReadsPlainJsonAsTheGeneralParserDoes) {
  const char* texts[] = {
      R"({"method":"Plugin.Diff","params":[{"info":{"id":"a.b","type":"t"},"state":null}],"id":7})",
      " \t\r\n{ \"a\" : [ 1 , -2 , 0 , -0 , 123456789012345678 , -123456789012345678 ] } \n",
      R"({"b":1,"a":2,"c":{"z":[],"y":{}}})",              // members out of order
      R"({"k":1,"k":"second","j":{"k":[1]},"j":{"x":2}})",  // names given twice: the last value
      R"(["", "\"\\\/\b\f\n\r\t", "~{}[]:,", "\u007f"])",    // escapes; \u is declined
      "[\"\x7f\", \" \"]",
      "[true,false,null,[[]],{}]",
      "\"text\"", "0", "-5", "true", "null",
  };
  for (const char* t : texts) {
    ExpectAgrees(t);
  }
  for (const char* t : {texts[0], texts[1], texts[2], texts[3], texts[5], texts[6], texts[7], texts[8]}) {
    EXPECT_TRUE(ParsePlainJSON(t, kDepth).has_value()) << t;
  }
}

// Text the reader leaves to the general parser: not JSON at all, or JSON
// whose reading it does not do itself.
TEST(PlainJsonTest, DeclinesWhatItDoesNotRead) {
  const std::string declined[] = {
      "", " ", "{", "[1,]", "{\"a\":1,}", "{\"a\" 1}", "{a:1}", "[1 2]", "01", "-", "+1", "1 2", "[1]x",
      "tru", "nul", "\"open", "'a'",
      "1.5", "1e3", "-0.0", "1234567890123456789", "18446744073709551616",  // left to the general parser
      "\"\\u0041\"", "\"caf\xc3\xa9\"", "\"a\tb\"", "\"\\x\"",
      "\xEF\xBB\xBF{}",  // a byte-order mark
  };
  for (const std::string& t : declined) EXPECT_FALSE(ParsePlainJSON(t, kDepth).has_value()) << t;
}

// Where a reader ends on `text` after `read`; nullopt when it fails.
template <typename Read>
std::optional<size_t> EndOf(const std::string& text, Read read) {
  PlainText in(text);
  if (!read(in)) return std::nullopt;
  return static_cast<size_t>(in.Position() - text.data());
}

std::optional<size_t> SkipEnd(const std::string& text) {
  return EndOf(text, [](PlainText& in) { return in.SkipValue(kDepth); });
}

std::optional<size_t> PassEnd(const std::string& text) {
  return EndOf(text, [](PlainText& in) { return in.PassContainer(); });
}

// Passing over an array or object by its brackets and strings ends where
// skipping it ends, for strings holding brackets, quotes and runs of
// backslashes; text that ends first, or that is not a container, fails.
TEST(PlainJsonTest, PassingOverAContainerEndsWhereSkippingEnds) {
  const std::string texts[] = {
      "[]", "{}", "[[],{}] tail", R"({"a":[1,{"b":"]"}],"c":"}"},[])",
      R"(["\"]", "\\", "\\\\\"[", "\\\\"]x)", R"({"k\"}":"v\\"},"next")",
      R"([" { [ ", "\/\b\f\n\r\t"])", "[1,true,null,-2,\"a\"]\n",
  };
  for (const std::string& t : texts) {
    SCOPED_TRACE(t);
    ASSERT_TRUE(SkipEnd(t).has_value());
    EXPECT_EQ(PassEnd(t), SkipEnd(t));
  }
  for (const std::string t : {"[", "[1,\"a", R"({"a":"\"})", R"(["\\\"])", "[[]", "7", "\"[]\"", " []"}) {
    EXPECT_FALSE(PassEnd(t).has_value()) << t;
  }
  std::mt19937 rng(11);
  const std::vector<std::string> pieces = {"{", "}", "[", "]", ",", ":", " ", "\"a\"", "\"[\"", "\"\\\\\"",
                                           "\"\\\"}\"", "0", "null", "\"k\":"};
  int compared = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string text = rng() % 2 ? "[" : "{";
    const size_t n = rng() % 12;
    for (size_t j = 0; j < n; ++j) text += pieces[rng() % pieces.size()];
    const std::optional<size_t> skipped = SkipEnd(text);
    if (!skipped) continue;
    ++compared;
    EXPECT_EQ(PassEnd(text), skipped) << text;
  }
  EXPECT_GT(compared, 100);
}

// Arrays and objects nested up to the bound are read; one level more is
// left to the caller, which refuses it.
TEST(PlainJsonTest, NestingUpToTheBound) {
  auto nested = [](size_t levels) {
    std::string t;
    for (size_t i = 0; i < levels; ++i) t += i % 2 ? "{\"k\":" : "[";
    t += "0";
    for (size_t i = levels; i > 0; --i) t += (i - 1) % 2 ? "}" : "]";
    return t;
  };
  for (size_t bound : {1, 3, 8}) {
    EXPECT_TRUE(ParsePlainJSON(nested(bound), bound).has_value()) << bound;
    EXPECT_FALSE(ParsePlainJSON(nested(bound + 1), bound).has_value()) << bound;
    ExpectAgrees(nested(bound));
  }
  EXPECT_TRUE(ParsePlainJSON("[[],[],{}]", 2).has_value());
  EXPECT_TRUE(ParsePlainJSON("7", 0).has_value());
  EXPECT_FALSE(ParsePlainJSON("[]", 0).has_value());
}

// Random texts made of JSON's pieces, some of them well-formed and many
// not: whatever the reader accepts, the general parser reads alike.
TEST(PlainJsonTest, RandomTextsAgreeWithTheGeneralParser) {
  const std::vector<std::string> pieces = {"{", "}", "[", "]", ",", ":", " ", "\"a\"", "\"b\\n\"", "\"\"",
                                           "0", "-1", "42", "true", "null", "\"k\":", "1.5", "\"\\u00e9\""};
  std::mt19937 rng(7);
  int accepted = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string text;
    const size_t n = 1 + rng() % 12;
    for (size_t j = 0; j < n; ++j) text += pieces[rng() % pieces.size()];
    if (ParsePlainJSON(text, kDepth)) ++accepted;
    ExpectAgrees(text);
  }
  EXPECT_GT(accepted, 100);  // the texts reach the accepting paths too
}

}  // namespace
}  // namespace mux
