#include "base/quote.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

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
      {"a\nb\tc\r", "\"a\\nb\\tc\\r\""},
      {std::string("\0\x01\x1f\x7f", 4), "\"\\x00\\x01\\x1f\\x7f\""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"\xc2\xa0", "\"\\u00a0\""},              // no-break space: a separator, not printable
      {"\xc2\x85", "\"\\u0085\""},              // a C1 control
      {"\xe2\x80\x8b", "\"\\u200b\""},          // zero width space (format)
      {"\xe2\x80\xa8", "\"\\u2028\""},          // line separator
      {"\xee\x80\x80", "\"\\ue000\""},          // private use
      {"\xf3\xa0\x80\x81", "\"\\U000e0001\""},  // language tag (format, beyond the BMP)
      {"\xef\xbf\xbf", "\"\\uffff\""},          // a non-character
      {"\xf4\x8f\xbf\xbf", "\"\\U0010ffff\""},  // the last code point, a non-character
      {"\xff", "\"\\xff\""},
      {"\xff\xfe", "\"\\xff\\xfe\""},
      {"\xc3", "\"\\xc3\""},                    // truncated two-byte sequence
      {"\xe2\x82", "\"\\xe2\\x82\""},          // truncated three-byte sequence
      {"\xe2\x82x", "\"\\xe2\\x82x\""},        // cut short by an ASCII byte
      {"\xc0\xaf", "\"\\xc0\\xaf\""},          // overlong "/"
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},  // an encoded surrogate
      {"\xf4\x90\x80\x80", "\"\\xf4\\x90\\x80\\x80\""},  // beyond U+10FFFF
      {"\x80z", "\"\\x80z\""},                  // a lone continuation byte
  };
  for (const auto& c : cases) EXPECT_EQ(base::QuoteText(c.in), c.out) << c.out;
}

// Length of the valid UTF-8 sequence at `s[i]` (strict: no overlong forms,
// surrogates or code points beyond U+10FFFF), or 0.
size_t ValidSequence(const std::string& s, size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return 1;
  size_t n;
  uint32_t cp, min;
  if ((b0 & 0xE0) == 0xC0) {
    n = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() - i < n) return 0;
  for (size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

bool IsValidUTF8(const std::string& s) {
  for (size_t i = 0; i < s.size();) {
    const size_t n = ValidSequence(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Every one- and two-byte input, and every three-byte input that starts with
// a lead byte of a multi-byte sequence: the result is valid UTF-8 in quotes,
// and valid printable input comes back unchanged inside them.
TEST(QuoteTextTest, ResultIsAlwaysValidUTF8) {
  auto check = [](const std::string& in) {
    const std::string out = base::QuoteText(in);
    ASSERT_GE(out.size(), 2u);
    EXPECT_EQ(out.front(), '"');
    EXPECT_EQ(out.back(), '"');
    EXPECT_TRUE(IsValidUTF8(out)) << out;
  };
  for (int a = 0; a < 256; ++a) {
    check(std::string(1, static_cast<char>(a)));
    for (int b = 0; b < 256; ++b) {
      check(std::string{static_cast<char>(a), static_cast<char>(b)});
      if (a >= 0xC0) {
        for (int c : {0x00, 0x41, 0x7F, 0x80, 0x9F, 0xA0, 0xBF, 0xC0, 0xFF}) {
          check(std::string{static_cast<char>(a), static_cast<char>(b), static_cast<char>(c)});
        }
      }
    }
  }
  EXPECT_EQ(base::QuoteText("\xd0\x96\xe4\xb8\xad"), "\"\xd0\x96\xe4\xb8\xad\"");
}

TEST(EscapeLogTextTest, EscapesEveryControlByteAndNothingElse) {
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

// The three JSON string forms side by side: where they agree and the bytes
// on which they must differ.
TEST(JsonStringTest, EachFormEscapesItsOwnSet) {
  struct Case {
    std::string in;
    std::string raw;        // AppendRawJsonString
    std::string dump;       // AppendDumpJsonString
    std::string html_safe;  // AppendHtmlSafeJsonString
  } cases[] = {
      {"plain", "\"plain\"", "\"plain\"", "\"plain\""},
      {"", "\"\"", "\"\"", "\"\""},
      {"back\\slash \"q\"\n\r\t", "\"back\\\\slash \\\"q\\\"\\n\\r\\t\"",
       "\"back\\\\slash \\\"q\\\"\\n\\r\\t\"", "\"back\\\\slash \\\"q\\\"\\n\\r\\t\""},
      {"\b\f", "\"\\u0008\\u000c\"", "\"\\b\\f\"", "\"\\u0008\\u000c\""},
      {std::string("\0\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\"",
       "\"\\u0000\\u0001\\u001f\x7f\"", "\"\\u0000\\u0001\\u001f\x7f\""},
      {"<a href=\"x\">&</a>", "\"<a href=\\\"x\\\">&</a>\"", "\"<a href=\\\"x\\\">&</a>\"",
       "\"\\u003ca href=\\\"x\\\"\\u003e\\u0026\\u003c/a\\u003e\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", "\"\xe2\x80\xa8\xe2\x80\xa9\"", "\"\xe2\x80\xa8\xe2\x80\xa9\"",
       "\"\\u2028\\u2029\""},
      {"\xc3\xa9\xf0\x9f\x98\x80", "\"\xc3\xa9\xf0\x9f\x98\x80\"", "\"\xc3\xa9\xf0\x9f\x98\x80\"",
       "\"\xc3\xa9\xf0\x9f\x98\x80\""},
  };
  for (const auto& c : cases) {
    std::string raw, dump, html_safe;
    base::AppendRawJsonString(raw, c.in);
    base::AppendDumpJsonString(dump, c.in);
    base::AppendHtmlSafeJsonString(html_safe, c.in);
    EXPECT_EQ(raw, c.raw) << c.raw;
    EXPECT_EQ(dump, c.dump) << c.dump;
    EXPECT_EQ(html_safe, c.html_safe) << c.html_safe;
  }
}

TEST(JsonStringTest, RawKeepsBadUtf8AndHtmlSafeReplacesIt) {
  struct Case {
    std::string in;
    std::string html_safe;
  } cases[] = {
      {"a\xff" "b\xc3", "\"a\\ufffdb\\ufffd\""},
      // Overlong, surrogate, beyond U+10FFFF, truncated: each byte replaced.
      {"\xc0\xaf", "\"\\ufffd\\ufffd\""},
      {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},
      {"\xf4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},
      {"x\xe2\x82", "\"x\\ufffd\\ufffd\""},
  };
  for (const auto& c : cases) {
    std::string raw, html_safe;
    base::AppendRawJsonString(raw, c.in);
    base::AppendHtmlSafeJsonString(html_safe, c.in);
    EXPECT_EQ(raw, "\"" + c.in + "\"");
    EXPECT_EQ(html_safe, c.html_safe) << c.html_safe;
  }
}

// The dump form is the general writer's on valid UTF-8, byte for byte.
TEST(JsonStringTest, DumpFormIsTheGeneralWritersForm) {
  std::string all_ascii;
  for (int c = 0; c < 0x80; ++c) all_ascii += static_cast<char>(c);
  const std::string texts[] = {all_ascii, "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
                               "\xe2\x80\xa8<&>\xef\xbf\xbf", ""};
  for (const std::string& t : texts) {
    std::string dump;
    base::AppendDumpJsonString(dump, t);
    EXPECT_EQ(dump, nlohmann::json(t).dump()) << t;
  }
}

}  // namespace
