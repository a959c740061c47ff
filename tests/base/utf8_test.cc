#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/utf8.h"

namespace base {
namespace {

TEST(Utf8Test, DecodesOneCodePointOrRejectsTheFirstByte) {
  struct Case {
    std::string in;
    int32_t code_point;
    size_t size;
  };
  const std::vector<Case> cases = {
      {"a", 'a', 1},
      {"\xc3\xa9x", 0xE9, 2},
      {"\xe2\x80\xa8", 0x2028, 3},
      {"\xf0\x9f\x98\x80", 0x1F600, 4},
      {"\xef\xbf\xbe", 0xFFFE, 3},        // a non-character is still a code point
      {"\xc0\xaf", -1, 1},                // overlong
      {"\xe0\x80\xaf", -1, 1},            // overlong
      {"\xed\xa0\x80", -1, 1},            // surrogate
      {"\xf4\x90\x80\x80", -1, 1},        // beyond U+10FFFF
      {"\xe2\x82", -1, 1},                // truncated
      {"\x80", -1, 1},                    // stray continuation byte
      {"\xff", -1, 1},
  };
  for (const Case& c : cases) {
    const Utf8Char got = DecodeUtf8(c.in);
    EXPECT_EQ(got.code_point, c.code_point) << c.in;
    EXPECT_EQ(got.size, c.size) << c.in;
  }
}

TEST(Utf8Test, ValidityAndReplacement) {
  struct Case {
    std::string in;
    bool valid;
    std::string replaced;
  };
  const std::vector<Case> cases = {
      {"", true, ""},
      {"plain caf\xc3\xa9", true, "plain caf\xc3\xa9"},
      {"a\xff" "b", false, "a\xef\xbf\xbd" "b"},
      {"\xed\xa0\x80", false, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"ok\xe2\x82", false, "ok\xef\xbf\xbd\xef\xbf\xbd"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsValidUtf8(c.in), c.valid) << c.in;
    EXPECT_EQ(ReplaceInvalidUtf8(c.in), c.replaced) << c.in;
  }
}

// Long ASCII runs are checked a word at a time; a sequence at any offset
// within or after such a run is still found, valid or not.
TEST(Utf8Test, ValidityAtEveryOffsetOfAnAsciiRun) {
  const std::vector<std::pair<std::string, bool>> sequences = {
      {"\xc3\xa9", true},  {"\xf0\x9f\x98\x80", true}, {"\x7f", true},
      {"\xff", false},     {"\x80", false},            {"\xed\xa0\x80", false},
      {"\xe2\x82", false},
  };
  for (const auto& [sequence, valid] : sequences) {
    for (size_t before = 0; before <= 17; ++before) {
      for (size_t after : {size_t{0}, size_t{1}, size_t{7}, size_t{8}, size_t{20}}) {
        const std::string text = std::string(before, 'a') + sequence + std::string(after, 'b');
        EXPECT_EQ(IsValidUtf8(text), valid) << before << " " << after << " " << text;
      }
    }
  }
  EXPECT_TRUE(IsValidUtf8(std::string(1000, 'x')));
}

}  // namespace
}  // namespace base
