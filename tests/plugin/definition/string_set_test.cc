#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "plugin/definition/definition.h"

namespace statuscake {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

TEST(StringSetHash, FollowsTheSignedAbsoluteRule) {
  // crc32("a") = 0xE8B7BE43, negative as a signed 32-bit number.
  EXPECT_EQ(StringSet::HashCode("a"), 390611389);
  EXPECT_EQ(StringSet::HashCode("b"), 1908338681);    // 0x71BEEFF9, already positive
  EXPECT_EQ(StringSet::HashCode("abc"), 891568578);   // 0x352441C2
  EXPECT_EQ(StringSet::HashCode(""), 0);
  // Checksum 0x80000000 is -2147483648 as signed, whose absolute value does
  // not fit: it gives 0, like the empty string, and so is the same element.
  const std::string min_crc = "tag-\x9bm\x83\xd5";
  EXPECT_EQ(StringSet::HashCode(min_crc), 0);
  EXPECT_THAT(StringSet({"", min_crc}).List(), ElementsAre(""));
  EXPECT_THAT(StringSet({min_crc, ""}).List(), ElementsAre(min_crc));
  // The rule on a range of inputs, against zlib directly.
  for (int i = 0; i < 2000; ++i) {
    const std::string s = "element-" + std::to_string(i);
    const auto crc = static_cast<uint32_t>(
        crc32(0L, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
    const auto sign = static_cast<int32_t>(crc);
    const int64_t expected = sign == INT32_MIN ? 0 : (sign < 0 ? -int64_t{sign} : sign);
    ASSERT_EQ(StringSet::HashCode(s), expected) << s;
    ASSERT_GE(StringSet::HashCode(s), 0);
  }
}

TEST(StringSetHash, BytesAreHashedNotCharacters) {
  // An embedded NUL and non-ASCII bytes take part in the checksum.
  EXPECT_NE(StringSet::HashCode(std::string("a\0b", 3)), StringSet::HashCode("ab"));
  EXPECT_NE(StringSet::HashCode("\xC3\xA9"), StringSet::HashCode("e"));
}

TEST(StringSetList, OrdersByHashCodeText) {
  // Codes 390611389, 1908338681, 891568578: as text "1908338681" sorts first.
  EXPECT_THAT(StringSet({"a", "b", "abc"}).List(), ElementsAre("b", "a", "abc"));
  EXPECT_THAT(StringSet({"abc", "a", "b"}).List(), ElementsAre("b", "a", "abc"));
  // Code 0 is the text "0", which precedes every other code's text.
  EXPECT_THAT(StringSet({"abc", "", "b"}).List(), ElementsAre("", "b", "abc"));
}

TEST(StringSetList, TextOrderDiffersFromNumericOrder) {
  std::vector<std::string> input;
  for (int i = 0; i < 200; ++i) input.push_back("tag" + std::to_string(i));
  const std::vector<std::string> listed = StringSet(input).List();
  ASSERT_EQ(listed.size(), input.size());
  bool numeric_order_differs = false;
  for (size_t i = 1; i < listed.size(); ++i) {
    const int32_t prev = StringSet::HashCode(listed[i - 1]);
    const int32_t cur = StringSet::HashCode(listed[i]);
    EXPECT_LT(std::to_string(prev), std::to_string(cur));
    if (prev > cur) numeric_order_differs = true;
  }
  EXPECT_TRUE(numeric_order_differs) << "inputs should include codes of different lengths";
}

TEST(StringSetAdd, DuplicatesAreOneElement) {
  StringSet s{"a", "a"};
  EXPECT_EQ(s.size(), 1u);
  EXPECT_THAT(s.List(), ElementsAre("a"));
  s.Add("b");
  s.Add("a");
  EXPECT_EQ(s.size(), 2u);
  EXPECT_THAT(s.List(), UnorderedElementsAre("a", "b"));
  EXPECT_TRUE(StringSet{}.empty());
  EXPECT_THAT(StringSet(std::vector<std::string>{"x", "", "x", ""}).List(), ElementsAre("", "x"));
}

TEST(StringSetAdd, FirstElementWithACodeStays) {
  // "plumless" and "buckeroo" are a known CRC-32 collision.
  ASSERT_EQ(StringSet::HashCode("plumless"), StringSet::HashCode("buckeroo"));
  StringSet s{"plumless", "buckeroo"};
  EXPECT_THAT(s.List(), ElementsAre("plumless"));
  StringSet t{"buckeroo", "plumless"};
  EXPECT_THAT(t.List(), ElementsAre("buckeroo"));
}

TEST(StringSetEquality, IgnoresInsertionOrder) {
  EXPECT_EQ(StringSet({"a", "b"}), StringSet({"b", "a"}));
  EXPECT_FALSE(StringSet({"a"}) == StringSet({"a", "b"}));
}

TEST(ZeroValue, OfEachType) {
  EXPECT_EQ(ZeroValue(ValueType::Bool), Value(false));
  EXPECT_EQ(ZeroValue(ValueType::Int), Value(int32_t{0}));
  EXPECT_EQ(ZeroValue(ValueType::Float), Value(0.0));
  EXPECT_EQ(ZeroValue(ValueType::String), Value(std::string()));
  EXPECT_EQ(ZeroValue(ValueType::StringSet), Value(StringSet()));
}

}  // namespace
}  // namespace statuscake
